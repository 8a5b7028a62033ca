// A source handler whose lists and progress the test sets; it takes any source type; a library
// that makes one for every source and counts its events, answering each with a refresh as the
// photo server does; and the server's shut-down of a library.
#pragma once

#include "library/photo_library.h"
#include "library/indexing/source_handler.h"

class FakeHandler : public SourceHandler {
public:
    using SourceHandler::SourceHandler;
    using SourceHandler::SetAvailable;

    // A fresh list as a job would hand it over.
    void Give(AssetList* list) {
        PhotoLibraryUpdateLock hold(GetLibrary());
        HandOver(list);
    }

protected:
    bool OpenCore() override { return true; }
    void CloseCoreStep() override {}
};

class TestLibrary : public PhotoLibrary {
public:
    using PhotoLibrary::PhotoLibrary;
    QZRefPtr<SourceHandler> CreateHandler(PhotoSource* source) override {
        if (!source) return nullptr;
        QZRefPtr<SourceHandler> handler(new FakeHandler(this));
        handler->Init(source);
        return handler;
    }
};

class CountingLibrary : public TestLibrary {
public:
    using TestLibrary::TestLibrary;
    void Subscribe() {
        FirstUpdateEvent() += QZMakeWeakDelegate<&CountingLibrary::OnFirst>(this);
        UpdateEvent() += QZMakeWeakDelegate<&CountingLibrary::OnUpdate>(this);
    }
    void OnFirst(void*, void*) {
        ++firsts;
        Refresh(false);
    }
    void OnUpdate(void*, void*) {
        ++updates;
        Refresh(false);
    }
    int firsts = 0;
    int updates = 0;
};

// Stop, StopJobs and Close, then the reference goes; nothing for a null one.
template <class Library>
void ShutDown(QZRefPtr<Library>& library) {
    if (!library) return;
    library->Stop();
    library->StopJobs();
    library->Close();
    library.Reset();
}

// A source handler whose lists and progress the test sets; it takes any source type, and a
// library that makes one for every source.
#pragma once

#include "library/photo_library.h"
#include "library/source_handler.h"

class FakeHandler : public SourceHandler {
public:
    using SourceHandler::SourceHandler;
    using SourceHandler::SetAvailable;

    // A fresh list as a job would hand it over.
    void Give(AssetList* list) {
        LockLibrary();
        HandOver(list);
        UnlockLibrary();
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

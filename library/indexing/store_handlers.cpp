#include "library/indexing/store_handlers.h"

#include <utility>

#include "library/indexing/create_source_watcher.h"
#include "library/library_host.h"

StoreSourceHandler::StoreSourceHandler(LibraryHost* library, uint32_t sourceType)
    : SourceHandler(library), m_sourceType(sourceType) {}

StoreSourceHandler::~StoreSourceHandler() = default;

void StoreSourceHandler::Close() {
    QZRefPtr<SourceWatcher> watcher;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        watcher = std::move(m_watcher);
    }
    if (watcher) watcher->Close();
    m_listEvent.Clear();
    SourceHandler::Close();
}

bool StoreSourceHandler::Init(PhotoSource* source) {
    return source && source->GetType() == m_sourceType && SourceHandler::Init(source);
}

SourceWatcher* StoreSourceHandler::GetWatcher() {
    boost::lock_guard<boost::mutex> hold(m_watcherLock);
    return m_watcher.Get();
}

bool StoreSourceHandler::Start() {
    QZRefPtr<SourceWatcher> old;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        old = std::move(m_watcher);
    }
    if (old) old->Close();
    IndexingProgress* progress = GetProgress();
    if (progress) {
        progress->Reset();
        progress->Report(0, 0, 0);
    }
    PhotoSource* source = GetSource();
    QZRefPtr<SourceWatcher> watcher(CreateSourceWatcher(source));
    if (watcher) {
        watcher->FinishedEvent() += QZMakeDelegate<&StoreSourceHandler::OnWatcherDone>(this);
        {
            boost::lock_guard<boost::mutex> hold(m_watcherLock);
            m_watcher = watcher;
        }
        if (watcher->Start()) return true;
        CloseWatcher(watcher);
    }
    if (progress) progress->SetFinished();
    return false;
}

void StoreSourceHandler::Stop() {
    if (IndexingProgress* progress = GetProgress()) progress->SetFinished();
    QZRefPtr<SourceWatcher> watcher;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        watcher = std::move(m_watcher);
    }
    if (watcher) watcher->Close();
}

void StoreSourceHandler::CloseWatcher(SourceWatcher* watcher) {
    QZRefPtr<SourceWatcher> taken;
    {
        boost::lock_guard<boost::mutex> hold(m_watcherLock);
        if (m_watcher == watcher) taken = std::move(m_watcher);
    }
    if (taken) taken->Close();
}

bool StoreSourceHandler::WasStopped(SourceWatcher* watcher) {
    auto* mdb = dynamic_cast<MdbSourceWatcher*>(watcher);
    return mdb && mdb->WasStopRequested();
}

void StoreSourceHandler::OnWatcherDone(void* sender, void*) {
    QZRefPtr<SourceWatcher> watcher(static_cast<SourceWatcher*>(sender));
    QZRefPtr<StoreSourceHandler> self(this);  // closing the watcher drops its delegate's reference
    QZRefPtr<AssetList> list = watcher->TakeList();
    if (!list) return;
    bool stopped = WasStopped(watcher);
    ShareHdrStore(list);
    bool hadList;
    {
        PhotoLibraryUpdateLock hold(GetLibrary());
        hadList = GetCurrentList() != nullptr;
    }
    if (!hadList) list->Activate();
    HandOverWatcherList(watcher, list);
    // A list that was not taken is let go already (and so inactive); one that waits for the
    // library is stopped until the library takes it into use.
    bool pending;
    {
        PhotoLibraryUpdateLock hold(GetLibrary());
        pending = GetPendingList() == list;
    }
    if (!hadList && pending) StopListJobs(list);
    if (stopped) {
        if (IndexingProgress* progress = GetProgress()) progress->SetFinished();
    } else {
        m_listEvent.Fire(this, nullptr);
    }
}

bool StoreSourceHandler::HandOverWatcherList(SourceWatcher* watcher, AssetList* list) {
    QZRefPtr<AssetList> held(list);
    if (WasStopped(watcher)) {
        CloseWatcher(watcher);
        ReleaseList(held);
        return false;
    }
    bool wanted;
    {
        PhotoLibraryUpdateLock hold(GetLibrary());
        wanted = IsWaitingForFirstList();
        if (wanted) HandOver(list);
    }
    CloseWatcher(watcher);
    if (!wanted) ReleaseList(held);
    // Also without a hand-over: a library whose lists were all loaded at open hears from nobody
    // else that its sources are ready. With nothing changed after the first update this posts
    // nothing.
    if (LibraryHost* library = GetLibrary()) library->PostUpdate();
    // The watching is over either way; a progress left at 0 would read as busy for ever.
    if (IndexingProgress* progress = GetProgress()) progress->SetFinished();
    return true;
}

MdbSourceHandler::MdbSourceHandler(LibraryHost* library) : StoreSourceHandler(library, kSourceTypeMdb) {}

LocalSourceHandler::LocalSourceHandler(LibraryHost* library)
    : StoreSourceHandler(library, kSourceTypeLocal) {}

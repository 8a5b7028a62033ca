// The handlers of the sources whose pictures are kept in the source list's record stores: the MDB
// source (type 5) and the local source (type 4). Each runs its source's watcher once when opened
// and takes the watcher's list only while it has never handed a list over: a list loaded from
// assets.db at open stays, and the watcher's list is let go.
//
// The watcher reports on the main thread through the posted-call queue; the hand-over, the list
// event and the progress are written there.
#pragma once

#include <boost/thread/mutex.hpp>

#include "foundation/event.h"
#include "library/indexing/mdb_watcher.h"
#include "library/indexing/source_handler.h"

class StoreSourceHandler : public SourceHandler {
public:
    ~StoreSourceHandler() override;

    // Stops and lets go of the watcher and the list event's subscribers, then the base's Close.
    void Close() override;
    // Only sources of the handler's type.
    bool Init(PhotoSource* source) override;

    // A running watcher is closed; the progress is 0 until a new watcher's list is handed over
    // (or fails, or is stopped). False when the watcher does not start (progress finished).
    bool Start();
    // Progress finished; the watcher is closed.
    void Stop();

    // Fired with (handler, null) after a watcher's list was dealt with, unless it was stopped.
    QZEvent& ListEvent() { return m_listEvent; }
    SourceWatcher* GetWatcher();

protected:
    StoreSourceHandler(LibraryHost* library, uint32_t sourceType);

    bool OpenCore() override { return Start(); }
    void CloseCoreStep() override { Stop(); }

private:
    void OnWatcherDone(void* sender, void* arg);
    // Takes the watcher's list as the pending one when the first list is still wanted; true
    // unless the watcher was stopped. The watcher is closed either way, and a list not taken is
    // let go.
    bool HandOverWatcherList(SourceWatcher* watcher, AssetList* list);
    // Takes the watcher out of its slot and closes it, when it is still the one there.
    void CloseWatcher(SourceWatcher* watcher);
    static bool WasStopped(SourceWatcher* watcher);

    uint32_t m_sourceType;
    boost::mutex m_watcherLock;
    QZRefPtr<SourceWatcher> m_watcher;
    QZEvent m_listEvent;
};

class MdbSourceHandler : public StoreSourceHandler {
public:
    explicit MdbSourceHandler(LibraryHost* library);
};

class LocalSourceHandler : public StoreSourceHandler {
public:
    explicit LocalSourceHandler(LibraryHost* library);
};

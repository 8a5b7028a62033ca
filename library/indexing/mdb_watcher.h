// MdbSourceWatcher: the watcher of a source whose pictures are kept in a record store of the
// source list: the MDB source ("mobile" store) and the local source ("local" store). Its job reads
// the source's stored assets.db once and moves into the fresh list, in stored order, every asset
// whose picture has a record in that store; the others are dropped. A missing or unreadable
// assets.db gives an empty list.
//
// The job takes the stored list's MDB-id spin lock and the store's lock one after the other,
// never both at once.
#pragma once

#include <atomic>

#include <boost/thread/mutex.hpp>

#include "foundation/thread.h"
#include "library/indexing/folder_scan.h"
#include "library/indexing/source_watcher.h"

class MdbWatchThread : public QZThread {
public:
    MdbWatchThread(PhotoSource* source, ScanContext* context);

    // Moves the assets of the stored list whose pictures are in the store into the context's
    // list; false when the thread was asked to stop on the way.
    bool MoveStoredAssets();

protected:
    uint32_t Run() override;

private:
    QZRefPtr<PhotoSource> m_source;
    QZRefPtr<ScanContext> m_context;
};

class MdbSourceWatcher : public SourceWatcher {
public:
    explicit MdbSourceWatcher(PhotoSource* source);
    ~MdbSourceWatcher() override;

    // A new job over the watcher's list; false (nothing kept) when its thread does not start.
    bool Start() override;
    // Asks the job to stop and waits for it within the thread's bounded wait.
    bool Stop() override;
    bool IsDone() override;
    bool IsRunning() override;
    // Whether Stop was called since the last Start: the job's list is then not to be used.
    bool WasStopRequested() const { return m_stopRequested.load(); }

private:
    QZRefPtr<MdbWatchThread> m_thread;
    QZRefPtr<ScanContext> m_context;
    boost::mutex m_threadLock;
    std::atomic<bool> m_stopRequested{false};
};

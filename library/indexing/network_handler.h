// NetworkSourceHandler: the handler of a Network source (the library of another linked server).
// It follows the source's link: when the link comes up it runs the Network watcher, merges each
// list the other server delivers with the stored one and hands it to the library when it changed
// (the very first list always); when the link goes down (or the handler stops) the source's
// assets are withdrawn from the library until the link is back.
//
// Link changes arrive on the link's thread and are posted to the main thread (a newer change
// withdraws one that has not run); the watcher's and the merge's reports arrive there too.
#pragma once

#include <boost/thread/mutex.hpp>

#include "foundation/task_queue.h"
#include "library/indexing/network_watcher.h"
#include "library/indexing/scan_merge.h"
#include "library/indexing/source_handler.h"

class NetworkSourceHandler : public SourceHandler {
public:
    explicit NetworkSourceHandler(LibraryHost* library);
    ~NetworkSourceHandler() override;

    // Withdraws, leaves the link event, then the base's Close.
    void Close() override;
    // Only Network sources; subscribes to the source's link event.
    bool Init(PhotoSource* source) override;
    // Switches the source's link on; its changes then drive the handler.
    bool Start();
    // The source's assets leave the library; the watcher and the merge are closed.
    void Withdraw();
    // A link that is up: a fresh watcher asks the other server for its list. False without a
    // link or when the watcher does not start.
    bool OnLinkUp();

protected:
    bool OpenCore() override { return Start(); }
    void CloseCoreStep() override;

private:
    void OnLinkEvent(void* sender, void* arg);
    void OnLinkChanged(void* sender, void* arg);
    void OnListReceived(void* sender, void* arg);
    void OnMergeDone(void* sender, void* arg);
    void CloseJobs();

    boost::mutex m_lock;  // the references below
    QZRefPtr<SourceWatcher> m_watcher;
    QZRefPtr<ScanMergeJob> m_merge;
    QZRefPtr<AssetList> m_received;
    QZRefPtr<QZPostedCall> m_pendingChange;
    QZRefPtr<QZDelegate> m_linkDelegate;
    bool m_withdrawn = false;  // under the library's update lock
};

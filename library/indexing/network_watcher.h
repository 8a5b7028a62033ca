// NetworkSourceWatcher: the watcher of a Network source. Its job switches the source's link on,
// waits for the link to publish the other server's photo service, and asks it for its asset list;
// while the other library is still indexing it asks again every second. An error of the request
// ends the job with whatever the list got; a stop request ends it without a completion call.
#pragma once

#include <atomic>

#include <boost/thread/mutex.hpp>

#include "foundation/spin_lock.h"
#include "foundation/thread.h"
#include "library/indexing/source_watcher.h"

class NetworkSource;

// The job's states.
enum : int32_t {
    kNetworkWatchIdle = 0,
    kNetworkWatchWaitingForLink = 1,
    kNetworkWatchListing = 2,
    kNetworkWatchRemoteIndexing = 3,
    kNetworkWatchFinished = 4,
};

// How long the job waits between asks while the other library indexes, and at most between looks
// at a link that is not up (the handler starts the watcher when the link comes up).
constexpr uint32_t kNetworkWatchRetryMs = 1000;
constexpr uint32_t kNetworkWatchLinkWaitMs = 50000;

class NetworkWatchState : public QZMTRefClass {
public:
    int32_t Get() {
        QZSpinLockHolder hold(m_lock);
        return m_state;
    }
    void Set(int32_t state) {
        QZSpinLockHolder hold(m_lock);
        m_state = state;
    }
    // The end of the job, with the answer of its list request (0 once the list came).
    void Finish(uint32_t result) {
        QZSpinLockHolder hold(m_lock);
        m_state = kNetworkWatchFinished;
        m_result = result;
    }
    uint32_t GetResult() {
        QZSpinLockHolder hold(m_lock);
        return m_result;
    }

private:
    QZSpinLock m_lock;
    int32_t m_state = kNetworkWatchIdle;
    uint32_t m_result = 0;
};

class NetworkWatchThread : public QZThread {
public:
    NetworkWatchThread(NetworkSource* source, AssetList* list, NetworkWatchState* state);

protected:
    uint32_t Run() override;

private:
    QZRefPtr<NetworkSource> m_source;
    QZRefPtr<AssetList> m_list;
    QZRefPtr<NetworkWatchState> m_state;
};

class NetworkSourceWatcher : public SourceWatcher {
public:
    explicit NetworkSourceWatcher(NetworkSource* source);
    ~NetworkSourceWatcher() override;

    bool Start() override;
    bool Stop() override;
    bool IsDone() override;
    bool IsRunning() override;
    // The job's state (kNetworkWatch*); idle without a job.
    int32_t GetState();
    // The answer of the job's list request: 0 when the list it holds is the other server's
    // whole list, else why it is not.
    uint32_t GetResult();

private:
    QZRefPtr<NetworkWatchThread> m_thread;
    QZRefPtr<NetworkWatchState> m_state;
    boost::mutex m_threadLock;
};

// The merge of a fresh list of assets (a folder scan, another server's list as received) with
// the list the source had: assets whose key is still there keep what was recorded about them and
// are not read again (unless that record is not whole: a failed read, a metadata record gone),
// assets that are gone are detached, and only new assets are read (prepared),
// with progress reports and a stop check. ScanMergeJob runs such a merge on a thread of its own
// against the source's stored assets.db, saves the merged list when it changed and reports on the
// main thread.
//
// The merge touches only the lists it is given, their assets, the progress record (under its
// spin lock) and the recent-photo slot (under the slot's lock); never the library's index.
#pragma once

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>

#include "foundation/array.h"
#include "foundation/datetime.h"
#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/task_queue.h"
#include "foundation/thread.h"
#include "library/asset_id.h"
#include "library/assets/asset_list.h"
#include "library/indexing/indexing_progress.h"

// Progress is written at most this often, however fast assets are read.
constexpr int64_t kMergeProgressIntervalMs = 100;
// The recent-photo slot takes a new photo at most this often.
constexpr int64_t kRecentPhotoIntervalMs = 3000;
// A photo whose longer side is this many times its shorter one or more (a panorama) never goes
// into the slot.
constexpr int32_t kRecentPhotoMaxAspect = 3;

// The latest photo a merge read, which the library keeps to show what indexing is doing. Every
// field is read and written under the lock.
class RecentPhotoSlot : public QZMTRefClass {
public:
    boost::mutex lock;
    // Milliseconds on the library clock (QZGetElapsedMs) of the last fill; 0 for none yet.
    int64_t lastTimeMs = 0;
    QZRefPtr<QZBlock> bytes;
    int32_t width = 0;
    int32_t height = 0;
    int32_t orientation = 0;
    QZDateTime date;
    uint16_t utcOffset = 0;
    AssetId id;
};

// Merges fresh over old (either may be empty; old may be null). old's assets are all detached or
// handed over and its array emptied. Returns whether fresh differs from old; false also when the
// thread (may be null) was asked to stop during the reading of new assets. freshKeysUnique says
// that no two of fresh's assets share a key (a folder scan's lists), which lets lists of the
// same keys in the same order pair up one by one. A stored asset that needs reading
// (Asset::NeedsReading against hdr, the source's metadata store, or null) keeps what was
// recorded but is read again; the list counts as changed when that read succeeds.
bool MergeScannedFolder(QZThread* thread, AssetList* old, AssetList* fresh, RecentPhotoSlot* slot,
                        IndexingProgress* progress, bool freshKeysUnique = false, HdrStore* hdr = nullptr);

// What the job shares with its thread.
class ScanMergeState : public QZMTRefClass {
public:
    QZRefPtr<RecentPhotoSlot> slot;
    QZRefPtr<IndexingProgress> progress;
    QZRefPtr<AssetList> received;
    std::atomic<bool> result{false};
};

class ScanMergeThread : public QZThread {
public:
    explicit ScanMergeThread(ScanMergeState* state) : m_state(state) {}

protected:
    uint32_t Run() override;

private:
    QZRefPtr<ScanMergeState> m_state;
};

class ScanMergeJob : public QZMTRefClass {
public:
    // slot (the library's recent-photo slot) and progress (the handler's) may be null.
    ScanMergeJob(RecentPhotoSlot* slot, IndexingProgress* progress);
    ~ScanMergeJob() override;
    ScanMergeJob(const ScanMergeJob&) = delete;
    ScanMergeJob& operator=(const ScanMergeJob&) = delete;

    // Stops the thread, then lets the finished event, the state and the slot go.
    virtual void Close();
    // The job started and its thread has ended.
    virtual bool IsDone();

    // Merges the received list with the source's stored one on a new thread; false when the job
    // already ran or the thread does not start.
    bool Start(AssetList* received);
    // Stops the thread (bounded wait) and withdraws a report not yet run; false when the thread
    // was given up on.
    bool Stop();

    // Fired on the main thread with (job, null) once the merge has ended without a stop request.
    QZEvent& FinishedEvent() { return m_finished; }
    // Whether the merge changed the list (valid once finished).
    bool GetResult() const { return m_state && m_state->result.load(); }
    // The merged list (the one given to Start).
    AssetList* GetList() const { return m_state ? m_state->received.Get() : nullptr; }

    // The thread's last step: posts the finished event to the main thread.
    void PostFinished();

private:
    void OnPosted(void* sender, void* arg);

    QZRefPtr<ScanMergeState> m_state;
    QZRefPtr<ScanMergeThread> m_thread;
    QZRefPtr<QZPostedCall> m_posted;
    QZEvent m_finished;
    boost::mutex m_lock;  // guards m_posted against the thread's post
};

// SourceWatcher: the base of a source's scanner. It builds one fresh AssetList for its source on
// a thread of its own and says when it is done through its finished event, either directly on
// the scanning thread or through the posted-call queue on the main thread.
#pragma once

#include <boost/thread/mutex.hpp>

#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/task_queue.h"
#include "library/assets/asset_list.h"
#include "library/sources/source.h"

class SourceWatcher : public QZMTRefClass {
public:
    // The list being built starts empty, for the source.
    explicit SourceWatcher(PhotoSource* source);
    ~SourceWatcher() override;
    SourceWatcher(const SourceWatcher&) = delete;
    SourceWatcher& operator=(const SourceWatcher&) = delete;

    // Drops the finished event's subscribers, stops the scan and lets the list go.
    virtual void Close();
    virtual bool IsRunning() { return !IsDone(); }
    virtual bool Start() = 0;
    // Stops the scan within its bounded wait; true when it ended (or none ran).
    virtual bool Stop() = 0;
    virtual bool IsDone() = 0;

    // The list built so far (the caller's reference); the watcher keeps none.
    QZRefPtr<AssetList> TakeList();
    // Fires the finished event with (watcher, arg) here, or with (watcher, null) on the main
    // thread when set to; nothing without a subscriber. A scan hands its thread as arg, so that
    // a subscriber can tell a stop.
    void NotifyFinished(void* arg = nullptr);
    void SetNotifyOnMainThread(bool viaMain) { m_viaMain = viaMain; }
    QZEvent& FinishedEvent() { return m_finished; }
    PhotoSource* GetSource() const { return m_source.Get(); }

protected:
    // The list, for the scan (only its thread touches it while it runs).
    AssetList* GetList() const { return m_list.Get(); }

private:
    void OnPosted(void* sender, void* arg);

    QZRefPtr<PhotoSource> m_source;
    QZRefPtr<AssetList> m_list;
    bool m_viaMain = true;
    QZRefPtr<QZPostedCall> m_posted;
    QZEvent m_finished;
    boost::mutex m_lock;  // the list, the posted call, the finished event's subscribers
};

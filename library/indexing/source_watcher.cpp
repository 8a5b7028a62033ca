#include "library/indexing/source_watcher.h"

#include <boost/thread/lock_guard.hpp>

#include <new>
#include <utility>

SourceWatcher::SourceWatcher(PhotoSource* source)
    : m_source(source), m_list(new (std::nothrow) AssetList(source)) {}

SourceWatcher::~SourceWatcher() = default;

void SourceWatcher::Close() {
    // The scan thread may be telling its end right now: the subscribers leave under the lock and
    // are dropped outside it.
    QZEvent dropped;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        dropped = m_finished;
        m_finished.Clear();
    }
    Stop();
    QZRefPtr<AssetList> list;
    QZRefPtr<QZPostedCall> posted;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        list = std::move(m_list);
        posted = std::move(m_posted);
    }
    if (list) list->Discard();
}

QZRefPtr<AssetList> SourceWatcher::TakeList() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    QZRefPtr<AssetList> list;
    list = std::move(m_list);
    return list;
}

void SourceWatcher::NotifyFinished(void* arg) {
    // A snapshot of the subscribers (the chain itself never changes), so that Close on another
    // thread can clear the event meanwhile.
    QZEvent finished;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        finished = m_finished;
    }
    // Nobody to tell: nothing is posted.
    if (finished.IsEmpty()) return;
    if (!m_viaMain) {
        finished.Fire(this, arg);
        return;
    }
    QZRefPtr<QZPostedCall> call(new (std::nothrow) QZPostedCall(QZMakeDelegate<&SourceWatcher::OnPosted>(this), nullptr));
    boost::lock_guard<boost::mutex> hold(m_lock);
    m_posted = call;
}

void SourceWatcher::OnPosted(void*, void*) {
    QZEvent finished;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        m_posted.Reset();
        finished = m_finished;
    }
    finished.Fire(this, nullptr);
}

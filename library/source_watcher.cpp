/*
 * Holds a source's asset list until TakeList hands it over, and tells finish listeners either
 * directly or through a call posted for the main thread.
 */
#include "library/source_watcher.h"

#include <utility>

SourceWatcher::SourceWatcher(PhotoSource* source)
    : m_source(source), m_list(new (std::nothrow) AssetList(source)) {}

SourceWatcher::~SourceWatcher() = default;

void SourceWatcher::Close() {
    // Listeners go first, so a finish reported while Stop runs finds nobody. The list and the
    // posted call are moved out under the lock and released after it.
    m_finished.Clear();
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

// The list is moved out, so a second call gets null.
QZRefPtr<AssetList> SourceWatcher::TakeList() {
    boost::lock_guard<boost::mutex> hold(m_lock);
    QZRefPtr<AssetList> list;
    list = std::move(m_list);
    return list;
}

void SourceWatcher::NotifyFinished(void* arg) {
    // Nobody to tell: nothing is posted.
    if (m_finished.IsEmpty()) return;
    if (!m_viaMain) {
        m_finished.Fire(this, arg);
        return;
    }
    QZRefPtr<QZPostedCall> call(new (std::nothrow) QZPostedCall(QZMakeDelegate<&SourceWatcher::OnPosted>(this), nullptr));
    boost::lock_guard<boost::mutex> hold(m_lock);
    // m_posted keeps the call alive until OnPosted clears it.
    m_posted = call;
}

void SourceWatcher::OnPosted(void*, void*) {
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        m_posted.Reset();
    }
    m_finished.Fire(this, nullptr);
}

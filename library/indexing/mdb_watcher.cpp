/*
 * Runs a thread for a mobile or local database source. The thread loads the source's stored asset
 * list and moves each asset still present in the matching preview store into the scan context's
 * fresh list, detaching every other one. It then marks the context done and tells the owning
 * SourceWatcher it finished, but only when no stop cut the move short. MdbSourceWatcher guards its
 * thread and context with a mutex: Start creates both, Stop takes both out under the lock and then
 * stops the thread outside it.
 */
#include "library/indexing/mdb_watcher.h"

#include <new>
#include <utility>

#include "library/assets/assets_db.h"
#include "library/store/preview_store.h"
#include "library/sources/source_list.h"
#include "library/assets/store_assets.h"

namespace {

// The stop request is looked at once per this many assets.
constexpr int32_t kStopCheckInterval = 256;

}  // namespace

MdbWatchThread::MdbWatchThread(PhotoSource* source, ScanContext* context) : m_source(source), m_context(context) {}

uint32_t MdbWatchThread::Run() {
    // The local reference holds the context while Run uses it, up to where m_context is reset
    // below.
    QZRefPtr<ScanContext> context = m_context;
    bool whole = MoveStoredAssets();
    context->SetDone();
    QZRefPtr<QZMTRefClass> target = GetTarget();
    // A move cut short by a stop marks the context done but sends no finish notice.
    if (whole && target) static_cast<SourceWatcher*>(target.Get())->NotifyFinished(static_cast<QZThread*>(this));
    m_context.Reset();
    m_source.Reset();
    return 0;
}

bool MdbWatchThread::MoveStoredAssets() {
    AssetList* fresh = m_context->GetList();
    QZRefPtr<AssetList> stored = LoadAssetList(m_source);
    // With no stored list there is nothing to move; the result is whole unless a stop was
    // requested.
    if (!stored) return !IsStopRequested();
    SourceList* sources = m_source->GetSourceList();
    QZRefPtr<SourcePreviewStore> store(
        !sources ? nullptr
                 : m_source->GetType() == kSourceTypeMdb ? sources->GetMobileStore() : sources->GetLocalStore());
    QZArray<QZRefPtr<Asset>> assets = stored->GetAssets();
    // The stored list lets its assets go without detaching them; those not moved are detached
    // below, those moved now belong to the fresh list.
    stored->ClearAssets();
    bool whole = true;
    for (int32_t i = 0; i < assets.Count(); ++i) {
        Asset* asset = assets[i];
        // Checked at i = 0, 256, 512 and so on. Once a stop is seen, whole stays false and every
        // later asset is detached.
        if (i % kStopCheckInterval == 0 && IsStopRequested()) whole = false;
        auto* stored = dynamic_cast<StoredPictureAsset*>(asset);
        bool kept = whole && store && stored && store->Contains(stored->GetStoreKey());
        if (kept) {
            asset->SetList(fresh);
            // An asset the fresh list refuses is detached like one that was never kept.
            kept = fresh->AddAsset(asset);
        }
        if (!kept) asset->Detach();
    }
    stored->Discard();
    return whole;
}

MdbSourceWatcher::MdbSourceWatcher(PhotoSource* source) : SourceWatcher(source) {}

MdbSourceWatcher::~MdbSourceWatcher() = default;

bool MdbSourceWatcher::Start() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    // Refuses a second start, and a watcher without a list or source.
    if (m_thread || !GetList() || !GetSource()) return false;
    QZRefPtr<ScanContext> context(new (std::nothrow) ScanContext(GetList(), QZString()));
    if (!context) return false;
    QZRefPtr<MdbWatchThread> thread(new (std::nothrow) MdbWatchThread(GetSource(), context));
    if (!thread) return false;
    // Cleared before the thread starts, so a stop from an earlier run does not carry over.
    m_stopRequested.store(false);
    if (!thread->Start(this)) return false;
    m_context = context;
    m_thread = thread;
    return true;
}

bool MdbSourceWatcher::Stop() {
    QZRefPtr<MdbWatchThread> thread;
    {
        boost::lock_guard<boost::mutex> hold(m_threadLock);
        // Taken out under the lock, so the thread is stopped without holding it, and a second Stop
        // returns true.
        thread = std::move(m_thread);
        m_context.Reset();
    }
    if (!thread) return true;
    m_stopRequested.store(true);
    return thread->Stop();
}

bool MdbSourceWatcher::IsDone() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    // False when the watcher was never started or has been stopped, since there is no context
    // then.
    return m_context && m_context->IsDone();
}

bool MdbSourceWatcher::IsRunning() {
    boost::lock_guard<boost::mutex> hold(m_threadLock);
    return m_thread && m_thread->IsRunning();
}

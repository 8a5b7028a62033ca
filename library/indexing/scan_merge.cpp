#include "library/indexing/scan_merge.h"

#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <new>

#include "foundation/clock.h"
#include "foundation/hash_map.h"
#include "library/assets/asset.h"
#include "library/assets/assets_db.h"

namespace {

bool StopAsked(QZThread* thread) { return thread && thread->IsStopRequested(); }

// i of n as hundredths of a percent, rounded. Done in floating point: in integers i / n is 0
// until the last asset and the bar would not move.
int32_t ProgressValue(int32_t i, int32_t n) { return int32_t(double(i) / double(n) * 10000.0 + 0.5); }

void OfferRecentPhoto(RecentPhotoSlot* slot, Asset* asset) {
    if (asset->GetFileFormat() != kAssetFormatJpeg) return;
    int64_t longer = std::max(asset->GetWidth(), asset->GetHeight());
    int64_t shorter = std::min(asset->GetWidth(), asset->GetHeight());
    if (shorter <= 0 || longer >= shorter * kRecentPhotoMaxAspect) return;
    boost::lock_guard<boost::mutex> hold(slot->lock);
    int64_t now = QZGetElapsedMs();
    if (slot->lastTimeMs > 0 && now - slot->lastTimeMs < kRecentPhotoIntervalMs) return;
    // A photo that cannot be read now leaves the slot as it was and the next one may try.
    QZRefPtr<QZBlock> bytes = asset->ReadFileBlock();
    if (!bytes) return;
    // The clock starts at 0, which would read as "never filled".
    slot->lastTimeMs = std::max<int64_t>(now, 1);
    slot->bytes = bytes;
    slot->width = asset->GetWidth();
    slot->height = asset->GetHeight();
    slot->orientation = asset->GetOrientation();
    slot->date = asset->GetCaptureDate();
    slot->utcOffset = asset->GetUtcOffset();
    slot->id = asset->GetId();
}

// True when both lists hold the same keys in the same order. A folder's scan lists its files in
// one order and the stored list was saved from the last scan, so an unchanged folder pairs up one
// by one, without a key map. With unique keys that pairing is the map's own.
bool SameKeysInOrder(const AssetList& stored, const AssetList& fresh) {
    const auto& a = stored.GetAssets();
    const auto& b = fresh.GetAssets();
    if (a.Count() != b.Count()) return false;
    for (int32_t i = 0; i < a.Count(); ++i)
        if (a[i]->GetKey() != b[i]->GetKey()) return false;
    return true;
}

// Reads again the assets whose stored record was not whole; whether any read succeeded (a read
// that fails again leaves the asset as it was recorded).
bool RetryReading(QZThread* thread, const QZArray<QZRefPtr<Asset>>& assets, RecentPhotoSlot* slot) {
    bool changed = false;
    for (int32_t i = 0; i < assets.Count(); ++i) {
        if (StopAsked(thread)) return false;
        Asset* asset = assets[i];
        // The date added stays the one recorded: 0 keeps it.
        if (!asset->Prepare(thread, 0)) continue;
        changed = true;
        if (slot) OfferRecentPhoto(slot, asset);
    }
    return changed && !StopAsked(thread);
}

}  // namespace

bool MergeScannedFolder(QZThread* thread, AssetList* old, AssetList* fresh, RecentPhotoSlot* slot,
                        IndexingProgress* progress, bool freshKeysUnique, HdrStore* hdr) {
    QZRefPtr<AssetList> previous(old);
    if (previous && previous->GetAssetCount() == 0) {
        previous->Discard();
        previous.Reset();
    }
    if (!previous && fresh->GetAssetCount() == 0) return false;
    // Stored assets whose record is not whole: they keep what was recorded (the date added) and
    // are read again.
    QZArray<QZRefPtr<Asset>> toRetry;
    if (previous && freshKeysUnique && SameKeysInOrder(*previous, *fresh)) {
        const auto& known = previous->GetAssets();
        const auto& incoming = fresh->GetAssets();
        for (int32_t i = 0; i < incoming.Count(); ++i) {
            if (known[i]->NeedsReading(hdr)) toRetry.Add(incoming[i]);
            incoming[i]->CopyFrom(*known[i]);
            known[i]->Detach();
        }
        previous->ClearAssets();
        return RetryReading(thread, toRetry, slot);
    }

    // Keys compare exactly here: the key says "this very file, unchanged".
    QZHashMap<QZUuid, QZRefPtr<Asset>> byKey;
    if (previous) {
        const auto& assets = previous->GetAssets();
        byKey.InitBuckets(uint32_t(std::max(assets.Count(), 3)));
        for (int32_t i = 0; i < assets.Count(); ++i) byKey.Set(assets[i]->GetKey(), assets[i]);
    }
    bool changed = !previous;
    QZArray<QZRefPtr<Asset>> toRead;
    const auto& incoming = fresh->GetAssets();
    for (int32_t i = 0; i < incoming.Count(); ++i) {
        Asset* asset = incoming[i];
        QZRefPtr<Asset> known;
        if (previous && byKey.Remove(asset->GetKey(), &known)) {
            if (known->NeedsReading(hdr)) toRetry.Add(asset);
            asset->CopyFrom(*known);
            known->Detach();
        } else {
            toRead.Add(asset);
        }
    }
    if (previous) {
        if (byKey.Count() > 0) changed = true;
        // Whatever did not match (gone, or a key the old list held twice) leaves with the list.
        const auto& assets = previous->GetAssets();
        for (int32_t i = 0; i < assets.Count(); ++i)
            if (assets[i]->GetList() == previous.Get()) assets[i]->Detach();
        previous->ClearAssets();
    }

    if (toRead.Count() > 0) {
        changed = true;
        uint32_t dateAdded = GetSecondsSince2000();
        int32_t n = toRead.Count();
        int64_t lastReport = 0;
        for (int32_t i = 1; i <= n; ++i) {
            int64_t now = QZGetElapsedMs();
            if (i == 1 || now - lastReport > kMergeProgressIntervalMs) {
                lastReport = now;
                if (progress) progress->Report(i, n, ProgressValue(i, n));
                if (StopAsked(thread)) return false;
            }
            Asset* asset = toRead[i - 1];
            bool ok = asset->Prepare(thread, dateAdded);
            if (!ok && StopAsked(thread)) return false;
            if (ok && slot) OfferRecentPhoto(slot, asset);
        }
    }
    if (toRetry.Count() > 0) {
        bool read = RetryReading(thread, toRetry, slot);
        if (StopAsked(thread)) return false;
        changed = changed || read;
    }
    return changed;
}

// ---- The job ----

uint32_t ScanMergeThread::Run() {
    ScanMergeState* state = m_state.Get();
    state->result.store(false);
    AssetList* received = state->received.Get();
    QZRefPtr<AssetList> stored = LoadAssetList(received->GetSource());
    bool changed = false;
    if (!IsStopRequested())
        changed = MergeScannedFolder(this, stored, received, state->slot, state->progress);
    if (stored) stored->Discard();
    if (IsStopRequested()) return 0;
    state->result.store(changed);
    if (changed) received->Save();
    QZRefPtr<QZMTRefClass> target = GetTarget();
    if (target) static_cast<ScanMergeJob*>(target.Get())->PostFinished();
    return 0;
}

ScanMergeJob::ScanMergeJob(RecentPhotoSlot* slot, IndexingProgress* progress)
    : m_state(new ScanMergeState()) {
    m_state->slot = slot;
    m_state->progress = progress;
}

ScanMergeJob::~ScanMergeJob() { ScanMergeJob::Stop(); }

void ScanMergeJob::Close() {
    Stop();
    m_finished.Clear();
    m_state.Reset();
}

bool ScanMergeJob::IsDone() { return m_thread && !m_thread->IsRunning(); }

bool ScanMergeJob::Start(AssetList* received) {
    if (m_thread || !m_state || !received) return false;
    m_state->received = received;
    QZRefPtr<ScanMergeThread> thread(new (std::nothrow) ScanMergeThread(m_state));
    if (!thread || !thread->Start(this)) return false;
    m_thread = thread;
    return true;
}

bool ScanMergeJob::Stop() {
    bool ok = true;
    if (m_thread) {
        ok = m_thread->Stop();
        m_thread.Reset();
    }
    QZRefPtr<QZPostedCall> posted;
    {
        boost::lock_guard<boost::mutex> hold(m_lock);
        posted = m_posted;
        m_posted.Reset();
    }
    return ok;
}

void ScanMergeJob::PostFinished() {
    // The delegate holds the job until the call has run or Stop withdrew it.
    QZRefPtr<QZDelegate> delegate = QZMakeDelegate<&ScanMergeJob::OnPosted>(this);
    QZRefPtr<QZPostedCall> call(new (std::nothrow) QZPostedCall(delegate, nullptr));
    boost::lock_guard<boost::mutex> hold(m_lock);
    m_posted = call;
}

void ScanMergeJob::OnPosted(void*, void*) { m_finished.Fire(this, kQZEmptyEventArg); }

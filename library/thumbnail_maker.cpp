/*
 * Gets a JPEG thumbnail for an asset, from the asset's thumb store when one is kept, otherwise by
 * making it. At most one thread makes a thumbnail for a given asset key at a time. It registers a
 * Making entry in a process-wide table under its lock and makes the thumbnail outside the lock.
 * Then it publishes the outcome, removes the entry and wakes the waiters. Threads asking for the
 * same key wait on that entry and copy its result, or retry if it failed.
 */
#include "library/thumbnail_maker.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/uuid.h"
#include "imaging/jpeg_codec.h"
#include "library/assets/asset.h"
#include "library/assets/asset_list.h"
#include "library/assets/asset_render.h"
#include "library/store/dyn_data.h"

namespace {

// One thumbnail being made, and its outcome once done.
class Making : public QZMTRefClass {
public:
    // Held by the maker and its waiters through ref pointers; done, ok and result are written only
    // under the table lock and read by waiters under it.
    explicit Making(const QZUuid& k) : key(k) {}
    QZUuid key;
    bool done = false;
    bool ok = false;
    ThumbnailResult result;
};

// The thumbnails being made now, by asset key; few at a time (one per preview worker).
struct MakingTable {
    boost::mutex lock;
    boost::condition_variable changed;
    QZArray<QZRefPtr<Making>> entries;
};

MakingTable& Table() {
    static MakingTable* table = new MakingTable();  // outlives every worker thread
    return *table;
}

// Linear search; returns null when no thread is making that key.
QZRefPtr<Making> FindMaking(MakingTable& table, const QZUuid& key) {
    for (int32_t i = 0; i < table.entries.Count(); ++i)
        if (table.entries[i]->key == key) return table.entries[i];
    return nullptr;
}

void CopyResult(const ThumbnailResult& from, ThumbnailResult* to) {
    to->bytes = from.bytes;
    to->width = from.width;
    to->height = from.height;
    to->orientation = from.orientation;
    to->fresh = from.fresh;
}

// Halves while both sides stay at least the requested size. For example, 1000x800 asked at 200x200
// becomes 500x400, then 250x200, and stops because 125 < 200.
bool Make(Asset* asset, int32_t width, int32_t height, QZProgressCallback cancel, void* cancelArg,
          ThumbnailResult* out) {
    int32_t wanted[2] = {width, height};
    int32_t orientation = asset->GetOrientation();
    QZRefPtr<QZPicture> picture =
        asset->GetPreview(&orientation, true, width, height, PickJpegDecodeScale, wanted, cancel, cancelArg);
    if (!picture) return false;
    while (picture->Width() / 2 >= width && picture->Height() / 2 >= height) {
        if (!picture->Halve(cancel, cancelArg)) {
            // A cancelled halving leaves the pixels half done.
            if (cancel && cancel(cancelArg)) return false;
            // A halving that fails without a cancel stops the shrinking and encodes the picture as
            // it is.
            break;
        }
    }
    if (!EncodeJpegToBuffer(picture, kPreviewJpegQuality, &out->bytes, cancel, cancelArg)) return false;
    out->width = picture->Width();
    out->height = picture->Height();
    // GetPreview may have changed orientation through the pointer.
    out->orientation = uint32_t(orientation);
    out->fresh = true;
    // A thumbnail that cannot be kept is still the answer to this request.
    asset->SetThumbnail(out->bytes, out->width, out->height, out->orientation);
    return true;
}

}  // namespace

bool ReadStoredThumbnail(Asset* asset, ThumbnailResult* out) {
    QZRefPtr<AssetOwner> list = asset->GetList();
    QZRefPtr<DynDataStore> dyn = list ? list->GetDynDataStore() : nullptr;
    ThumbStore* thumbs = dyn ? dyn->GetThumbStore() : nullptr;
    QZRefPtr<DynRecord> record = thumbs ? asset->FindDynRecord() : nullptr;
    DynThumbRef ref;
    // Any missing link (no list, dyn store, thumb store, record or ref, or a ref id of 0) means no
    // stored thumbnail.
    if (!record || !record->GetThumbRef(&ref) || ref.id == 0 || !thumbs->GetWholeJpeg(ref.id, &out->bytes))
        return false;
    out->width = int32_t(ref.width);
    out->height = int32_t(ref.height);
    out->orientation = ref.orientation;
    out->fresh = false;
    return true;
}

bool GetOrMakeThumbnail(Asset* asset, int32_t width, int32_t height, QZProgressCallback cancel, void* cancelArg,
                        ThumbnailResult* out) {
    if (!asset || !IsRenderSizeAllowed(width, height)) return false;
    const QZUuid key = asset->GetKey();
    // An empty key cannot be matched in the table, so such assets are made directly, possibly by
    // several threads at once.
    if (key == QZUuid()) return Make(asset, width, height, cancel, cancelArg, out);

    MakingTable& table = Table();
    QZRefPtr<Making> mine;
    for (;;) {
        // Checked again on every pass, so a thumbnail stored by a maker that just finished is read
        // instead of made again.
        if (ReadStoredThumbnail(asset, out)) return true;
        boost::unique_lock<boost::mutex> hold(table.lock);
        QZRefPtr<Making> other = FindMaking(table, key);
        if (!other) {
            mine = new Making(key);
            if (!table.entries.Add(mine)) return false;
            break;
        }
        while (!other->done) {
            if (cancel && cancel(cancelArg)) return false;
            // A timed wait polls cancel every kThumbnailWaitPollMs even when no notify comes.
            table.changed.timed_wait(hold, boost::posix_time::milliseconds(kThumbnailWaitPollMs));
        }
        if (other->ok) {
            CopyResult(other->result, out);
            return true;
        }
        // The other maker failed or was cancelled: look again, and make it when nobody does.
    }

    ThumbnailResult made;
    // Runs outside the table lock, so other keys and waiters are not blocked while encoding.
    bool ok = Make(asset, width, height, cancel, cancelArg, &made);
    {
        boost::lock_guard<boost::mutex> hold(table.lock);
        mine->ok = ok;
        if (ok) CopyResult(made, &mine->result);
        mine->done = true;
        // Removed under the same lock that sets done: waiters holding the entry see the outcome,
        // while later callers no longer find it and go back to the store or make it themselves.
        table.entries.Remove(mine);
    }
    table.changed.notify_all();
    if (ok) CopyResult(made, out);
    return ok;
}

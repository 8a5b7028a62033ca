/*
 * Builds each set's member list from the asset index: assets are looked up by id, deduplicated,
 * sorted by capture date and then file name, counted and grouped into moments. RebuildSetMembers
 * handles device sets first, then albums, My Photos and the trash. It then prunes the trash's
 * kept-out ids using the trash list it just built, and last it retargets entries and finishes
 * every list. Moments group capture times into runs by window, split them at day-crossing gaps and
 * join runs that start on one day.
 */
#include "library/sets/set_rebuild.h"

#include <algorithm>
#include <cstring>

#include "library/assets/asset_index_view.h"
#include "library/sets/set_device.h"
#include "library/sets/set_kinds.h"
#include "library/sets/set_store.h"

namespace {

// The smallest table a builder asks for.
constexpr uint32_t kBuilderMinBuckets = 3;

// Rounds down to the start of the tick's day: with a day of D ticks, DayOf(2D + 5) is 2D.
uint64_t DayOf(uint64_t ticks) { return ticks - ticks % kMomentDayTicks; }

// The file name: the path after its last '/'.
void FileName(const Asset* a, const uint8_t** name, size_t* length) {
    const QZStringA& path = a->GetPath();
    const char* text = path.GetText();
    int32_t n = path.GetLength();
    // A path with no '/' yields the whole path, and "a/b.jpg" yields "b.jpg".
    int32_t start = n;
    while (start > 0 && text[start - 1] != '/') --start;
    *name = reinterpret_cast<const uint8_t*>(text + start);
    *length = size_t(n - start);
}

}  // namespace

std::vector<MomentRun> BuildMoments(const uint64_t* ticks, int32_t count) {
    std::vector<MomentRun> runs;
    // Windows.
    for (int32_t i = 0; i < count;) {
        // A run grows while each tick is less than one window after the run's first tick, so every
        // index lands in exactly one run.
        int32_t j = i + 1;
        while (j < count && ticks[j] < ticks[i] + kMomentWindowTicks) ++j;
        runs.push_back({i, j - i});
        i = j;
    }
    // Splitting; a split run's first part is looked at again, then its second.
    for (size_t r = 0; r < runs.size();) {
        int32_t first = runs[r].start, last = runs[r].start + runs[r].count - 1;
        bool split = false;
        // Only a run longer than kMomentSplitTicks whose ends fall on different days is a
        // candidate for splitting.
        if (ticks[last] - ticks[first] > kMomentSplitTicks && DayOf(ticks[first]) != DayOf(ticks[last])) {
            int32_t gapAt = -1;
            // Starting at the threshold means only a gap strictly wider than kMomentSplitTicks is
            // chosen, and the first of several equal widest gaps wins.
            uint64_t widest = kMomentSplitTicks;
            for (int32_t k = first; k < last; ++k) {
                uint64_t gap = ticks[k + 1] - ticks[k];
                if (gap > widest) {
                    widest = gap;
                    gapAt = k;
                }
            }
            // The split is made only if that widest gap itself crosses a day boundary; otherwise
            // the run stays whole.
            if (gapAt >= 0 && DayOf(ticks[gapAt]) != DayOf(ticks[gapAt + 1])) {
                runs[r].count = gapAt - first + 1;
                runs.insert(runs.begin() + ptrdiff_t(r) + 1, MomentRun{gapAt + 1, last - gapAt});
                split = true;
            }
        }
        // After a split r stays put, so the shortened first part is tested again before the new
        // second part.
        if (!split) ++r;
    }
    // Joining runs that start on one day.
    for (size_t r = 0; r + 1 < runs.size();) {
        // Compares start days only, so a run that starts on its predecessor's day is absorbed
        // whatever its length; r stays put so that a third run can join too.
        if (DayOf(ticks[runs[r + 1].start]) == DayOf(ticks[runs[r].start])) {
            runs[r].count += runs[r + 1].count;
            runs.erase(runs.begin() + ptrdiff_t(r) + 1);
        } else {
            ++r;
        }
    }
    return runs;
}

int CompareByCaptureDate(const Asset* a, const Asset* b) {
    uint64_t x = a->GetCaptureDate().GetTicks(), y = b->GetCaptureDate().GetTicks();
    if (x != y) return x < y ? -1 : 1;
    const uint8_t *na, *nb;
    size_t la, lb;
    FileName(a, &na, &la);
    FileName(b, &nb, &lb);
    // Equal times fall back to the bytes of the file names, and a prefix sorts before the longer
    // name, so "IMG_1" comes before "IMG_10".
    int c = std::memcmp(na, nb, std::min(la, lb));
    if (c != 0) return c < 0 ? -1 : 1;
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

namespace {

void SortAssets(std::vector<QZRefPtr<Asset>>& assets) {
    std::sort(assets.begin(), assets.end(), [](const QZRefPtr<Asset>& a, const QZRefPtr<Asset>& b) {
        return CompareByCaptureDate(a.Get(), b.Get()) < 0;
    });
}

}  // namespace

SetMembersBuilder::SetMembersBuilder(PhotoSet* set, uint32_t expected) : m_set(set) {
    // Reserves at least kBuilderMinBuckets places, even for an empty set.
    m_assets.reserve(std::max(expected, kBuilderMinBuckets));
}

bool SetMembersBuilder::Add(Asset* asset) {
    // Null assets and ids already added are rejected, so an asset reached through both a set's
    // members and a batch is listed once.
    if (!asset || m_ids.Contains(asset->GetId())) return false;
    if (!m_ids.Insert(asset->GetId())) return false;
    m_assets.emplace_back(asset);
    return true;
}

void SetMembersBuilder::Sort() { SortAssets(m_assets); }

void SetMembersBuilder::Finish(bool withMoments) {
    // The counts are reset because device lists are finished twice.
    m_videoCount = m_otherPictureCount = 0;
    for (const auto& a : m_assets) {
        // A video counts only as a video; any other asset counts as an other picture when it is
        // not JPEG or carries the no-camera state.
        if (a->GetMediaType() == kAssetMediaVideo)
            ++m_videoCount;
        else if (a->GetNativeFormat() != kAssetFormatJpeg || (a->GetState() & kAssetStateNoCamera) != 0)
            ++m_otherPictureCount;
    }
    // Without moments, any moments built earlier are kept.
    if (!withMoments) return;
    std::vector<uint64_t> ticks(m_assets.size());
    for (size_t i = 0; i < m_assets.size(); ++i) ticks[i] = m_assets[i]->GetCaptureDate().GetTicks();
    m_moments = BuildMoments(ticks.data(), int32_t(ticks.size()));
}

QZRefPtr<SetMembersBuilder> RebuildDeviceSet(DeviceSet* set, const AssetIndexView& index) {
    uint64_t capacity = set->GetMembers().Count();
    for (int32_t b = 0; b < set->GetBatchCount(); ++b) capacity += uint64_t(set->GetBatchAt(b)->GetAssetCount());
    // Capacity is the member count plus every batch's asset count, capped at 1 << 24 (16,777,216)
    // so that it fits in uint32_t.
    QZRefPtr<SetMembersBuilder> builder(new SetMembersBuilder(set, uint32_t(std::min<uint64_t>(capacity, 1u << 24))));
    // Members are added before batches, so a batch lists only the assets that no member or earlier
    // batch brought in.
    ForEachSetId(set->GetMembers(), [&](const AssetId& id) { builder->Add(index.FindAsset(id)); });
    auto& perBatch = builder->GetBatchAssets();
    perBatch.resize(size_t(set->GetBatchCount()));
    for (int32_t b = 0; b < set->GetBatchCount(); ++b) {
        const DeviceBatch* batch = set->GetBatchAt(b);
        for (int32_t k = 0; k < batch->GetAssetCount(); ++k) {
            const AssetId& id = batch->GetAssetAt(k);
            // What the user took out of the set stays out, whichever batch brought it.
            if (set->GetExcluded().Contains(id)) continue;
            Asset* asset = index.FindAsset(id);
            if (asset && builder->Add(asset)) perBatch[size_t(b)].emplace_back(asset);
        }
        // Each batch's list is sorted on its own, in the same capture-date order as the whole
        // list.
        SortAssets(perBatch[size_t(b)]);
    }
    builder->Sort();
    // Device lists get their moments here, and the final loop of RebuildSetMembers finishes them
    // again without moments, so these moments are kept.
    builder->Finish(true);
    return builder;
}

void RebuildSetMembers(SetStore& store, const AssetIndexView& index) {
    // Device sets.
    for (int32_t i = 0; i < store.GetCount(); ++i) {
        PhotoSet* set = store.GetAt(i);
        if (set->GetType() == kSetTypeDevice) {
            QZRefPtr<SetMembersBuilder> b = RebuildDeviceSet(static_cast<DeviceSet*>(set), index);
            set->SetMemberList(b.Get());
        }
    }
    // Albums.
    for (int32_t i = 0; i < store.GetCount(); ++i) {
        PhotoSet* set = store.GetAt(i);
        if (set->GetType() != kSetTypeAlbum) continue;
        const AssetIdSet& ids = static_cast<AlbumSet*>(set)->GetMembers();
        // Album ids that the index cannot find yield null, and Add skips them.
        QZRefPtr<SetMembersBuilder> b(new SetMembersBuilder(set, ids.Count()));
        ForEachSetId(ids, [&](const AssetId& id) { b->Add(index.FindAsset(id)); });
        b->Sort();
        set->SetMemberList(b.Get());
    }
    // "My Photos": every indexed asset the phone app did not make, but those taken out.
    if (PhotoSet* mine = store.EnsureMyPhotos(); mine && mine->GetType() == kSetTypeAllPhotos) {
        const AssetIdSet& out = static_cast<AllPhotosSet*>(mine)->GetExcluded();
        QZRefPtr<SetMembersBuilder> b(new SetMembersBuilder(mine, uint32_t(index.GetAssetCount())));
        for (int32_t i = 0; i < index.GetAssetCount(); ++i) {
            Asset* asset = index.GetAssetAt(i);
            // Skips empty index slots, assets flagged as from the app and ids the user excluded.
            if (!asset || (asset->GetState() & kAssetStateFromApp) != 0 || out.Contains(asset->GetId())) continue;
            b->Add(asset);
        }
        b->Sort();
        mine->SetMemberList(b.Get());
    }
    // The trash, in its own order.
    TrashSet* trash = nullptr;
    if (PhotoSet* t = store.EnsureTrash(); t && t->GetType() == kSetTypeTrash) {
        trash = static_cast<TrashSet*>(t);
        QZRefPtr<SetMembersBuilder> b(new SetMembersBuilder(trash, uint32_t(trash->GetEntryCount())));
        // Trash entries are added in their time order and then sorted by capture date like the
        // other lists.
        for (int32_t i = 0; i < trash->GetEntryCount(); ++i) b->Add(index.FindAsset(trash->GetEntryAt(i).id));
        b->Sort();
        trash->SetMemberList(b.Get());
    }
    // A device set's member that is not in the trash leaves the trash's second id table.
    if (trash && trash->GetMemberList()) {
        const SetMemberList& inTrash = *trash->GetMemberList();
        bool changed = false;
        for (int32_t i = 0; i < store.GetCount(); ++i) {
            PhotoSet* set = store.GetAt(i);
            // Non-device sets, sent device sets and sets without a list are left out of the
            // pruning.
            if (set->GetType() != kSetTypeDevice || SetStore::IsSent(set) || !set->GetMemberList()) continue;
            const SetMemberList& members = *set->GetMemberList();
            for (int32_t k = 0; k < members.GetCount(); ++k) {
                AssetId id = members.GetIdAt(k);
                // Remove reports whether the id was kept out, so only a real removal counts as a
                // change.
                if (!inTrash.HasMember(id) && trash->GetKeptOut().Remove(id)) changed = true;
            }
        }
        if (changed) {
            // The unmarked count depends on the kept-out ids, so it is recounted and the trash is
            // marked dirty for writing.
            trash->CountUnmarked();
            trash->SetDirty(true);
        }
    }
    // Entries re-attached, counts and moments.
    for (int32_t i = 0; i < store.GetCount(); ++i) {
        PhotoSet* set = store.GetAt(i);
        auto* list = static_cast<SetMembersBuilder*>(set->GetMemberList());
        // Sets with no member list are skipped.
        if (!list) continue;
        // The trash's entries are not retargeted; the other sets' entries follow their new lists.
        if (set->GetType() != kSetTypeTrash && set->GetEntries()) set->GetEntries()->Retarget(*list);
        // Device sets pass false so that they keep the moments built in RebuildDeviceSet.
        list->Finish(set->GetType() != kSetTypeDevice);
    }
}

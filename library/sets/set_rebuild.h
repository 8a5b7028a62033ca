// The rebuild of every set's current members after the merged index was rebuilt: a set stores
// member ids, but what the phones see is the list of assets the index holds now, sorted by
// capture date, with per-set counts and the members grouped into moments. Nothing here is
// stored; it is recomputed in full on every refresh, under the library's index lock.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "library/assets/asset.h"
#include "library/sets/set_entries.h"
#include "library/sets/set_format.h"

class AssetIndexView;
class DeviceSet;
class PhotoSet;
class SetStore;

// Moments: a window takes every member less than 18 hours after its first; a run spanning more
// than 8 hours across days is split at its largest gap above 8 hours when that gap crosses a day;
// neighbouring runs that start on one day are joined.
constexpr uint64_t kMomentWindowTicks = 18ull * 3600 * 10000000;
constexpr uint64_t kMomentSplitTicks = 8ull * 3600 * 10000000;
constexpr uint64_t kMomentDayTicks = 24ull * 3600 * 10000000;

// A run of members (start index, count) in a set's sorted members.
struct MomentRun {
    int32_t start = 0;
    int32_t count = 0;
    bool operator==(const MomentRun& o) const { return start == o.start && count == o.count; }
};

// The moments over capture ticks in ascending order (kind bits already cleared).
std::vector<MomentRun> BuildMoments(const uint64_t* ticks, int32_t count);

// Members in capture order: ticks ascending (kind bits ignored), then the file names' bytes as
// unsigned bytes; negative, 0 or positive.
int CompareByCaptureDate(const Asset* a, const Asset* b);

// One set's members as one rebuild found them. The assets are held by reference, so a list a set
// keeps stays valid while the index that gave it is replaced.
class SetMembersBuilder : public SetMemberList {
public:
    // expected sizes the id table so that the additions do not grow it.
    SetMembersBuilder(PhotoSet* set, uint32_t expected);

    // Adds the asset unless a member has an equal id; true when added.
    bool Add(Asset* asset);
    // Sorts with CompareByCaptureDate.
    void Sort();
    // Counts the videos and the pictures that are not camera JPEGs, and builds the moments.
    void Finish(bool withMoments);

    int32_t GetCount() const override { return int32_t(m_assets.size()); }
    QZDateTime GetDateAt(int32_t index) const override { return m_assets[size_t(index)]->GetCaptureDate(); }
    AssetId GetIdAt(int32_t index) const override { return m_assets[size_t(index)]->GetId(); }
    bool HasMember(const AssetId& id) const override { return m_ids.Contains(id); }
    Asset* GetAssetAt(int32_t index) const { return m_assets[size_t(index)].Get(); }

    PhotoSet* GetSet() const { return m_set; }
    int32_t GetVideoCount() const { return m_videoCount; }
    int32_t GetOtherPictureCount() const { return m_otherPictureCount; }
    const std::vector<MomentRun>& GetMoments() const { return m_moments; }
    // A device set's members per batch, in the set's batch order, each sorted.
    const std::vector<std::vector<QZRefPtr<Asset>>>& GetBatchAssets() const { return m_batchAssets; }
    std::vector<std::vector<QZRefPtr<Asset>>>& GetBatchAssets() { return m_batchAssets; }

private:
    PhotoSet* m_set;
    AssetIdSet m_ids;
    std::vector<QZRefPtr<Asset>> m_assets;
    int32_t m_videoCount = 0;
    int32_t m_otherPictureCount = 0;
    std::vector<MomentRun> m_moments;
    std::vector<std::vector<QZRefPtr<Asset>>> m_batchAssets;
};

// The members of one device set: its own members, then the batches' ids not yet taken (excluded
// ids stay out), each batch sorted, the whole sorted.
QZRefPtr<SetMembersBuilder> RebuildDeviceSet(DeviceSet* set, const AssetIndexView& index);
// The whole rebuild: device sets, albums, "My Photos", the trash, then the entries re-attached,
// the counts and the moments.
void RebuildSetMembers(SetStore& store, const AssetIndexView& index);

// Three of the four set kinds: "My Photos", the trash and albums (device sets have their own
// file). Each answers whether an asset is a member, and adds and removes assets by id; every
// container is keyed by asset id under AssetId::Equals, so a duplicate of a member counts as the
// member. A change of members leaves the set dirty, sets its modified time and marks sets.db
// for writing.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/datetime.h"
#include "library/sets/set_file.h"

// Members and the ids taken out of them, as "My Photos" and device sets keep them: an id is a
// member while it is among the members and not excluded.
struct MembersWithExclusions {
    bool Contains(const AssetId& id) const { return members.Contains(id) && !excluded.Contains(id); }
    // Excludes each id (member or not), taking it out of the members; counts the ids newly
    // excluded.
    int32_t Exclude(const AssetId* ids, int32_t count);
    void Clear();

    AssetIdSet members;
    AssetIdSet excluded;
};

// "My Photos": every photo of the library but those the user took out.
class AllPhotosSet : public PhotoSet {
public:
    static constexpr uint8_t kKindVersion = 3;

    explicit AllPhotosSet(SetOwner* owner) : PhotoSet(owner, kSetTypeAllPhotos) {}

    void Close() override;
    bool Contains(const AssetId& id) const override { return m_ids.Contains(id); }
    // Excludes each id (member or not); counts those newly excluded, taking them out of the
    // members.
    int32_t Remove(const AssetId* ids, int32_t count) override;
    // Un-excludes each id and adds it; counts those newly added to the members. Un-excluding
    // alone is a change too.
    int32_t Add(const AssetId* ids, int32_t count) override;
    bool WriteKind(QZValueWriter& writer) const override;
    int32_t ReadKind(QZValueReader& reader) override;

    const AssetIdSet& GetMembers() const { return m_ids.members; }
    const AssetIdSet& GetExcluded() const { return m_ids.excluded; }

private:
    MembersWithExclusions m_ids;
};

// An album: a plain set of asset ids.
class AlbumSet : public PhotoSet {
public:
    static constexpr uint8_t kKindVersion = 1;

    explicit AlbumSet(SetOwner* owner) : PhotoSet(owner, kSetTypeAlbum) {}

    void Close() override;
    bool Contains(const AssetId& id) const override { return m_members.Contains(id); }
    int32_t Remove(const AssetId* ids, int32_t count) override;
    int32_t Add(const AssetId* ids, int32_t count) override;
    bool WriteKind(QZValueWriter& writer) const override;
    int32_t ReadKind(QZValueReader& reader) override;

    const AssetIdSet& GetMembers() const { return m_members; }

private:
    AssetIdSet m_members;
};

// An asset in the trash and when it was put there.
struct TrashEntry {
    AssetId id;
    QZDateTime time;
};

// The trash: its entries in time order, and a second id set that the set store leaves out of
// the trash's members (kept as the file has it; nothing here adds to it).
class TrashSet : public PhotoSet {
public:
    static constexpr uint8_t kKindVersion = 3;

    explicit TrashSet(SetOwner* owner) : PhotoSet(owner, kSetTypeTrash) {}

    void Close() override;
    // The id has an entry.
    bool Contains(const AssetId& id) const override { return m_entries.Find(id) != nullptr; }
    // Removes the entries of the ids that have one and counts them.
    int32_t Remove(const AssetId* ids, int32_t count) override;
    // Puts every id in the trash now (an id already there is renewed) and counts every id.
    int32_t Add(const AssetId* ids, int32_t count) override;
    bool WriteKind(QZValueWriter& writer) const override;
    int32_t ReadKind(QZValueReader& reader) override;

    // The entries in ascending order of time (equal times in no defined order).
    int32_t GetEntryCount() const { return m_order.Count(); }
    const TrashEntry& GetEntryAt(int32_t i) const { return *m_order[i]; }
    const AssetIdSet& GetKeptOut() const { return m_keptOut; }
    AssetIdSet& GetKeptOut() { return m_keptOut; }
    // The entries whose ids are not in the second id set.
    int32_t GetUnmarkedCount() const { return m_unmarked; }

    void RebuildOrder();
    void CountUnmarked();

private:
    AssetIdMap<TrashEntry> m_entries;
    // Points into the map's nodes, which never move while their entry lives.
    QZTArray<const TrashEntry*> m_order;
    AssetIdSet m_keptOut;
    int32_t m_unmarked = 0;
};

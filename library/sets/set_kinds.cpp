/*
 * Changes the members of the My Photos set, albums and the trash, and writes and reads each kind's
 * part of a set file. My Photos keeps members beside an exclusion set, albums keep one id set, and
 * the trash keeps a map of entries with a time-sorted pointer array over it plus a kept-out id
 * set. Every add or remove that changes anything calls MarkMembersChanged. The trash then rebuilds
 * or patches its order and recounts its unmarked entries, in that order, because the count walks
 * the order. Each WriteKind writes its version, its base and then its id sets in the order its
 * ReadKind reads them.
 */
#include "library/sets/set_kinds.h"

#include <algorithm>

// ---- MembersWithExclusions ----

int32_t MembersWithExclusions::Exclude(const AssetId* ids, int32_t count) {
    int32_t excludedNow = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Insert fails for an id already excluded, so that id is neither removed again nor
        // counted: ids {A, B, A} with none excluded give 2.
        if (!excluded.Insert(ids[i])) continue;
        members.Remove(ids[i]);
        ++excludedNow;
    }
    return excludedNow;
}

void MembersWithExclusions::Clear() {
    members.Clear();
    excluded.Clear();
}

// ---- AllPhotosSet ----

void AllPhotosSet::Close() {
    m_ids.Clear();
    PhotoSet::Close();
}

int32_t AllPhotosSet::Add(const AssetId* ids, int32_t count) {
    int32_t added = 0;
    bool unexcluded = false;
    for (int32_t i = 0; i < count; ++i) {
        // Remove is called first so that it runs for every id; with the operands swapped, the
        // short-circuit would skip it once one id had been un-excluded.
        unexcluded = m_ids.excluded.Remove(ids[i]) || unexcluded;
        if (m_ids.members.Insert(ids[i])) ++added;
    }
    // An id that was excluded but already a member adds nothing, yet it still changes membership,
    // so it marks the change too.
    if (added || unexcluded) MarkMembersChanged();
    return added;
}

int32_t AllPhotosSet::Remove(const AssetId* ids, int32_t count) {
    // Ids that were never members still count when they are newly excluded.
    int32_t removed = m_ids.Exclude(ids, count);
    if (removed) MarkMembersChanged();
    return removed;
}

bool AllPhotosSet::WriteKind(QZValueWriter& writer) const {
    writer.WriteUInt8(kKindVersion);
    bool ok = WriteBase(writer);
    // Each part is written even when an earlier one failed, and the order must match ReadKind.
    ok = WriteSetIds(writer, m_ids.members) && ok;
    return WriteSetIds(writer, m_ids.excluded) && ok;
}

int32_t AllPhotosSet::ReadKind(QZValueReader& reader) {
    uint8_t version;
    int32_t code = ReadKindVersion(reader, kKindVersion, &version);
    // Each step runs only while the earlier ones returned 0, so the first failing code is the one
    // returned.
    if (code == 0) code = ReadBase(reader);
    if (code == 0) code = ReadSetIds(reader, m_ids.members);
    if (code == 0) code = ReadSetIds(reader, m_ids.excluded);
    return code;
}

// ---- AlbumSet ----

void AlbumSet::Close() {
    m_members.Clear();
    PhotoSet::Close();
}

int32_t AlbumSet::Add(const AssetId* ids, int32_t count) {
    int32_t added = 0;
    for (int32_t i = 0; i < count; ++i)
        if (m_members.Insert(ids[i])) ++added;
    if (added) MarkMembersChanged();
    return added;
}

int32_t AlbumSet::Remove(const AssetId* ids, int32_t count) {
    int32_t removed = 0;
    for (int32_t i = 0; i < count; ++i)
        if (m_members.Remove(ids[i])) ++removed;
    if (removed) MarkMembersChanged();
    return removed;
}

bool AlbumSet::WriteKind(QZValueWriter& writer) const {
    writer.WriteUInt8(kKindVersion);
    bool ok = WriteBase(writer);
    return WriteSetIds(writer, m_members) && ok;
}

int32_t AlbumSet::ReadKind(QZValueReader& reader) {
    uint8_t version;
    int32_t code = ReadKindVersion(reader, kKindVersion, &version);
    if (code == 0) code = ReadBase(reader);
    if (code == 0) code = ReadSetIds(reader, m_members);
    return code;
}

// ---- TrashSet ----

void TrashSet::Close() {
    m_order.SetSize(0);
    m_entries.Clear();
    m_keptOut.Clear();
    m_unmarked = 0;
    PhotoSet::Close();
}

int32_t TrashSet::Add(const AssetId* ids, int32_t count) {
    if (count <= 0) return 0;
    // One time serves the whole call, so ids added together sort as equal.
    QZDateTime now = QZDateTime::GetUtcNow();
    for (int32_t i = 0; i < count; ++i) {
        if (auto* n = m_entries.Find(ids[i]))
            n->value.time = now;
        else
            m_entries.Set(ids[i], TrashEntry{ids[i], now});
    }
    MarkMembersChanged();
    // A renewed entry gets a later time, so the order is rebuilt after any add; CountUnmarked must
    // follow, since it walks the order.
    RebuildOrder();
    CountUnmarked();
    return count;
}

int32_t TrashSet::Remove(const AssetId* ids, int32_t count) {
    int32_t removed = 0;
    // Compared by address only, after its node went back to the pool.
    uintptr_t last = 0;
    for (int32_t i = 0; i < count; ++i) {
        auto* n = m_entries.Find(ids[i]);
        if (!n) continue;
        last = reinterpret_cast<uintptr_t>(&n->value);
        m_entries.Remove(ids[i]);
        ++removed;
    }
    if (removed == 0) return 0;
    MarkMembersChanged();
    if (removed == 1) {
        // One entry leaves the order in place; the others keep theirs without a sort.
        int32_t n = m_order.Count(), at = 0;
        while (at < n && reinterpret_cast<uintptr_t>(m_order[at]) != last) ++at;
        // When the freed address is not found, the order is left as it was.
        if (at < n) {
            // Shifts the later pointers down one place, which keeps their time order.
            std::copy(m_order.Data() + at + 1, m_order.Data() + n, m_order.Data() + at);
            m_order.SetSize(n - 1);
        }
    } else {
        // Several removals rebuild and re-sort the order from the map instead.
        RebuildOrder();
    }
    CountUnmarked();
    return removed;
}

void TrashSet::RebuildOrder() {
    m_order.SetSize(0);
    // If the resize fails, the order stays empty, and WriteKind then refuses to write.
    if (!m_order.SetSize(int32_t(m_entries.Count()))) {
        m_order.SetSize(0);
        return;
    }
    int32_t i = 0;
    m_entries.ForEach([&](const AssetIdMap<TrashEntry>::Node* n) { m_order[i++] = &n->value; });
    std::sort(m_order.Data(), m_order.Data() + i,
              [](const TrashEntry* a, const TrashEntry* b) { return a->time.GetTicks() < b->time.GetTicks(); });
}

void TrashSet::CountUnmarked() {
    int32_t unmarked = 0;
    // Walks the order rather than the map, so an order that failed to rebuild counts 0.
    for (int32_t i = 0; i < m_order.Count(); ++i)
        if (!m_keptOut.Contains(m_order[i]->id)) ++unmarked;
    m_unmarked = unmarked;
}

bool TrashSet::WriteKind(QZValueWriter& writer) const {
    // An order that could not be rebuilt would write the trash without some of its entries.
    if (uint32_t(m_order.Count()) != m_entries.Count()) return false;
    writer.WriteUInt8(kKindVersion);
    bool ok = WriteBase(writer);
    // The entries go out in time order as a count followed by id and time pairs, and the kept-out
    // ids come after them.
    writer.WriteUInt32(uint32_t(m_order.Count()));
    for (int32_t i = 0; i < m_order.Count(); ++i) {
        WriteSetAssetId(writer, m_order[i]->id);
        WriteSetTime(writer, m_order[i]->time);
    }
    return WriteSetIds(writer, m_keptOut) && ok;
}

int32_t TrashSet::ReadKind(QZValueReader& reader) {
    uint8_t version;
    int32_t code = ReadKindVersion(reader, kKindVersion, &version);
    if (code == 0) code = ReadBase(reader);
    if (code != 0) return code;
    uint32_t count;
    // The count is checked against kSetTrashRecordBytes per record before any entry is cleared or
    // read.
    if (!ReadSetCount(reader, kSetTrashRecordBytes, &count)) return kSetUnreadable;
    // The old entries are replaced only after the count has been accepted.
    m_entries.Clear();
    for (uint32_t i = 0; i < count; ++i) {
        TrashEntry e;
        e.id = ReadSetAssetId(reader);
        e.time = ReadSetTime(reader);
        // An id that occurs twice keeps its first entry.
        m_entries.Set(e.id, e, false);
    }
    // A record cut short reads as zeros, so the reader's error is checked once after the loop.
    if (reader.HasError()) return kSetUnreadable;
    code = ReadSetIds(reader, m_keptOut);
    if (code != 0) return code;
    // The order and the unmarked count are not stored; they are derived from the entries and
    // kept-out ids just read.
    RebuildOrder();
    CountUnmarked();
    return 0;
}

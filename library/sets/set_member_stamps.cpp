/*
 * Reads, writes and merges a set's table of per-asset stamps, stored as a format number, a time, a
 * count and id-stamp records. Merge is the only change that sets the time and the changed flag,
 * which the owner checks and clears around writing the set file.
 */
#include "library/sets/set_member_stamps.h"

#include <cstdlib>

void SetMemberStamps::Close() { m_stamps.Clear(); }

QZRefPtr<SetMemberStamps> SetMemberStamps::Read(QZValueReader& reader, int32_t* result) {
    // A part too short to hold its format number counts as absent, so it reads as too old.
    if (reader.GetRemaining() < 4) {
        *result = kSetTooOld;
        return nullptr;
    }
    uint32_t format = reader.ReadUInt32();
    if (format != kFormat) {
        *result = format < kFormat ? kSetTooOld : kSetBadVersion;
        return nullptr;
    }
    QZRefPtr<SetMemberStamps> table = new SetMemberStamps();
    table->m_time = ReadSetTime(reader);
    uint32_t count = reader.ReadUInt32();
    // The count must fit the remaining bytes before Reserve, so a damaged count cannot reserve a
    // table larger than the part could fill.
    if (reader.HasError() || !SetCountFits(count, kSetStampRecordBytes, reader)) {
        *result = kSetUnreadable;
        return nullptr;
    }
    table->m_stamps.Reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        MemberStamp s;
        s.id = ReadSetAssetId(reader);
        // The stamp is stored as its unsigned bit pattern, so -1 round-trips through 4294967295.
        s.stamp = int32_t(reader.ReadUInt32());
        table->m_stamps.Set(s.id, s, false);
    }
    if (reader.HasError()) {
        *result = kSetUnreadable;
        return nullptr;
    }
    *result = 0;
    return table;
}

bool SetMemberStamps::Write(QZValueWriter& writer) const {
    writer.WriteUInt32(kFormat);
    WriteSetTime(writer, m_time);
    writer.WriteUInt32(m_stamps.Count());
    m_stamps.ForEach([&](const MemberStampMap::Node* n) {
        WriteSetAssetId(writer, n->value.id);
        writer.WriteUInt32(uint32_t(n->value.stamp));
    });
    return writer.GetError() == 0;
}

int32_t SetMemberStamps::Merge(const MemberStampMap& incoming, bool force) {
    int32_t taken = 0;
    incoming.ForEach([&](const MemberStampMap::Node* n) {
        const MemberStamp& s = n->value;
        // Without force, an incoming stamp must have a strictly larger magnitude: -7 replaces a
        // held 5, while 5 or -5 leaves it.
        if (!force) {
            if (const MemberStampMap::Node* held = m_stamps.Find(s.id)) {
                // int64 so that the magnitude of INT32_MIN is not lost.
                if (std::llabs(int64_t(s.stamp)) <= std::llabs(int64_t(held->value.stamp))) return;
            }
        }
        if (m_stamps.Set(s.id, s)) ++taken;
    });
    // The time and the flag change only when at least one stamp was taken.
    if (taken) {
        m_time = QZDateTime::GetUtcNow();
        m_changed = true;
    }
    return taken;
}

bool SetMemberStamps::Find(const AssetId& id, int32_t* stamp) const {
    const MemberStampMap::Node* n = m_stamps.Find(id);
    if (n) *stamp = n->value.stamp;
    return n != nullptr;
}

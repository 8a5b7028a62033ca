/*
 * Keeps the photos received from one sending device, grouped into batches, and reads and writes
 * their stored form. A DeviceBatch holds one batch's id, carrier id, value, time, name and asset
 * ids. A DeviceSet owns its batches, re-sorts them by time after AddBatch and after a successful
 * load, and tracks member and excluded ids beside them. The Sent set writes no device id and takes
 * the owner's device id when read.
 */
#include "library/sets/set_device.h"

#include <algorithm>

namespace {
// The "Sent" set's id as four little-endian words.
constexpr uint32_t kSentSetWords[4] = {0x9411eac3, 0x44568788, 0x40cbe8a9, 0x18fd523f};
}  // namespace

const QZUuid& GetSentSetId() {
    // Built once on first use: byte b of word w goes to byte 4w+b, lowest byte first.
    static const QZUuid id = [] {
        uint8_t bytes[16];
        for (int w = 0; w < 4; ++w)
            for (int b = 0; b < 4; ++b) bytes[4 * w + b] = uint8_t(kSentSetWords[w] >> (8 * b));
        return QZUuid::FromBytes(bytes);
    }();
    return id;
}

// ---- DeviceBatch ----

DeviceBatch::DeviceBatch(DeviceSet* owner, const QZUuid& batchId, const AssetId& carrierId, uint16_t value,
                         TimeWithOffset time, const QZStringA& name, const AssetId* ids, int32_t count)
    : m_owner(owner), m_batchId(batchId), m_carrierId(carrierId), m_value(value), m_time(time), m_name(name) {
    // When the array cannot be sized, the batch is left without ids.
    if (count > 0 && m_ids.SetSize(count)) std::copy(ids, ids + count, m_ids.Data());
}

void DeviceBatch::Clear() {
    m_ids.SetSize(0);
    m_owner = nullptr;
}

bool DeviceBatch::Write(QZValueWriter& writer) const {
    writer.WriteUInt8(kVersion);
    writer.WriteUuid(m_batchId);
    WriteSetAssetId(writer, m_carrierId);
    writer.WriteUInt16(m_value);
    writer.WriteUInt64(uint64_t(m_time.ticks));
    writer.WriteUInt16(m_time.offset);
    writer.WriteString(m_name);
    writer.WriteUInt32(uint32_t(m_ids.Count()));
    for (int32_t i = 0; i < m_ids.Count(); ++i) WriteSetAssetId(writer, m_ids[i]);
    return writer.GetError() == 0;
}

int32_t DeviceBatch::Read(QZValueReader& reader) {
    uint8_t version = reader.ReadUInt8();
    // Version 0 marks a record too old to read. Carrier, value and the single time field each
    // appear only from their own version on, and default to empty or 0 before it.
    if (version == 0) return kSetTooOld;
    if (version > kVersion) return kSetBadVersion;
    m_batchId = reader.ReadUuid();
    m_carrierId = version >= kVersionWithCarrier ? ReadSetAssetId(reader) : AssetId{};
    m_value = version >= kVersionWithValue ? reader.ReadUInt16() : 0;
    if (version >= kVersionWithTime) {
        m_time.ticks = int64_t(reader.ReadUInt64());
        m_time.offset = reader.ReadUInt16();
    } else {
        // Two times: the local time a and the batch time b; the offset is their distance.
        int64_t a = int64_t(reader.ReadUInt64() & QZDateTime::kTicksMask);
        int64_t b = int64_t(reader.ReadUInt64() & QZDateTime::kTicksMask);
        m_time.ticks = b;
        // For example, a local time 90 minutes after the batch time gives an offset of 90.
        m_time.offset = uint16_t((a - b) / QZDateTime::kTicksPerMinute);
    }
    m_name = reader.ReadString();
    uint32_t count;
    // The count is checked against the bytes left, at kSetIdRecordBytes per id, before the array
    // is sized.
    if (!ReadSetCount(reader, kSetIdRecordBytes, &count) || !m_ids.SetSize(int32_t(count))) return kSetUnreadable;
    for (uint32_t i = 0; i < count; ++i) m_ids[int32_t(i)] = ReadSetAssetId(reader);
    return reader.HasError() ? kSetUnreadable : 0;
}

QZRefPtr<DeviceBatch> DeviceBatch::Create(DeviceSet* owner, QZValueReader& reader, int32_t* result) {
    QZRefPtr<DeviceBatch> batch = new DeviceBatch(owner);
    *result = batch->Read(reader);
    // The read code is returned through result; a failed read yields null.
    return *result == 0 ? batch : nullptr;
}

// ---- DeviceSet ----

QZRefPtr<DeviceSet> DeviceSet::Create(SetOwner* owner, const QZUuid& deviceId) {
    QZRefPtr<DeviceSet> set = new DeviceSet(owner);
    set->m_deviceId = deviceId;
    return set;
}

void DeviceSet::Close() {
    m_ids.Clear();
    for (int32_t i = 0; i < m_batches.Count(); ++i) m_batches[i]->Clear();
    m_batches.RemoveAll();
    PhotoSet::Close();
}

int32_t DeviceSet::Add(const AssetId* ids, int32_t count) {
    if (count <= 0) return 0;
    // Ids already held by any batch are gathered first, since those count without being added to
    // the members.
    AssetIdSet inBatches;
    for (int32_t b = 0; b < m_batches.Count(); ++b) {
        const DeviceBatch* batch = m_batches[b].Get();
        for (int32_t i = 0; i < batch->GetAssetCount(); ++i) inBatches.Insert(batch->GetAssetAt(i));
    }
    int32_t counted = 0;
    bool unexcluded = false;
    for (int32_t i = 0; i < count; ++i) {
        bool wasExcluded = m_ids.excluded.Remove(ids[i]);
        if (inBatches.Contains(ids[i])) {
            // Each id is taken off the excluded list. An id in a batch counts 1, or 2 if it was
            // excluded; any other id counts 1 only when newly inserted. For example, A in a batch
            // and excluded, plus B already a member but excluded, give 2 and set unexcluded.
            counted += wasExcluded ? 2 : 1;
        } else {
            unexcluded = wasExcluded || unexcluded;
            if (m_ids.members.Insert(ids[i])) ++counted;
        }
    }
    if (counted || unexcluded) MarkMembersChanged();
    return counted;
}

int32_t DeviceSet::Remove(const AssetId* ids, int32_t count) {
    // m_ids.Exclude returns how many ids it excluded; the change is marked only when that is
    // nonzero.
    int32_t removed = m_ids.Exclude(ids, count);
    if (removed) MarkMembersChanged();
    return removed;
}

bool DeviceSet::AddBatch(DeviceBatch* batch) {
    if (!batch || !m_batches.Add(QZRefPtr<DeviceBatch>(batch))) return false;
    if (m_batches.Count() >= 2) SortBatches();
    MarkMembersChanged();
    return true;
}

DeviceBatch* DeviceSet::FindBatch(const QZUuid& batchId) const {
    for (int32_t i = 0; i < m_batches.Count(); ++i)
        if (m_batches[i]->GetBatchId() == batchId) return m_batches[i].Get();
    return nullptr;
}

void DeviceSet::SortBatches() {
    int32_t n = m_batches.Count();
    QZTArray<DeviceBatch*> order;
    if (n < 2 || !order.SetSize(n)) return;
    for (int32_t i = 0; i < n; ++i) order[i] = m_batches[i].Get();
    std::sort(order.Data(), order.Data() + n,
              [](const DeviceBatch* a, const DeviceBatch* b) { return a->GetTime().ticks < b->GetTime().ticks; });
    // Built apart and then swapped in, so no batch loses its last reference on the way.
    QZArray<QZRefPtr<DeviceBatch>> sorted(n);
    for (int32_t i = 0; i < n; ++i)
        if (!sorted.Add(QZRefPtr<DeviceBatch>(order[i]))) return;
    m_batches = sorted;
}

bool DeviceSet::WriteKind(QZValueWriter& writer) const {
    writer.WriteUInt8(kKindVersion);
    bool ok = WriteBase(writer);
    // The Sent set writes no device id; ReadKind restores it from the owner.
    if (!IsSent()) writer.WriteUuid(m_deviceId);
    writer.WriteUInt32(uint32_t(m_batches.Count()));
    // Writing continues after a failed batch so the layout stays complete; ok reports any failure.
    for (int32_t i = 0; i < m_batches.Count(); ++i) ok = m_batches[i]->Write(writer) && ok;
    ok = WriteSetIds(writer, m_ids.members) && ok;
    return WriteSetIds(writer, m_ids.excluded) && ok;
}

int32_t DeviceSet::ReadKind(QZValueReader& reader) {
    uint8_t version;
    int32_t code = ReadKindVersion(reader, kKindVersion, &version);
    if (code == 0) code = ReadBase(reader);
    if (code != 0) return code;
    if (IsSent())
        m_deviceId = GetOwner() ? GetOwner()->GetOwnDeviceId() : QZUuid();
    else
        m_deviceId = reader.ReadUuid();
    uint32_t count;
    if (!ReadSetCount(reader, kSetMinBatchRecordBytes, &count)) return kSetUnreadable;
    // Batches are replaced wholesale; a read that fails midway keeps those read so far.
    m_batches.RemoveAll();
    for (uint32_t i = 0; i < count; ++i) {
        QZRefPtr<DeviceBatch> batch = DeviceBatch::Create(this, reader, &code);
        if (!batch) return code;
        if (!m_batches.Add(batch)) return kSetUnreadable;
    }
    // Members and excluded ids exist only from the kind versions that introduced them; older
    // records leave them as they were.
    if (version >= kKindVersionWithMembers) code = ReadSetIds(reader, m_ids.members);
    if (code == 0 && version >= kKindVersionWithExcluded) code = ReadSetIds(reader, m_ids.excluded);
    if (code != 0) return code;
    // Stored order is not relied on: batches are sorted after each successful load.
    SortBatches();
    return 0;
}

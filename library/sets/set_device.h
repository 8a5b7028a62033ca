// Device sets: the assets received from one device, in batches as they arrived, with members and
// excluded ids of their own. "Sent" is the device set of this computer itself; its device id is
// never stored, it is always the application environment's own id.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "library/link_text.h"
#include "library/sets/set_file.h"
#include "library/sets/set_kinds.h"

// The "Sent" set's id.
const QZUuid& GetSentSetId();

class DeviceSet;

// One batch of assets received from a device.
class DeviceBatch : public QZMTRefClass {
public:
    static constexpr uint8_t kVersion = 5;
    // The first versions that carry the value, the time with its offset, and the carrier id.
    static constexpr uint8_t kVersionWithValue = 2;
    static constexpr uint8_t kVersionWithTime = 3;
    static constexpr uint8_t kVersionWithCarrier = 5;

    // An empty batch of the set.
    explicit DeviceBatch(DeviceSet* owner) : m_owner(owner) {}
    // A batch made by the import of the phone app's block.
    DeviceBatch(DeviceSet* owner, const QZUuid& batchId, const AssetId& carrierId, uint16_t value, TimeWithOffset time,
                const QZStringA& name, const AssetId* ids, int32_t count);
    ~DeviceBatch() override { DeviceBatch::Clear(); }

    // Empties the asset ids and forgets the owner.
    virtual void Clear();
    virtual bool Write(QZValueWriter& writer) const;
    // 0, kSetTooOld (version 0 or missing), kSetBadVersion (above 5) or kSetUnreadable.
    virtual int32_t Read(QZValueReader& reader);

    // A new batch for the set read from the reader, or null with the code.
    static QZRefPtr<DeviceBatch> Create(DeviceSet* owner, QZValueReader& reader, int32_t* result);

    DeviceSet* GetOwner() const { return m_owner; }
    const QZUuid& GetBatchId() const { return m_batchId; }
    const AssetId& GetCarrierId() const { return m_carrierId; }
    uint16_t GetValue() const { return m_value; }
    TimeWithOffset GetTime() const { return m_time; }
    const QZStringA& GetName() const { return m_name; }
    int32_t GetAssetCount() const { return m_ids.Count(); }
    const AssetId& GetAssetAt(int32_t i) const { return m_ids[i]; }

private:
    DeviceSet* m_owner;
    QZUuid m_batchId;
    AssetId m_carrierId{};
    uint16_t m_value = 0;
    TimeWithOffset m_time;
    QZStringA m_name;
    QZTArray<AssetId> m_ids;
};

class DeviceSet : public PhotoSet {
public:
    static constexpr uint8_t kKindVersion = 3;
    // The first versions that carry the members and the excluded ids.
    static constexpr uint8_t kKindVersionWithMembers = 2;
    static constexpr uint8_t kKindVersionWithExcluded = 3;

    explicit DeviceSet(SetOwner* owner) : PhotoSet(owner, kSetTypeDevice) {}
    // A new device set for a device.
    static QZRefPtr<DeviceSet> Create(SetOwner* owner, const QZUuid& deviceId);

    void Close() override;
    // In members and not excluded; an id held only by a batch is not a member.
    bool Contains(const AssetId& id) const override { return m_ids.Contains(id); }
    // Excludes each id; counts those newly excluded, taking them out of the members.
    int32_t Remove(const AssetId* ids, int32_t count) override;
    // Un-excludes each id. An id one of the batches holds counts 1, and 1 more when it was
    // excluded; any other id counts when it is newly added to the members.
    int32_t Add(const AssetId* ids, int32_t count) override;
    bool WriteKind(QZValueWriter& writer) const override;
    int32_t ReadKind(QZValueReader& reader) override;

    // Appends the batch, keeps the batches in time order and marks the set changed.
    bool AddBatch(DeviceBatch* batch);
    // The first batch whose id has exactly these bytes, or null.
    DeviceBatch* FindBatch(const QZUuid& batchId) const;
    // Ascending by time; equal times in no defined order.
    void SortBatches();

    bool IsSent() const { return GetId() == GetSentSetId(); }
    const QZUuid& GetDeviceId() const { return m_deviceId; }
    int32_t GetBatchCount() const { return m_batches.Count(); }
    DeviceBatch* GetBatchAt(int32_t i) const { return m_batches[i].Get(); }
    const AssetIdSet& GetMembers() const { return m_ids.members; }
    const AssetIdSet& GetExcluded() const { return m_ids.excluded; }

private:
    QZUuid m_deviceId;
    QZArray<QZRefPtr<DeviceBatch>> m_batches;
    MembersWithExclusions m_ids;
};

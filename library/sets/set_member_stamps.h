// Member stamps: one signed 32-bit stamp per asset id, sent by the phone app with its own JPEG
// block and merged into a set by magnitude. They are kept at the end of the set's file.
//
// No lock of its own: like its set, the table is used under the library's index lock.
#pragma once

#include <cstdint>

#include "foundation/datetime.h"
#include "foundation/refcount.h"
#include "foundation/value_codec.h"
#include "library/sets/set_format.h"

// The asset id a stamp was given for (a duplicate of the key under AssetId::Equals may differ
// from the key itself) and the stamp.
struct MemberStamp {
    AssetId id;
    int32_t stamp = 0;
};
using MemberStampMap = AssetIdMap<MemberStamp>;

class SetMemberStamps : public QZMTRefClass {
public:
    // The format of the part in the set file.
    static constexpr uint32_t kFormat = 4;

    SetMemberStamps() = default;
    ~SetMemberStamps() override { Close(); }

    // Empties the table.
    virtual void Close();

    // The part as the set file holds it: 0 and a new table, or kSetTooOld (fewer than 4 bytes
    // or a format below 4), kSetBadVersion (above 4) or kSetUnreadable (a count the rest of the
    // part cannot hold, or the part cut short) and null. A repeated id keeps its first stamp.
    static QZRefPtr<SetMemberStamps> Read(QZValueReader& reader, int32_t* result);
    // True when the writer holds no error.
    bool Write(QZValueWriter& writer) const;

    // Takes each incoming stamp whose magnitude is above the one held for its id (or every one,
    // with force); returns how many were taken. Any taken stamp sets the time to now and marks
    // the table changed.
    int32_t Merge(const MemberStampMap& incoming, bool force);

    // The stamp held for an id (under AssetId::Equals).
    bool Find(const AssetId& id, int32_t* stamp) const;
    uint32_t Count() const { return m_stamps.Count(); }
    const MemberStampMap& GetStamps() const { return m_stamps; }
    QZDateTime GetTime() const { return m_time; }

    // Whether the set file must be written for this table.
    bool HasChanged() const { return m_changed; }
    void ClearChanged() { m_changed = false; }

private:
    QZDateTime m_time;
    MemberStampMap m_stamps;
    bool m_changed = false;
};

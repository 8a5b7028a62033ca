// Set entries: records with a date, a target photo, a text and a list of items, sent by the
// phone app with its own JPEG block and merged into a set by stamp. They travel as typed-value
// dictionaries and the set file keeps them in the same form. An entry whose target photo is not
// among the set's members attaches itself to a member taken shortly after the entry's date.
//
// No lock of its own: like its set, the table is used under the library's index lock.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/datetime.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "foundation/value_codec.h"
#include "library/sets/set_format.h"

// An entry is attached to a member photo taken less than this long after the entry's date.
constexpr int64_t kSetRetargetWindowTicks = 600 * QZDateTime::kTicksPerSecond;

// A set's current members as the set store builds them: in ascending order of the assets'
// dates, and by asset id.
class SetMemberList : public QZMTRefClass {
public:
    virtual void Close() {}
    virtual int32_t GetCount() const = 0;
    virtual QZDateTime GetDateAt(int32_t index) const = 0;
    virtual AssetId GetIdAt(int32_t index) const = 0;
    // Whether an asset with that id (under AssetId::Equals) is a member.
    virtual bool HasMember(const AssetId& id) const = 0;
};

class SetEntryItem : public QZMTRefClass {
public:
    // A kind the dictionary form refuses.
    static constexpr uint32_t kRefusedKind = 255;

    // The item, or null when key 1 is missing or not a kind of 0, 1 or 2. Keys that do not
    // belong to the kind are ignored.
    static QZRefPtr<SetEntryItem> FromDictionary(const QZDictionary* dict);
    // Keys 1 and 7 and the kind's own keys; null when memory runs out.
    QZRefPtr<QZDictionary> ToDictionary() const;

    uint32_t kind = 0;
    QZStringA text;           // kind 0
    uint16_t number3 = 0;     // kind 0
    uint16_t number4 = 0;     // kind 1
    uint16_t number5 = 0;     // kinds 0 and 1
    uint16_t number6 = 0;     // kind 2
    float factor = 1.0f;
};

class SetEntry : public QZMTRefClass {
public:
    // The format the dictionary carries under key 1.
    static constexpr uint8_t kFormat = 4;
    // A deleted entry has no date, target, text, value or items; it stays to take part in
    // merges.
    static constexpr uint8_t kDeleted = 0x01;

    bool IsDeleted() const { return (flags & kDeleted) != 0; }

    // One varint-length-prefixed dictionary from the reader, converted. Null with kSetUnreadable
    // when the dictionary cannot be read (the reader's error is set when it was cut short) or
    // kSetBadVersion when key 1 is not the format; the reader is past the dictionary whenever
    // its length could be read.
    static QZRefPtr<SetEntry> FromDictionary(QZValueReader& reader, int32_t* result);
    // The conversion alone: null with kSetBadVersion when key 1 is not the format.
    static QZRefPtr<SetEntry> FromDictionary(const QZDictionary* dict, int32_t* result);
    // The dictionary as a varint body length and the body; true when the writer holds no error.
    bool ToDictionary(QZValueWriter& writer) const;
    QZRefPtr<QZDictionary> MakeDictionary() const;
    // A new entry with the same fields and a new copy of every item; null when memory runs out.
    QZRefPtr<SetEntry> Clone() const;

    QZUuid id;
    uint8_t flags = 0;
    // The time of the entry's last merge, in units of 2 seconds since 1970-01-01 UTC.
    uint32_t stamp = 0;
    QZDateTime date;
    AssetId target{};
    QZStringA text;
    uint16_t value = 0;
    QZArray<QZRefPtr<SetEntryItem>> items;
};

using SetEntryMap = QZHashMap<QZUuid, QZRefPtr<SetEntry>>;

class SetEntryTable : public QZMTRefClass {
public:
    // The format of the part in the set file.
    static constexpr uint8_t kFormat = 6;

    SetEntryTable() = default;
    ~SetEntryTable() override { Close(); }

    // Empties both maps.
    virtual void Close();

    // The part as the set file holds it: 0 and a new table, or kSetTooOld (format missing or
    // below 6), kSetBadVersion (above 6) or kSetUnreadable (a count the rest of the part cannot
    // hold, or the part cut short) and null. An entry that cannot be read or is refused is
    // skipped.
    static QZRefPtr<SetEntryTable> Read(QZValueReader& reader, int32_t* result);
    // False when the writer holds an error, also when one entry cannot be written.
    bool Write(QZValueWriter& writer) const;

    // Takes each incoming entry that is new or whose stamp is above the one held (every one,
    // with force), as a copy carrying this merge's stamp; returns how many were taken.
    int32_t Merge(const SetEntryMap& incoming, bool force);
    // Attaches each live entry whose target is not a member to the first member dated at or
    // after the entry and less than ten minutes after it, unless that member is already some
    // entry's target.
    void Retarget(const SetMemberList& members);

    // Adds or replaces one entry as it stands (reading and merging go through here).
    bool Put(SetEntry* entry);
    SetEntry* Find(const QZUuid& id) const { return m_entries.Lookup(id).Get(); }
    // The live entry that targets an asset (under AssetId::Equals), or null.
    SetEntry* FindByTarget(const AssetId& target) const { return m_targets.Lookup(target).Get(); }
    uint32_t Count() const { return m_entries.Count(); }
    uint32_t TargetCount() const { return m_targets.Count(); }
    const SetEntryMap& GetEntries() const { return m_entries; }
    QZDateTime GetTime() const { return m_time; }

    bool HasChanged() const { return m_changed; }
    void ClearChanged() { m_changed = false; }

    // The stamp a merge gives the entries it takes: now in units of 2 seconds, at least 1.
    static uint32_t MakeMergeStamp();

private:
    void DropTarget(const SetEntry* entry);
    void Touch();

    QZDateTime m_time;
    SetEntryMap m_entries;
    AssetIdMap<QZRefPtr<SetEntry>> m_targets;
    bool m_changed = false;
};

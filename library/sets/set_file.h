// Photo sets and their files. A set is a named collection of the library's assets, of one of
// four kinds told apart by a type number: "My Photos" (1), "Trash" (2), albums (3) and device
// sets (4, the assets received from one device; "Sent" is one of them). Each set keeps its own
// file, "set-" and its id in the Documents folder, holding everything of the set but the
// summary that the set store keeps in sets.db: the kind's part, then the member stamps and the
// set entries.
//
// The file is a data-file container (always written in version 3) and is replaced atomically,
// so a failed save leaves the old file as it was. Every count in it is checked against the bytes
// that follow before anything is allocated for it.
//
// A set has no lock of its own: the set store calls it under the library's index lock.
#pragma once

#include <cstdint>

#include "foundation/datetime.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value_codec.h"
#include "library/sets/set_entries.h"
#include "library/sets/set_format.h"
#include "library/sets/set_member_stamps.h"

// Type numbers of the kinds.
enum : int32_t {
    kSetTypeAllPhotos = 1,
    kSetTypeTrash = 2,
    kSetTypeAlbum = 3,
    kSetTypeDevice = 4,
};

// What a set asks of the store that holds it; the set store implements it.
class SetOwner {
public:
    virtual ~SetOwner() = default;
    // sets.db must be written.
    virtual void MarkSetsChanged() = 0;
    // The application environment's own id: the device id of the "Sent" set.
    virtual QZUuid GetOwnDeviceId() const = 0;
    // The folder that holds the set files.
    virtual QZString GetSetFolder() const = 0;
};

class PhotoSet : public QZMTRefClass {
public:
    // The format byte that opens the file's payload.
    static constexpr uint8_t kFileFormat = 3;
    // The common part's version as written, and the first that carries the setting byte.
    static constexpr uint8_t kCommonVersion = 4;
    static constexpr uint8_t kCommonVersionWithSetting = 4;
    // The setting of a trash set and of every other kind, unless the file says otherwise.
    static constexpr int32_t kTrashSetting = 4;
    static constexpr int32_t kDefaultSetting = -1;

    ~PhotoSet() override;

    // Empties the kind's containers, closes and drops the member list, stamps and entries, drops
    // the store reference and forgets the owner.
    virtual void Close();
    virtual bool Contains(const AssetId& id) const = 0;
    // Each takes ids[0..count) and answers how many counted; nothing for an empty array.
    virtual int32_t Remove(const AssetId* ids, int32_t count) = 0;
    virtual int32_t Add(const AssetId* ids, int32_t count) = 0;
    // The kind part: its version byte, the common part, the kind's own data.
    virtual bool WriteKind(QZValueWriter& writer) const { return WriteBase(writer); }
    // 0, or a code of set_format.h.
    virtual int32_t ReadKind(QZValueReader& reader) { return ReadBase(reader); }

    // The common part; reading also clears last added.
    bool WriteBase(QZValueWriter& writer) const;
    int32_t ReadBase(QZValueReader& reader);

    // The whole payload; on success the stamps' and entries' changed flags are cleared. True
    // when the writer holds no error.
    bool Write(QZValueWriter& writer);
    // A set read from a payload for the owner (which may be null), with 0 in *result; or null
    // with the code: kSetBadVersion for a format byte other than 3, kSetUnreadable for a type
    // byte other than 1 to 4, else the code of the kind part, the stamps or the entries.
    static QZRefPtr<PhotoSet> ReadFile(SetOwner* owner, QZValueReader& reader, int32_t* result);
    // The same from a file: kSetFileMissing when there is none, the container's codes
    // (kSetUnreadable, kSetBadVersion, kSetCorrupt) when it cannot be opened.
    static QZRefPtr<PhotoSet> LoadFile(SetOwner* owner, const QZString& path, int32_t* result);
    static QZRefPtr<PhotoSet> LoadFileByPath(SetOwner* owner, const QZUuid& id, int32_t* result);
    // "set-" and the id as 32 upper-case hexadecimal digits, in the owner's set folder; empty
    // without an owner.
    static QZString MakeFilePath(const SetOwner* owner, const QZUuid& id);
    QZString GetFilePath() const { return MakeFilePath(m_owner, m_id); }
    // Writes the file when the set is dirty or its stamps or entries changed; true when nothing
    // had to be written or the write succeeded. A failure leaves the old file and the set dirty;
    // a set without an owner (closed) has nowhere to write and fails.
    bool SaveFile();

    // The set of a type number for the owner, empty; null for another number.
    static QZRefPtr<PhotoSet> Create(SetOwner* owner, int32_t type);

    // last change = now; sets.db must be written.
    void MarkChanged();
    // Stores the id when it differs from last added (sets.db must be written then).
    void SetLastAdded(const AssetId& id);
    // new count += n for n not 0 (sets.db must be written then).
    void AddNewCount(uint32_t n);
    void SetMemberList(::SetMemberList* list) { m_memberList = list; }
    void SetStoreReference(QZMTRefClass* ref) { m_storeRef = ref; }

    int32_t GetType() const { return m_type; }
    SetOwner* GetOwner() const { return m_owner; }
    const QZUuid& GetId() const { return m_id; }
    void SetId(const QZUuid& id) { m_id = id; }
    const QZStringA& GetName() const { return m_name; }
    void SetNameText(const QZStringA& name) { m_name = name; }
    QZDateTime GetDate() const { return m_date; }
    QZDateTime GetCreated() const { return m_created; }
    QZDateTime GetModified() const { return m_modified; }
    void SetDates(QZDateTime date, QZDateTime created, QZDateTime modified) {
        m_date = date;
        m_created = created;
        m_modified = modified;
    }
    int32_t GetSetting() const { return m_setting; }
    void SetSetting(int32_t setting) { m_setting = setting; }
    QZDateTime GetLastChange() const { return m_lastChange; }
    const AssetId& GetLastAdded() const { return m_lastAdded; }
    uint32_t GetNewCount() const { return m_newCount; }
    // The three values sets.db keeps for the set, as loaded from it: nothing is marked changed.
    void RestoreSummary(QZDateTime lastChange, const AssetId& lastAdded, uint32_t newCount) {
        m_lastChange = lastChange;
        m_lastAdded = lastAdded;
        m_newCount = newCount;
    }
    SetMemberStamps* GetStamps() const { return m_stamps.Get(); }
    SetEntryTable* GetEntries() const { return m_entries.Get(); }
    ::SetMemberList* GetMemberList() const { return m_memberList.Get(); }
    QZMTRefClass* GetStoreReference() const { return m_storeRef.Get(); }
    bool IsDirty() const { return m_dirty; }
    void SetDirty(bool dirty) { m_dirty = dirty; }

protected:
    // Empty fields, empty stamps and entries, the kind's default setting.
    PhotoSet(SetOwner* owner, int32_t type);

    // A change of members: dirty, modified = now, MarkChanged.
    void MarkMembersChanged();
    // The kind part's version byte: kSetTooOld for 0 (or missing), kSetBadVersion above highest.
    static int32_t ReadKindVersion(QZValueReader& reader, uint8_t highest, uint8_t* version);

private:
    SetOwner* m_owner;
    int32_t m_type;
    QZUuid m_id;
    QZStringA m_name;
    QZDateTime m_date;
    QZDateTime m_created;
    QZDateTime m_modified;
    int32_t m_setting;
    QZDateTime m_lastChange;
    AssetId m_lastAdded{};
    uint32_t m_newCount = 0;
    QZRefPtr<QZMTRefClass> m_storeRef;
    QZRefPtr<SetMemberStamps> m_stamps;
    QZRefPtr<SetEntryTable> m_entries;
    bool m_dirty = false;
    QZRefPtr<::SetMemberList> m_memberList;
};

// Reads a count of records of at least recordBytes each: false (and the reader's error left as
// it is) when the count is negative as a signed number or the bytes behind it cannot hold it.
bool ReadSetCount(QZValueReader& reader, int32_t recordBytes, uint32_t* count);
// A count and that many ids into the set (a repeated id is kept once); kSetUnreadable for a bad
// count or ids cut short.
int32_t ReadSetIds(QZValueReader& reader, AssetIdSet& ids);
bool WriteSetIds(QZValueWriter& writer, const AssetIdSet& ids);

/*
 * Converts set entries and their items to and from typed-value dictionaries, and keeps the entries
 * in a table indexed two ways: by entry id and by target asset. Reading a table pulls each entry
 * as a length-prefixed dictionary body and skips any entry that fails to convert. Every entry goes
 * in through Put, which keeps the target index consistent when an entry is replaced. Merge copies
 * newer incoming entries under one shared stamp. Retarget moves entries whose target left the
 * members onto a nearby member. Both mark the table changed through Touch, so the set file is
 * rewritten.
 */
#include "library/sets/set_entries.h"

#include <cstring>

#include "library/sets/set_date_search.h"

namespace {

// Dictionary keys of an entry.
enum : uint32_t {
    kEntryFormatKey = 1,
    kEntryIdKey = 2,
    kEntryFlagsKey = 3,
    kEntryStampKey = 4,
    kEntryDateKey = 5,
    kEntryTargetKey = 6,
    kEntryValueKey = 7,
    kEntryTextKey = 8,
    kEntryItemsKey = 9,
};
// Dictionary keys of an item.
enum : uint32_t {
    kItemKindKey = 1,
    kItemTextKey = 2,
    kItemNumber3Key = 3,
    kItemNumber4Key = 4,
    kItemNumber5Key = 5,
    kItemNumber6Key = 6,
    kItemFactorKey = 7,
};

// A value of the wrong type counts as missing: these give 0 (or the fallback) then.
template <class T>
T Payload(const QZDictionary* d, uint32_t key, int32_t type, T fallback = T()) {
    const QZValue* v = QZDictionary::Lookup(d, key);
    // The payload must hold at least sizeof(T) bytes before memcpy reads it, and a longer payload
    // is read from its start; memcpy copes with any alignment of the payload bytes.
    if (!v || v->GetType() != type || v->GetPayloadSize() < int32_t(sizeof(T))) return fallback;
    T out;
    std::memcpy(&out, v->GetPayload(), sizeof(T));
    return out;
}

// A string of another sub-kind is converted from its wide text, so callers always get UTF-8; a
// missing key or a non-string value gives an empty string.
QZStringA Utf8Of(const QZDictionary* d, uint32_t key) {
    const QZValue* v = QZDictionary::Lookup(d, key);
    if (!v || v->GetType() != QZType::kString) return QZStringA();
    auto* s = static_cast<const QZStringValue*>(v);
    if (s->GetSubKind() == QZStringValue::kUtf8) return s->GetUtf8();
    return QZStringA::FromWide(s->GetText());
}

// Stores a new value under the key; false when memory runs out.
bool Put(QZDictionary* d, uint32_t key, QZValue* v) {
    // A null v, from an allocation that failed, gives false without SetValue being called.
    QZRefPtr<QZValue> hold(v);
    return v && d->SetValue(key, v);
}

}  // namespace

// ---- SetEntryItem ----

QZRefPtr<SetEntryItem> SetEntryItem::FromDictionary(const QZDictionary* dict) {
    // Key 1 is checked apart from Payload because Payload gives 0 for a missing or mistyped kind,
    // and 0 is a valid kind.
    const QZValue* kindValue = QZDictionary::Lookup(dict, kItemKindKey);
    if (!kindValue || kindValue->GetType() != QZType::kUInt8) return nullptr;
    uint32_t kind = Payload<uint8_t>(dict, kItemKindKey, QZType::kUInt8);
    if (kind > 2) return nullptr;  // 255 among them
    QZRefPtr<SetEntryItem> item = new SetEntryItem();
    item->kind = kind;
    // Only the kind's own keys are read: a kind-1 dictionary that has key 3 still gets number3 =
    // 0. Absent numbers stay 0, matching ToDictionary, which leaves out number3 and number5 when
    // they are 0.
    if (kind == 0) {
        item->text = Utf8Of(dict, kItemTextKey);
        item->number3 = Payload<uint16_t>(dict, kItemNumber3Key, QZType::kUInt16);
    }
    if (kind == 1) item->number4 = Payload<uint16_t>(dict, kItemNumber4Key, QZType::kUInt16);
    if (kind <= 1) item->number5 = Payload<uint16_t>(dict, kItemNumber5Key, QZType::kUInt16);
    if (kind == 2) item->number6 = Payload<uint16_t>(dict, kItemNumber6Key, QZType::kUInt16);
    // Read for every kind; a missing or non-float key 7 gives 1.0, the value ToDictionary leaves
    // out.
    item->factor = Payload<float>(dict, kItemFactorKey, QZType::kFloat, 1.0f);
    return item;
}

QZRefPtr<QZDictionary> SetEntryItem::ToDictionary() const {
    QZRefPtr<QZDictionary> d = new QZDictionary();
    // After the first failure the short-circuit skips each later Put, so its value is not even
    // allocated; any failure makes the result null, never a partial dictionary.
    bool ok = Put(d, kItemKindKey, QZValue::NewUInt8(uint8_t(kind)));
    switch (kind) {
    case 0:
        ok = ok && Put(d, kItemTextKey, new QZStringValue(text));
        // number3 and number5 are written only when not 0, while number4 and number6 are written
        // even when 0; reading gives 0 for either form.
        if (number3) ok = ok && Put(d, kItemNumber3Key, QZValue::NewUInt16(number3));
        if (number5) ok = ok && Put(d, kItemNumber5Key, QZValue::NewUInt16(number5));
        break;
    case 1:
        ok = ok && Put(d, kItemNumber4Key, QZValue::NewUInt16(number4));
        if (number5) ok = ok && Put(d, kItemNumber5Key, QZValue::NewUInt16(number5));
        break;
    case 2: ok = ok && Put(d, kItemNumber6Key, QZValue::NewUInt16(number6)); break;
    // A kind above 2, such as kRefusedKind, gets only keys 1 and 7, and FromDictionary refuses the
    // result.
    default: break;
    }
    // A NaN is not 1.0 and is written.
    if (!(factor == 1.0f)) ok = ok && Put(d, kItemFactorKey, QZValue::NewFloat(factor));
    return ok ? d : nullptr;
}

// ---- SetEntry ----

QZRefPtr<SetEntry> SetEntry::FromDictionary(QZValueReader& reader, int32_t* result) {
    *result = kSetUnreadable;
    // Every early return below leaves the kSetUnreadable set above. A length above INT32_MAX could
    // not be passed on as int32_t.
    uint32_t length = reader.ReadVarInt();
    if (reader.HasError() || length > uint32_t(INT32_MAX)) return nullptr;
    // Taken whole first, so a body that does not parse still leaves the reader past it.
    const uint8_t* body = reader.TakeBytes(int32_t(length));
    // A zero-length body holds no dictionary and is refused, and so is a body whose bytes could
    // not be taken.
    if (!body || length == 0) return nullptr;
    QZRefPtr<QZDictionary> dict = QZParseValue(body, int32_t(length));
    if (!dict) return nullptr;
    return FromDictionary(dict, result);
}

QZRefPtr<SetEntry> SetEntry::FromDictionary(const QZDictionary* dict, int32_t* result) {
    // The format must be present as a uint8 and equal 4. Unlike the table's format byte, an older
    // and a newer format both give kSetBadVersion.
    const QZValue* format = QZDictionary::Lookup(dict, kEntryFormatKey);
    if (!format || format->GetType() != QZType::kUInt8 || Payload<uint8_t>(dict, kEntryFormatKey, QZType::kUInt8) != kFormat) {
        *result = kSetBadVersion;
        return nullptr;
    }
    QZRefPtr<SetEntry> e = new SetEntry();
    // Id, flags and stamp are read for every entry, deleted ones included, since merges compare
    // stamps by id; a missing flags or stamp key gives 0.
    e->id = QZValue::GetUuid(QZDictionary::Lookup(dict, kEntryIdKey));
    e->flags = Payload<uint8_t>(dict, kEntryFlagsKey, QZType::kUInt8);
    e->stamp = Payload<uint32_t>(dict, kEntryStampKey, QZType::kUInt32);
    // A deleted entry keeps date, target, value, text and items at their defaults even when the
    // dictionary carries them.
    if (!e->IsDeleted()) {
        e->date = QZValue::GetDateTime(QZDictionary::Lookup(dict, kEntryDateKey));
        // target is set only when AsBlobOfSize yields a blob for key 6 with AssetId::kSize;
        // otherwise it keeps its zero default.
        if (const QZBlob* b = QZValue::AsBlobOfSize(QZDictionary::Lookup(dict, kEntryTargetKey), int32_t(AssetId::kSize)))
            e->target = AssetId::FromBytes(b->GetData());
        e->value = Payload<uint16_t>(dict, kEntryValueKey, QZType::kUInt16);
        e->text = Utf8Of(dict, kEntryTextKey);
        const QZValue* items = QZDictionary::Lookup(dict, kEntryItemsKey);
        // Items are read only from a typed array that declares dictionary elements; any other
        // value under key 9 leaves the list empty, and elements that are not dictionaries are
        // skipped one by one.
        if (items && items->GetType() == QZType::kTypedArray) {
            auto* array = static_cast<const QZValueArray*>(items);
            if (array->GetElementType() == QZType::kDictionary) {
                for (int32_t i = 0; i < array->Count(); ++i) {
                    const QZValue* v = array->GetAt(i);
                    if (v->GetType() != QZType::kDictionary) continue;
                    // A refused item is left out; the entry is still read.
                    QZRefPtr<SetEntryItem> item = SetEntryItem::FromDictionary(static_cast<const QZDictionary*>(v));
                    // Only a failed Add of a converted item fails the whole entry; a null item
                    // from SetEntryItem::FromDictionary is dropped.
                    if (item && !e->items.Add(item)) {
                        *result = kSetUnreadable;
                        return nullptr;
                    }
                }
            }
        }
    }
    *result = 0;
    return e;
}

QZRefPtr<QZDictionary> SetEntry::MakeDictionary() const {
    QZRefPtr<QZDictionary> d = new QZDictionary();
    // Format, id, flags and stamp are all that a deleted entry writes, which mirrors what
    // FromDictionary reads for one.
    bool ok = Put(d, kEntryFormatKey, QZValue::NewUInt8(kFormat)) && Put(d, kEntryIdKey, QZValue::NewUuid(id)) &&
              Put(d, kEntryFlagsKey, QZValue::NewUInt8(flags)) && Put(d, kEntryStampKey, QZValue::NewUInt32(stamp));
    if (ok && !IsDeleted()) {
        // The blob and the item array go in through SetValue directly rather than Put, so each is
        // held by its own reference until the method returns.
        auto* blob = new QZBlob();
        QZRefPtr<QZValue> holdBlob(blob);
        // The target is always written, even when all zero, while value and text are written only
        // when not 0 or empty; reading fills the missing ones with 0 and an empty string.
        ok = blob->SetBytes(target.Bytes(), int32_t(AssetId::kSize));
        ok = ok && Put(d, kEntryDateKey, QZValue::NewDateTime(date)) && d->SetValue(kEntryTargetKey, blob);
        if (value) ok = ok && Put(d, kEntryValueKey, QZValue::NewUInt16(value));
        if (!text.IsEmpty()) ok = ok && Put(d, kEntryTextKey, new QZStringValue(text));
        // The items array is always added, empty for an entry without items; the loop stops at the
        // first item that cannot be converted or added.
        auto* array = new QZValueArray(QZType::kDictionary, items.Count());
        QZRefPtr<QZValue> holdArray(array);
        for (int32_t i = 0; ok && i < items.Count(); ++i) {
            QZRefPtr<QZDictionary> item = items[i]->ToDictionary();
            ok = item && array->Add(item);
        }
        ok = ok && d->SetValue(kEntryItemsKey, array);
    }
    return ok ? d : nullptr;
}

bool SetEntry::ToDictionary(QZValueWriter& writer) const {
    QZRefPtr<QZDictionary> d = MakeDictionary();
    // True only when the dictionary was built and written and the writer holds no error.
    return d && writer.WriteDictionary(d) && writer.GetError() == 0;
}

QZRefPtr<SetEntry> SetEntry::Clone() const {
    QZRefPtr<SetEntry> c = new SetEntry();
    c->id = id;
    c->flags = flags;
    c->stamp = stamp;
    c->date = date;
    c->target = target;
    c->text = text;
    c->value = value;
    for (int32_t i = 0; i < items.Count(); ++i) {
        // Each item is copied into a new SetEntryItem, so changing the clone's items leaves the
        // source's untouched; a failed Add abandons the partial clone.
        QZRefPtr<SetEntryItem> item = new SetEntryItem(*items[i]);
        if (!c->items.Add(item)) return nullptr;
    }
    return c;
}

// ---- SetEntryTable ----

void SetEntryTable::Close() {
    m_targets.Clear();
    m_entries.Clear();
}

QZRefPtr<SetEntryTable> SetEntryTable::Read(QZValueReader& reader, int32_t* result) {
    // A missing format byte counts as below 6 and gives kSetTooOld.
    uint8_t format = reader.ReadUInt8();
    if (format != kFormat) {
        *result = format < kFormat ? kSetTooOld : kSetBadVersion;
        return nullptr;
    }
    QZRefPtr<SetEntryTable> table = new SetEntryTable();
    table->m_time = ReadSetTime(reader);
    uint32_t count = reader.ReadUInt32();
    // The count is checked against kSetMinEntryRecordBytes per entry in the bytes left before any
    // entry is read, so a huge count fails at once.
    if (reader.HasError() || !SetCountFits(count, kSetMinEntryRecordBytes, reader)) {
        *result = kSetUnreadable;
        return nullptr;
    }
    // The loop ends early once the reader errs, and the check after it turns that into
    // kSetUnreadable.
    for (uint32_t i = 0; i < count && !reader.HasError(); ++i) {
        int32_t entryResult = 0;
        // An entry that fails to convert, for example one with a wrong format, is skipped and the
        // table read goes on, because its bytes were already taken; only a failed Put fails the
        // whole read.
        QZRefPtr<SetEntry> e = SetEntry::FromDictionary(reader, &entryResult);
        if (e && !table->Put(e)) {
            *result = kSetUnreadable;
            return nullptr;
        }
    }
    if (reader.HasError()) {
        *result = kSetUnreadable;
        return nullptr;
    }
    // Put never sets the flag; clearing it states that the table as read matches the file.
    table->m_changed = false;
    *result = 0;
    return table;
}

bool SetEntryTable::Write(QZValueWriter& writer) const {
    writer.WriteUInt8(kFormat);
    WriteSetTime(writer, m_time);
    // The count is written before the entries. An entry that fails to write leaves fewer records
    // than this count, so the output of a false result must not be kept.
    writer.WriteUInt32(m_entries.Count());
    bool ok = true;
    // ToDictionary is called before && ok, so the remaining entries are still written after one
    // fails.
    m_entries.ForEach([&](const SetEntryMap::Node* n) { ok = n->value->ToDictionary(writer) && ok; });
    return ok && writer.GetError() == 0;
}

void SetEntryTable::DropTarget(const SetEntry* entry) {
    // Only the entry's own mapping: another live entry may have taken the same target since.
    if (!entry->IsDeleted() && m_targets.Lookup(entry->target).Get() == entry) m_targets.Remove(entry->target);
}

bool SetEntryTable::Put(SetEntry* entry) {
    // hold keeps the entry alive across both map updates, even when the caller holds no other
    // reference to it.
    QZRefPtr<SetEntry> hold(entry);
    QZRefPtr<SetEntry> old;
    // An entry with the same id is replaced and handed back in old, so its target mapping is
    // dropped before the new one is set.
    if (!m_entries.Set(entry->id, hold, true, &old)) return false;
    if (old) DropTarget(old);
    // A live entry takes over its target even from another entry. For example, A targets P, then B
    // is put with target P: FindByTarget(P) gives B, and replacing A later leaves B's mapping
    // alone, because DropTarget checks ownership.
    return entry->IsDeleted() || m_targets.Set(entry->target, hold);
}

void SetEntryTable::Touch() {
    // Every change that must reach the set file goes through here and stamps the table's time with
    // now.
    m_time = QZDateTime::GetUtcNow();
    m_changed = true;
}

uint32_t SetEntryTable::MakeMergeStamp() {
    // Milliseconds since 1970 divided by 2000: 1,700,000,000,000 ms gives stamp 850,000,000. A
    // clock less than two seconds past 1970 gives 0 or less, which is raised to 1, so a merged
    // entry never carries stamp 0.
    int64_t stamp = QZDateTime::GetUtcNow().ToUnixMilliseconds() / 2000;
    return stamp < 1 ? 1 : uint32_t(stamp);
}

int32_t SetEntryTable::Merge(const SetEntryMap& incoming, bool force) {
    if (incoming.Count() == 0) return 0;
    // One stamp for the whole merge, so every entry taken by it carries the same stamp.
    uint32_t stamp = MakeMergeStamp();
    int32_t taken = 0;
    incoming.ForEach([&](const SetEntryMap::Node* n) {
        const SetEntry* r = n->value.Get();
        const SetEntry* held = Find(r->id);
        // Stamps are compared as signed 32-bit numbers, and an equal stamp keeps the held entry:
        // held 500 with incoming 600 is taken, incoming 500 is not. With force the comparison is
        // skipped.
        if (held && !force && int32_t(held->stamp) >= int32_t(r->stamp)) return;
        // The merge takes a copy, so the entry in the incoming map keeps its own stamp; a failed
        // clone drops that one entry without failing the merge.
        QZRefPtr<SetEntry> copy = r->Clone();
        if (!copy) return;
        copy->stamp = stamp;
        if (Put(copy)) ++taken;
    });
    // The table is touched once, and only when something was taken, so a merge that takes nothing
    // leaves m_changed and the time as they were.
    if (taken) Touch();
    return taken;
}

void SetEntryTable::Retarget(const SetMemberList& members) {
    int32_t count = members.GetCount();
    auto dateAt = [&](int32_t i) { return members.GetDateAt(i); };
    m_entries.ForEach([&](const SetEntryMap::Node* n) {
        SetEntry* e = n->value.Get();
        // Deleted entries have no target, and an entry whose target is still a member stays where
        // it is.
        if (e->IsDeleted() || members.HasMember(e->target)) return;
        // The members are ordered by date. A negative result is the complement of the insertion
        // point, which is the first member dated after the entry.
        int32_t at = SearchByDate(0, count, e->date, dateAt);
        if (at < 0) at = ~at;
        // No member dated at or after the entry: it stays with its old target.
        if (at >= count) return;
        // The window is exclusive: for an entry at 10:00:00, a member at 10:09:59 qualifies and
        // one at 10:10:00 does not.
        if (int64_t(members.GetDateAt(at).GetTicks() - e->date.GetTicks()) >= kSetRetargetWindowTicks) return;
        AssetId photo = members.GetIdAt(at);
        // A member that is already some entry's target is left alone, so no member gains a second
        // entry here.
        if (m_targets.Find(photo)) return;
        // The old mapping is dropped first, and only if the entry still owns it; then the entry
        // takes the new photo, is mapped to it, and the table is marked changed.
        DropTarget(e);
        e->target = photo;
        m_targets.Set(photo, QZRefPtr<SetEntry>(e));
        Touch();
    });
}

// The stored form that paired phones and known servers share: a dictionary holding a format
// number and a typed array of one dictionary per record; and the id-indexed record list both
// keep in memory.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/uuid.h"
#include "foundation/value.h"

// The record array of `dict` when its format word is exactly `version` and the array holds
// dictionaries; null otherwise (a missing, mistyped or newer list is not read).
inline QZValueArray* FindStoredRecordList(const QZDictionary* dict, uint32_t formatKey, int32_t version,
                                          uint32_t recordsKey) {
    if (!dict) return nullptr;
    QZValue* format = dict->Lookup(formatKey);
    if (!format || format->GetType() != QZType::kInt32 || QZValue::GetInt32(format) != version) return nullptr;
    QZValue* list = dict->Lookup(recordsKey);
    if (!list || list->GetType() != QZType::kTypedArray) return nullptr;
    auto* array = static_cast<QZValueArray*>(list);
    return array->GetElementType() == QZType::kDictionary ? array : nullptr;
}

// Records in the order they were added, found by id. Not locked: the owning list's lock guards
// it. Record needs GetId(), a static FromDictionary and ToDictionary.
template <class Record>
class StoredRecordList {
public:
    using Array = QZArray<QZRefPtr<Record>>;

    const Array& GetRecords() const { return m_records; }
    int32_t Count() const { return m_records.Count(); }
    Record* Find(const QZUuid& id) const { return m_byId.Lookup(id); }

    // False (nothing added) when memory runs out.
    bool Append(Record* record) {
        if (!m_records.Add(QZRefPtr<Record>(record))) return false;
        if (!m_byId.Set(record->GetId(), record)) {
            m_records.Remove(record);
            return false;
        }
        return true;
    }
    // True when a record of that id was there and is gone.
    bool Remove(const QZUuid& id) {
        Record* stored = nullptr;
        if (!m_byId.Remove(id, &stored)) return false;
        m_records.Remove(stored);
        return true;
    }
    // The records are moved to `dropped`, so the caller releases them after its lock.
    void Clear(Array* dropped) {
        m_byId.Clear();
        *dropped = m_records;
        m_records.RemoveAll();
    }

    // Appends the stored records that read; of two with the same id the first is kept.
    void Load(const QZValueArray* array) {
        for (int32_t i = 0; i < array->Count(); ++i) {
            QZValue* item = array->GetAt(i);
            if (!item || item->GetType() != QZType::kDictionary) continue;
            QZRefPtr<Record> record = Record::FromDictionary(static_cast<QZDictionary*>(item));
            if (record && !Find(record->GetId())) Append(record.Get());
        }
    }

private:
    Array m_records;
    QZHashMap<QZUuid, Record*> m_byId;  // m_records holds the references
};

// The stored form of `records`. A record whose ToDictionary gives null is left out when
// `skipUnstorable`, and fails the whole list otherwise.
template <class Record>
QZRefPtr<QZDictionary> NewStoredRecordList(const QZArray<QZRefPtr<Record>>& records, uint32_t formatKey,
                                           int32_t version, uint32_t recordsKey, bool skipUnstorable) {
    QZRefPtr<QZValueArray> list = new QZValueArray(QZType::kDictionary, records.Count());
    for (int32_t i = 0; i < records.Count(); ++i) {
        QZRefPtr<QZDictionary> record = records[i]->ToDictionary();
        if (!record) {
            if (skipUnstorable) continue;
            return nullptr;
        }
        if (!list->Add(record.Get())) return nullptr;
    }
    QZRefPtr<QZDictionary> dict = new QZDictionary();
    if (!dict->SetValue(formatKey, QZValue::NewInt32(version)) || !dict->SetValue(recordsKey, list.Get()))
        return nullptr;
    return dict;
}

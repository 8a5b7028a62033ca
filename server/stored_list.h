// The stored form that paired phones and known servers share: a dictionary holding a format
// number and a typed array of one dictionary per record.
#pragma once

#include <cstdint>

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

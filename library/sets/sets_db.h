// sets.db: the set store's index file in the Documents folder. It keeps the stamp up to which new
// assets were offered to the automatic sets and, for every set in list order, its id and the three
// values that change often; everything else of a set lives in its own set file, which loading
// sets.db reads for each entry.
//
// A data-file container (version 3 written) around this payload (little-endian):
//   0   1        version 5
//   1   4        stamp: seconds since 2000-01-01 00:00:00 UTC
//   5   4        entry count
//   9   44 each  set id (16), list date (8, stored form), latest asset id (16), new-asset count (4)
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/value_codec.h"
#include "library/sets/set_format.h"

class SetLibrary;
class SetStore;

constexpr char16_t kSetsDbName[] = u"sets.db";
constexpr uint8_t kSetsDbVersion = 5;
constexpr int32_t kSetsDbEntryBytes = 16 + 8 + 16 + 4;

// Results of loading (the set_format.h codes): 0 loaded; kSetFileMissing no file; kSetUnreadable
// unreadable, too short, an impossible count or a payload cut short; kSetBadVersion a container
// version not 1 to 3 or a payload version above 5; kSetTooOld a payload version below 5;
// kSetCorrupt a container header too short for its version or a payload that does not unpack.

// The Documents folder joined with "sets.db".
QZString GetSetsDbPath(const SetLibrary& library);
// A store for the library read from the file, or null with the code in *result.
QZRefPtr<SetStore> LoadSetsDb(SetLibrary* library, const QZString& path, int32_t* result);
// Reads a payload into the store: its list is replaced by the entries whose set files load (an
// entry whose file does not leaves the store dirty, so the next save drops it), then "My Photos"
// is made sure of. 0 or a code above.
int32_t ReadSetsPayload(SetStore& store, QZValueReader& reader);
// True when the writer holds no error.
bool WriteSetsPayload(const SetStore& store, QZValueWriter& writer);
// The whole file, replaced safely; false leaves the old one.
bool WriteSetsDb(const SetStore& store, const QZString& path);

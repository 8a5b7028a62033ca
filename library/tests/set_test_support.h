// What the set tests share: an owner that counts what the sets tell it, asset ids that compare
// equal only to themselves, and a byte builder for set files written by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/paths.h"
#include "foundation/uuid.h"
#include "library/asset_id.h"
#include "library/sets/set_file.h"

class FakeSetOwner : public SetOwner {
public:
    void MarkSetsChanged() override { ++changes; }
    QZUuid GetOwnDeviceId() const override { return ownId; }
    QZString GetSetFolder() const override { return folder; }

    int changes = 0;
    QZUuid ownId = QZUuid::NewRandom();
    QZString folder;
};

// An id with a file size, so that it equals itself and ids with the same time and size.
inline AssetId TestAssetId(uint32_t n) { return AssetId::FromWords(1400000000 + n, 0, 0x800000 | n, 0); }

inline QZUuid TestUuid(uint8_t n) {
    uint8_t b[16] = {n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, n};
    return QZUuid::FromBytes(b);
}

inline QZDateTime TestTime(int hour, int minute, int second) {
    return QZDateTime::FromParts(2020, 5, 17, hour, minute, second, QZDateTime::kUtc);
}

// Little-endian bytes of a payload built by hand.
struct SetBytes {
    std::vector<uint8_t> b;

    SetBytes& U8(uint32_t v) { b.push_back(uint8_t(v)); return *this; }
    SetBytes& U16(uint32_t v) { return U8(v).U8(v >> 8); }
    SetBytes& U32(uint32_t v) { return U16(v).U16(v >> 16); }
    SetBytes& U64(uint64_t v) { return U32(uint32_t(v)).U32(uint32_t(v >> 32)); }
    SetBytes& Id(const AssetId& id) { b.insert(b.end(), id.Bytes(), id.Bytes() + 16); return *this; }
    SetBytes& Uuid(const QZUuid& id) { b.insert(b.end(), id.Bytes(), id.Bytes() + 16); return *this; }
    SetBytes& Time(QZDateTime t) { return U64(t.ToBinary()); }
    // A short string: one length byte and the bytes.
    SetBytes& Str(const std::string& s) {
        U8(uint32_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    SetBytes& Raw(const std::vector<uint8_t>& more) { b.insert(b.end(), more.begin(), more.end()); return *this; }
    // The common part of a given version (the setting byte from version 4).
    SetBytes& Common(uint32_t version, const QZUuid& id, const std::string& name, int setting = -1) {
        U8(version).Uuid(id).Str(name).Time(TestTime(8, 0, 0)).Time(TestTime(9, 0, 0)).Time(TestTime(10, 0, 0));
        if (version >= 4) U8(uint32_t(setting));
        return *this;
    }
    // Empty member stamps and entries parts.
    SetBytes& EmptyTail() { return U32(4).U64(0).U32(0).U8(6).U64(0).U32(0); }
    int32_t Size() const { return int32_t(b.size()); }
    const uint8_t* Data() const { return b.data(); }
};

// A row of a table of payloads and the code reading them gives.
struct SetBytesCase {
    const char* what;
    SetBytes bytes;
    int32_t result;
};

// A set read back from a payload built by hand; its code in *result.
inline QZRefPtr<PhotoSet> ReadSetBytes(SetOwner* owner, const SetBytes& bytes, int32_t* result) {
    QZValueReader reader(bytes.Data(), bytes.Size());
    return QZRefPtr<PhotoSet>(PhotoSet::ReadFile(owner, reader, result));
}

// The payload a set writes.
inline SetBytes WriteSetBytes(PhotoSet* set) {
    QZValueWriter writer;
    SetBytes out;
    if (set->Write(writer)) out.b.assign(writer.GetData(), writer.GetData() + writer.GetSize());
    return out;
}

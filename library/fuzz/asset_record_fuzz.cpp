// Reads arbitrary bytes as a list reply (a count, then asset records) and as one assets.db entry;
// every record that reads without an error must write back to bytes that read the same way.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "library/assets/asset.h"

namespace {

class FuzzAsset : public Asset {
public:
    FuzzAsset() : Asset(nullptr) {}
    QZRefPtr<QZStream> OpenStream(int64_t*) override { return nullptr; }
    void WriteExtra(QZValueWriter* writer) override { writer->WriteString(QZStringA()); }
    bool ReadExtra(QZValueReader* reader) override {
        reader->ReadString();
        return !reader->HasError();
    }
};

// At most this many records from one input.
constexpr uint32_t kMaxRecords = 64;

bool SameBytes(const QZValueWriter& a, const QZValueWriter& b) {
    return a.GetSize() == b.GetSize() && (a.GetSize() == 0 || std::memcmp(a.GetData(), b.GetData(), size_t(a.GetSize())) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) return 0;
    QZValueReader reader(data, int32_t(size));
    uint32_t count = reader.ReadUInt32();
    for (uint32_t i = 0; i < count && i < kMaxRecords && !reader.HasError(); ++i) {
        QZRefPtr<FuzzAsset> asset(new FuzzAsset());
        int32_t before = reader.GetPosition();
        if (!asset->ReadRecord(&reader)) break;
        if (reader.HasError() || reader.GetPosition() <= before) break;

        // Once normalised by a read, a record keeps its form.
        QZValueWriter first;
        asset->WriteRecord(&first, false);
        QZRefPtr<FuzzAsset> again(new FuzzAsset());
        QZValueReader back(first.GetData(), first.GetSize());
        if (!again->ReadRecord(&back) || back.HasError() || back.GetRemaining() != 0) __builtin_trap();
        QZValueWriter second;
        again->WriteRecord(&second, false);
        QZRefPtr<FuzzAsset> third(new FuzzAsset());
        QZValueReader back2(second.GetData(), second.GetSize());
        third->ReadRecord(&back2);
        QZValueWriter last;
        third->WriteRecord(&last, false);
        if (!SameBytes(second, last)) __builtin_trap();
        QZValueWriter nameOnly;
        asset->WriteRecord(&nameOnly, true);
    }

    QZValueReader entry(data, int32_t(size));
    QZRefPtr<FuzzAsset> listed(new FuzzAsset());
    if (listed->ReadRecord(&entry)) {
        entry.ReadUInt32();
        listed->ReadExtra(&entry);
    }
    return 0;
}

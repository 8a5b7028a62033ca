// Writes the seed corpus of the own-block fuzz target: segment 4 data of a few blocks built the
// way the import tests build them. Usage: own_block_seeds <folder>.
#include <cstdio>
#include <string>

#include "library/tests/own_block_builder.h"
#include "library/tests/set_test_support.h"

namespace {

// Writes the whole buffer to folder/name in binary mode. The file is always closed once it is
// open, and true comes back only if every byte was written and the close succeeded.
bool WriteSeed(const std::string& folder, const char* name, const std::string& bytes) {
    std::FILE* f = std::fopen((folder + "/" + name).c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: own_block_seeds <folder>\n");
        return 2;
    }
    using namespace ownblock;
    std::string folder = argv[1];
    Block empty;
    empty.batchId = TestUuid(1);
    // Copies the empty block, so both seeds share batch id TestUuid(1).
    Block full = empty;
    // One stamp per sign: asset 1 gets 5 and asset 2 gets -3.
    full.stamps = {{TestAssetId(1), 5}, {TestAssetId(2), -3}};
    QZRefPtr<SetEntry> entry(new SetEntry());
    entry->id = TestUuid(2);
    entry->target = TestAssetId(1);
    entry->text = QZStringA("note");
    full.entries.push_back(entry);
    Photo photo;
    photo.id = TestAssetId(1);
    photo.width = 800;
    photo.height = 600;
    photo.record = PhotoRecord(photo.id, "IMG_1.JPG");
    photo.jpeg = std::string("\xFF\xD8\xFF\xD9", 4);
    // The same photo goes in twice.
    full.photos = {photo, photo};
    // The writes stop at the first one that fails, and main then returns 1.
    bool ok = WriteSeed(folder, "empty_batch", Packed(empty.Unpacked())) &&
              WriteSeed(folder, "stamps_entry_photos", Packed(full.Unpacked())) &&
              WriteSeed(folder, "version_3", Packed([&] { Block b = empty; b.version = 3; return b.Unpacked(); }()));
    return ok ? 0 : 1;
}

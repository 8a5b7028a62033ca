/*
 * Implements the helpers of store_files.h with standard streams and stat.
 * KelvoOverwriteThumbOnDisk scrambles both strings with the key derived for the id, so it can find
 * the stored form of the old bytes in thumbs.dbd and write the new form in their place.
 * KelvoMakePayload and KelvoCheckPayload share one generator. The check rebuilds the expected
 * payload from the header it reads and compares every byte.
 */
#include "library/tests/store_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "library/store/thumb_store.h"

QZString KelvoW(const std::string& utf8) {
    QZString s;
    s.AssignUtf8(utf8.data(), int32_t(utf8.size()));
    return s;
}

std::vector<uint8_t> KelvoBytes(const QZByteBuffer& buffer) {
    return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

std::vector<uint8_t> KelvoReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file leaves the stream failed, so the vector is empty.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void KelvoWriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool KelvoExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int64_t KelvoSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

bool KelvoOverwriteThumbOnDisk(const std::string& dyn, uint32_t id, const std::string& was, const std::string& now) {
    // The new bytes overwrite the old ones in place, so a different length would shift or leave
    // part of the record.
    if (was.size() != now.size()) return false;
    uint8_t key[16];
    DeriveThumbKey(id, key);
    QZByteBuffer old, fresh;
    // Both strings are scrambled with the same derived key, so the old string's scrambled form is
    // the byte run to search for.
    if (!QZScrambledCopy(was.data(), int32_t(was.size()), key, &old) ||
        !QZScrambledCopy(now.data(), int32_t(now.size()), key, &fresh))
        return false;
    const std::string path = dyn + "/thumbs.dbd";
    std::vector<uint8_t> file = KelvoReadBytes(path);
    // Only the first match in the file is replaced.
    auto at = std::search(file.begin(), file.end(), old.GetData(), old.GetData() + old.GetSize());
    if (at == file.end()) return false;
    // Opened for reading and writing, so the file keeps its content and only the found range
    // changes.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff(at - file.begin()));
    out.write(reinterpret_cast<const char*>(fresh.GetData()), std::streamsize(fresh.GetSize()));
    return out.good();
}

namespace {

void PutWord(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t GetWord(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> KelvoMakePayload(uint32_t key, uint32_t version, uint32_t size) {
    // A size below 12 is raised to 12 so the header fits; KelvoMakePayload(k, v, 5) gives 12
    // header bytes and no stream bytes.
    std::vector<uint8_t> out(size < 12 ? 12 : size);
    PutWord(out.data(), key);
    PutWord(out.data() + 4, version);
    PutWord(out.data() + 8, uint32_t(out.size()));
    // The seed mixes key, version and length, so changing any one changes every stream byte.
    uint32_t x = key * 2654435761u ^ version * 40503u ^ uint32_t(out.size());
    for (size_t i = 12; i < out.size(); ++i) {
        // One xorshift step per byte; the low byte of the state is kept.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = uint8_t(x);
    }
    return out;
}

bool KelvoCheckPayload(uint32_t key, const uint8_t* bytes, size_t size) {
    // The length check against the header's size field rejects a payload that was cut short before
    // the full compare.
    if (size < 12 || GetWord(bytes) != key || GetWord(bytes + 8) != size) return false;
    // The version comes from the bytes themselves, which is why any version passes.
    std::vector<uint8_t> want = KelvoMakePayload(key, GetWord(bytes + 4), uint32_t(size));
    return std::memcmp(want.data(), bytes, size) == 0;
}

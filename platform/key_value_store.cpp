/*
 * Keeps every record in one binary file: a four-byte tag, a record count, then for each record a
 * kind byte and a length-prefixed key, and for values also a name, a 32-bit type and
 * length-prefixed data, all integers little-endian. Every read goes through Load, which parses the
 * whole file into a vector of Record. Every change goes through Modify, which takes the lock file,
 * loads, lets a lambda edit the vector and saves only when the lambda reports a change. Keys are
 * records of their own, so a key's existence is found by scanning for a key record with that path.
 */
#include "platform/key_value_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/file_io.h"
#include "platform/retry.h"

namespace {

constexpr char kMagic[4] = {'K', 'V', 'S', '1'};
constexpr uint8_t kKindKey = 1;
constexpr uint8_t kKindValue = 2;
// The smallest record a file can hold: its kind and an empty key's length.
constexpr size_t kMinRecordBytes = 1 + 4;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Only ASCII A to Z are folded, so every other byte, UTF-8 letters included, must match exactly;
// "Run" and "RUN" match, a different length never does.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

// Every proper prefix of the path that ends before a '\', then the path itself.
std::vector<std::string> KeyAndParents(const std::string& path) {
    // For "A\B\C" this yields "A", "A\B" and "A\B\C", parents before the key, so CreateKey adds
    // any missing parent ahead of its child.
    std::vector<std::string> out;
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == '\\') out.push_back(path.substr(0, i));
    out.push_back(path);
    return out;
}

// Makes each missing ancestor first by recursing on the part before the last '/'; an existing path
// counts only when it is a folder, and EEXIST covers the folder appearing between the stat and the
// mkdir.
bool MakeFolders(const std::string& folder) {
    if (folder.empty()) return true;
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash)))
        return false;
    return mkdir(folder.c_str(), kFolderMode) == 0 || errno == EEXIST;
}

std::string FolderOf(const std::string& file) {
    size_t slash = file.find_last_of('/');
    // A name with no '/' lies in the current folder; "/x" gives "/" rather than an empty string,
    // and "a/b" gives "a".
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash ? slash : 1);
}

// The low byte goes first: 0x01020304 is written as 04 03 02 01.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutBytes(std::vector<uint8_t>& out, const void* p, size_t n) {
    PutU32(out, uint32_t(n));
    auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

// Reads stay inside [pos, end) of the loaded bytes.
class Reader {
public:
    Reader(const std::vector<uint8_t>& bytes, size_t start) : m_bytes(bytes), m_pos(start) {}
    bool U8(uint8_t& v) {
        if (Left() < 1) return false;
        v = m_bytes[m_pos++];
        return true;
    }
    bool U32(uint32_t& v) {
        if (Left() < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(m_bytes[m_pos + i]) << (8 * i);
        m_pos += 4;
        return true;
    }
    // A length above the cap or above the bytes left is refused before anything is copied, so a
    // damaged length never reads past the buffer.
    bool Text(std::string& out, uint32_t cap) {
        uint32_t n;
        if (!U32(n) || n > cap || n > Left()) return false;
        out.assign(reinterpret_cast<const char*>(m_bytes.data() + m_pos), n);
        m_pos += n;
        return true;
    }
    bool Bytes(std::vector<uint8_t>& out, uint32_t cap) {
        uint32_t n;
        if (!U32(n) || n > cap || n > Left()) return false;
        out.assign(m_bytes.begin() + std::ptrdiff_t(m_pos), m_bytes.begin() + std::ptrdiff_t(m_pos + n));
        m_pos += n;
        return true;
    }
    size_t Left() const { return m_bytes.size() - m_pos; }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_pos;
};

// Holds an flock for its lifetime.
class FileLock {
public:
    // Opens the lock file, creating it when needed, and waits for an exclusive flock, retrying
    // when a signal interrupts the wait; on failure the descriptor is closed so Held reports
    // false. The lock lasts until the destructor closes the descriptor.
    explicit FileLock(const std::string& path) {
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
        if (m_fd >= 0) {
            int rc = RetryOnInterrupt([&] { return flock(m_fd, LOCK_EX); });
            if (rc != 0) {
                close(m_fd);
                m_fd = -1;
            }
        }
    }
    ~FileLock() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace

KeyValueStore::KeyValueStore(std::string filePath, bool readOnly)
    : m_file(std::move(filePath)), m_readOnly(readOnly) {}

// "A\B" is valid; "\A", "A\" and a path with two backslashes in a row are not, as each has an
// empty segment; a NUL byte is refused too.
bool KeyValueStore::IsValidKeyPath(const std::string& keyPath) {
    if (keyPath.size() > kMaxPathBytes) return false;
    if (keyPath.empty()) return true;
    if (keyPath.front() == '\\' || keyPath.back() == '\\') return false;
    if (keyPath.find("\\\\") != std::string::npos) return false;
    return keyPath.find('\0') == std::string::npos;
}

bool KeyValueStore::Load(std::vector<Record>& records) const {
    records.clear();
    int fd = open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a missing file counts as an empty store; every other open failure makes the load fail.
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    // A file that is not regular, or that is larger than kMaxFileBytes, is refused before a buffer
    // of its size is made.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kMaxFileBytes;
    std::vector<uint8_t> bytes;
    if (ok) {
        bytes.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t r = RetryOnInterrupt([&] { return read(fd, bytes.data() + got, bytes.size() - got); });
            // A zero read means the file ended before its stated size; the size comparison below
            // then fails the load.
            if (r <= 0) break;
            got += size_t(r);
        }
        ok = got == bytes.size();
    }
    close(fd);
    if (!ok) return false;
    // An empty file loads as an empty store, as a missing one does.
    if (bytes.empty()) return true;
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return false;
    Reader in(bytes, sizeof kMagic);
    uint32_t count;
    // A count the remaining bytes cannot hold is refused before it sizes anything.
    if (!in.U32(count) || count > kMaxRecords || count > in.Left() / kMinRecordBytes) return false;
    records.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        Record r;
        uint8_t kind;
        if (!in.U8(kind) || (kind != kKindKey && kind != kKindValue)) return false;
        if (!in.Text(r.key, kMaxPathBytes) || !IsValidKeyPath(r.key)) return false;
        if (kind == kKindValue) {
            r.isValue = true;
            if (!in.Text(r.name, kMaxPathBytes) || !in.U32(r.value.type) ||
                !in.Bytes(r.value.data, kMaxValueBytes))
                return false;
        }
        records.push_back(std::move(r));
    }
    // Bytes left after the last record make the file count as damaged, so Modify refuses to write
    // over it.
    return in.Left() == 0;
}

bool KeyValueStore::Save(const std::vector<Record>& records) const {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    PutU32(out, uint32_t(records.size()));
    for (const Record& r : records) {
        out.push_back(r.isValue ? kKindValue : kKindKey);
        PutBytes(out, r.key.data(), r.key.size());
        if (r.isValue) {
            PutBytes(out, r.name.data(), r.name.size());
            PutU32(out, r.value.type);
            PutBytes(out, r.value.data.data(), r.value.data.size());
        }
    }
    // Checked before writing, so a store that has grown too large leaves the old file untouched.
    if (out.size() > kMaxFileBytes) return false;

    if (!SafeWriteFileBytes(m_file, out.data(), out.size())) return false;
    // Earlier saves wrote through a fixed "<file>.tmp"; one a crash left is cleared under the lock.
    (void)unlink((m_file + ".tmp").c_str());
    return true;
}

template <class Change>
bool KeyValueStore::Modify(Change change) {
    if (m_readOnly || !MakeFolders(FolderOf(m_file))) return false;
    FileLock lock(m_file + ".lock");
    if (!lock.Held()) return false;
    std::vector<Record> records;
    // Loading under the lock means the change applies to what another process saved last.
    if (!Load(records)) return false;
    bool changed = false;
    if (!change(records, changed)) return false;
    // When the lambda reports no change the file is not rewritten; when the lambda returns false
    // nothing is saved at all.
    return !changed || Save(records);
}

bool KeyValueStore::HasKey(const std::string& keyPath) const {
    if (!IsValidKeyPath(keyPath)) return false;
    if (keyPath.empty()) return true;
    std::vector<Record> records;
    if (!Load(records)) return false;
    for (const Record& r : records)
        if (!r.isValue && SameText(r.key, keyPath)) return true;
    return false;
}

bool KeyValueStore::CreateKey(const std::string& keyPath) {
    if (!IsValidKeyPath(keyPath)) return false;
    if (keyPath.empty()) return true;
    // A read-only store cannot create anything, so it only reports whether the key already exists.
    if (m_readOnly) return HasKey(keyPath);
    return Modify([&](std::vector<Record>& records, bool& changed) {
        for (const std::string& key : KeyAndParents(keyPath)) {
            bool found = false;
            for (const Record& r : records)
                if (!r.isValue && SameText(r.key, key)) found = true;
            if (!found) {
                // Parents already added in this call stay only in the vector: returning false here
                // makes Modify skip Save, so none of them reach the file.
                if (records.size() >= kMaxRecords) return false;
                Record r;
                r.key = key;
                records.push_back(std::move(r));
                changed = true;
            }
        }
        return true;
    });
}

bool KeyValueStore::GetValue(const std::string& keyPath, const std::string& name,
                             StoredValue* out) const {
    if (!IsValidKeyPath(keyPath) || name.size() > kMaxPathBytes) return false;
    std::vector<Record> records;
    if (!Load(records)) return false;
    for (Record& r : records) {
        if (r.isValue && SameText(r.key, keyPath) && SameText(r.name, name)) {
            if (out) *out = std::move(r.value);
            return true;
        }
    }
    return false;
}

bool KeyValueStore::SetValue(const std::string& keyPath, const std::string& name, uint32_t type,
                             const uint8_t* data, size_t size) {
    if (!IsValidKeyPath(keyPath) || name.size() > kMaxPathBytes || size > kMaxValueBytes ||
        (size > 0 && !data))
        return false;
    return Modify([&](std::vector<Record>& records, bool& changed) {
        // Values may hang directly under the root, which has no record of its own.
        bool keyFound = keyPath.empty();
        for (const Record& r : records)
            if (!r.isValue && SameText(r.key, keyPath)) keyFound = true;
        if (!keyFound) return false;
        Record* slot = nullptr;
        for (Record& r : records)
            if (r.isValue && SameText(r.key, keyPath) && SameText(r.name, name)) slot = &r;
        if (!slot) {
            if (records.size() >= kMaxRecords) return false;
            records.emplace_back();
            slot = &records.back();
            slot->key = keyPath;
            slot->isValue = true;
            slot->name = name;
        }
        slot->value.type = type;
        slot->value.data.assign(data, data + size);
        changed = true;
        return true;
    });
}

bool KeyValueStore::DeleteValue(const std::string& keyPath, const std::string& name) {
    if (!IsValidKeyPath(keyPath) || name.size() > kMaxPathBytes) return false;
    bool found = false;
    bool ok = Modify([&](std::vector<Record>& records, bool& changed) {
        for (size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            if (r.isValue && SameText(r.key, keyPath) && SameText(r.name, name)) {
                // Only the first match is removed; returning right after the erase keeps the loop
                // from going on with shifted indexes.
                records.erase(records.begin() + std::ptrdiff_t(i));
                found = changed = true;
                return true;
            }
        }
        return true;
    });
    // A value that was not there reports false even though the store was read and nothing failed.
    return ok && found;
}

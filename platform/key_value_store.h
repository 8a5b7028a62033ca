// A small file-backed store of keys and typed values that stands for the system registry. One
// store is one file; keys are paths of segments joined by '\', values hang below a key by name.
// Key paths and value names compare without regard to ASCII case, as the registry's do.
//
// Every read loads the file afresh and every change rewrites it whole through a temporary file
// that is renamed over it, under an exclusive lock on "<file>.lock", so two processes never lose
// each other's changes and a reader never sees half a file. A file that fails to parse is never
// overwritten: reads find nothing in it and changes fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct StoredValue {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

class KeyValueStore {
public:
    // Caps on what a store file may hold; a file beyond them is treated as damaged.
    static constexpr uint64_t kMaxFileBytes = 8u << 20;
    static constexpr uint32_t kMaxPathBytes = 4096;
    static constexpr uint32_t kMaxValueBytes = 1u << 20;
    static constexpr uint32_t kMaxRecords = 65536;

    // readOnly stores refuse every change without touching the disk.
    KeyValueStore(std::string filePath, bool readOnly);

    // The empty path is the root, which always exists. A path with an empty segment is invalid.
    bool HasKey(const std::string& keyPath) const;
    // Creates the key and every missing parent; true when it exists afterwards.
    bool CreateKey(const std::string& keyPath);
    // False when the key or the value is missing (out, when given, is left as it was).
    bool GetValue(const std::string& keyPath, const std::string& name, StoredValue* out) const;
    // The key must exist; an existing value of that name is replaced.
    bool SetValue(const std::string& keyPath, const std::string& name, uint32_t type,
                  const uint8_t* data, size_t size);
    bool DeleteValue(const std::string& keyPath, const std::string& name);

    const std::string& FilePath() const { return m_file; }
    bool IsReadOnly() const { return m_readOnly; }

    // True when the path is empty or its segments are all non-empty and it fits the cap.
    static bool IsValidKeyPath(const std::string& keyPath);

private:
    struct Record {
        std::string key;
        bool isValue = false;
        std::string name;
        StoredValue value;
    };
    // A missing file loads as an empty store; false when the file is damaged or unreadable.
    bool Load(std::vector<Record>& records) const;
    bool Save(const std::vector<Record>& records) const;
    template <class Change>
    bool Modify(Change change);

    std::string m_file;
    bool m_readOnly;
};

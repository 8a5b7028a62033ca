// Keys and values of the registry, kept in the file-backed store of platform/key_value_store.h.
// Two roots exist: the per-user one ("HKEY_CURRENT_USER", a store under the user's config folder)
// and the machine-wide one ("HKEY_LOCAL_MACHINE"), which is read-only. A view argument (0 to 2)
// is checked and then makes no difference: there is one store per root.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"

// Value types (the registry's codes).
constexpr uint32_t kQZRegNone = 0;
constexpr uint32_t kQZRegSz = 1;
constexpr uint32_t kQZRegExpandSz = 2;
constexpr uint32_t kQZRegBinary = 3;
constexpr uint32_t kQZRegDword = 4;

// Registry views.
constexpr int kQZRegViewDefault = 0;
constexpr int kQZRegView32 = 1;
constexpr int kQZRegView64 = 2;

// One value: its type and its bytes in one block.
class QZRegValue : public QZMTRefClass {
public:
    static constexpr uint32_t kMaxSize = 1u << 20;

    // A new block with a copy of size bytes (zeros when bytes is null); null beyond kMaxSize.
    static QZRegValue* Create(uint32_t type, const void* bytes, uint32_t size);
    // A REG_SZ block: the UTF-16 units of text and a terminating zero.
    static QZRegValue* CreateText(const QZString& text);

    uint32_t GetType() const { return m_type; }
    uint32_t GetSize() const { return m_size; }
    const uint8_t* GetData() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* GetData() { return reinterpret_cast<uint8_t*>(this + 1); }

    // The bytes as UTF-16 text, up to the first zero unit or the end of the value, whichever
    // comes first (a stored text need not be terminated); an odd last byte is ignored.
    QZString GetText() const;

private:
    QZRegValue(uint32_t type, uint32_t size) : m_type(type), m_size(size) {}
    uint32_t m_type;
    uint32_t m_size;
};

class QZRegKey : public QZMTRefClass {
public:
    static constexpr uint32_t kFlagWritable = 1;
    static constexpr uint32_t kFlagRoot = 2;
    // Value names of this many characters or more are refused by the writing calls.
    static constexpr int32_t kMaxValueNameLength = 256;

    enum Root { kLocalMachine = 0, kCurrentUser = 1 };

    // The root keys. The machine-wide one carries the writable flag, so callers that open it for
    // writing get a key, but its store refuses every change.
    static QZRefPtr<QZRegKey> LocalMachine();
    static QZRefPtr<QZRegKey> CurrentUser();

    // Null when the key does not exist or the view is not 0 to 2.
    QZRefPtr<QZRegKey> OpenSubKeyPath(const QZString& subPath, bool writable, int view) const;
    // Opens or creates a writable sub-key; null from a read-only key or when both fail.
    QZRefPtr<QZRegKey> CreateSubKey(const QZString& subPath, int view) const;
    QZRefPtr<QZRegValue> QueryValue(const QZString& name) const;
    // True only for a REG_SZ value; out gets its text.
    bool QueryString(const QZString& name, QZString& out) const;
    bool HasValue(const QZString& name) const;
    bool SetValue(const QZString& name, const QZRegValue* value) const;
    bool DeleteValue(const QZString& name) const;

    const QZString& GetPath() const { return m_path; }
    bool IsWritable() const { return (m_flags & kFlagWritable) != 0; }

    // Runs of '\' become one and one trailing '\' goes, when the path holds a '\' at all.
    static QZString NormalizeSubPath(const QZString& subPath);

private:
    QZRegKey(Root root, uint32_t flags, const QZStringA& storePath, const QZString& path)
        : m_root(root), m_flags(flags), m_storePath(storePath), m_path(path) {}
    QZRefPtr<QZRegKey> OpenChild(const QZString& subPath, bool writable, int view,
                                 bool create) const;

    Root m_root;
    uint32_t m_flags;
    QZStringA m_storePath;  // the key's path inside its root's store (UTF-8)
    QZString m_path;        // the full path, root name first
};

// The store files of the two roots: by default /etc/kelvo/registry.dat (machine) and
// <config>/kelvo/registry.dat (user). Tests put files of their own there; null restores the
// default.
void QZSetRegistryStoreFile(QZRegKey::Root root, const char* file);

/*
 * Keeps keys and values as paths in one KeyValueStore file per root, and opens the store afresh on
 * every query or change through OpenStore. The file is the one set by QZSetRegistryStoreFile, or
 * else the default for that root. A QZRegKey holds its root, its flags, a backslash-joined UTF-8
 * store path and a display path. QZRegValue keeps its type, its size and its data in one
 * allocation.
 */
#include "foundation/registry.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <cstring>
#include <new>
#include <string>

#include "platform/key_value_store.h"
#include "platform/user_dirs.h"

namespace {

constexpr char kMachineStoreFile[] = "/etc/kelvo/registry.dat";
constexpr char kUserStoreName[] = "/kelvo/registry.dat";
constexpr char16_t kLocalMachineName[] = u"HKEY_LOCAL_MACHINE";
constexpr char16_t kCurrentUserName[] = u"HKEY_CURRENT_USER";

boost::mutex g_storeLock;
std::string g_storeFile[2];

// The override is copied out under the lock so the lock is not held while the store opens. An
// empty file, such as when there is no user config folder, opens read-only.
KeyValueStore OpenStore(QZRegKey::Root root) {
    std::string file;
    {
        boost::lock_guard<boost::mutex> hold(g_storeLock);
        file = g_storeFile[root];
    }
    if (file.empty()) {
        if (root == QZRegKey::kLocalMachine) {
            file = kMachineStoreFile;
        } else {
            std::string config = GetUserConfigFolder();
            if (!config.empty()) file = config + kUserStoreName;
        }
    }
    // The machine-wide root is the system's: this program only reads it.
    return KeyValueStore(file, root == QZRegKey::kLocalMachine || file.empty());
}

// Copies exactly GetLength bytes.
std::string Text(const QZStringA& a) { return std::string(a.GetText(), size_t(a.GetLength())); }

bool IsValidView(int view) { return view >= kQZRegViewDefault && view <= kQZRegView64; }

}  // namespace

// Header and data share one allocation. Data is zero-filled when bytes is null. A size above
// kMaxSize or a failed allocation returns null.
QZRegValue* QZRegValue::Create(uint32_t type, const void* bytes, uint32_t size) {
    if (size > kMaxSize) return nullptr;
    void* mem = QZMemAlloc(sizeof(QZRegValue) + size_t(size));
    if (!mem) return nullptr;
    auto* v = ::new (mem) QZRegValue(type, size);
    if (size > 0) {
        if (bytes) std::memcpy(v->GetData(), bytes, size);
        else std::memset(v->GetData(), 0, size);
    }
    return v;
}

QZRegValue* QZRegValue::CreateText(const QZString& text) {
    // Counts the terminating zero: "ab" is 3 units, so 6 bytes. The sum is done in 64 bits so the
    // check against kMaxSize cannot overflow.
    uint64_t size = (uint64_t(text.GetLength()) + 1) * sizeof(char16_t);
    if (size > kMaxSize) return nullptr;
    QZRegValue* v = Create(kQZRegSz, nullptr, uint32_t(size));
    if (v) std::memcpy(v->GetData(), text.GetText(), size);
    return v;
}

// Stops at the first zero or at the end of the data, so a value with no terminator is still read
// in full; an odd last byte is ignored.
QZString QZRegValue::GetText() const {
    int32_t units = int32_t(m_size / sizeof(char16_t));
    const auto* p = reinterpret_cast<const char16_t*>(GetData());
    int32_t n = 0;
    while (n < units && p[n] != 0) ++n;
    QZString out;
    out.Assign(p, n);
    return out;
}

QZRefPtr<QZRegKey> QZRegKey::LocalMachine() {
    return QZRefPtr<QZRegKey>(
        new QZRegKey(kLocalMachine, kFlagWritable | kFlagRoot, QZStringA(), kLocalMachineName));
}

QZRefPtr<QZRegKey> QZRegKey::CurrentUser() {
    return QZRefPtr<QZRegKey>(
        new QZRegKey(kCurrentUser, kFlagWritable | kFlagRoot, QZStringA(), kCurrentUserName));
}

// Collapses runs of backslashes to one and drops trailing ones: "a\\\\b\\" becomes "a\b". A path
// without any backslash is returned unchanged.
QZString QZRegKey::NormalizeSubPath(const QZString& subPath) {
    int32_t n = subPath.GetLength();
    bool hasSeparator = false;
    for (int32_t i = 0; i < n; ++i)
        if (subPath[i] == u'\\') hasSeparator = true;
    if (!hasSeparator) return subPath;
    QZString out;
    for (int32_t i = 0; i < n; ++i) {
        char16_t c = subPath[i];
        if (c == u'\\' && i > 0 && subPath[i - 1] == u'\\') continue;
        out.Append(&c, 1);
    }
    out.TrimRightChar(u'\\');
    return out;
}

// Joins the parent's store path and the normalized relative path with one backslash; if either
// side is empty, no separator is added. Fails on a bad view, an invalid path, a writable open of a
// read-only store, or a missing key that is not created or cannot be.
QZRefPtr<QZRegKey> QZRegKey::OpenChild(const QZString& subPath, bool writable, int view,
                                       bool create) const {
    if (!IsValidView(view)) return nullptr;
    QZString normal = NormalizeSubPath(subPath);
    std::string rel = QZToUtf8ByUnit(normal);
    std::string parent = Text(m_storePath);
    std::string full = parent.empty() || rel.empty() ? parent + rel : parent + "\\" + rel;
    if (!KeyValueStore::IsValidKeyPath(full)) return nullptr;
    KeyValueStore store = OpenStore(m_root);
    // The machine root and stores with no file are read-only, so writable opens there fail.
    if (writable && store.IsReadOnly()) return nullptr;
    if (!store.HasKey(full) && !(create && store.CreateKey(full))) return nullptr;
    QZString path = QZConcatLiteralRight(m_path, u"\\");
    path = QZConcat(path, normal);
    // The child never has the root flag, and is writable only when that was asked for.
    return QZRefPtr<QZRegKey>(new QZRegKey(m_root, writable ? kFlagWritable : 0,
                                           QZStringA(full.c_str(), int32_t(full.size())), path));
}

QZRefPtr<QZRegKey> QZRegKey::OpenSubKeyPath(const QZString& subPath, bool writable,
                                            int view) const {
    return OpenChild(subPath, writable, view, false);
}

QZRefPtr<QZRegKey> QZRegKey::CreateSubKey(const QZString& subPath, int view) const {
    // Only a writable key can create children.
    if (!IsWritable()) return nullptr;
    return OpenChild(subPath, true, view, true);
}

QZRefPtr<QZRegValue> QZRegKey::QueryValue(const QZString& name) const {
    StoredValue value;
    if (!OpenStore(m_root).GetValue(Text(m_storePath), QZToUtf8ByUnit(name), &value)) return nullptr;
    // An oversized value is rejected rather than cut short.
    if (value.data.size() > QZRegValue::kMaxSize) return nullptr;
    return QZRefPtr<QZRegValue>(
        QZRegValue::Create(value.type, value.data.data(), uint32_t(value.data.size())));
}

bool QZRegKey::QueryString(const QZString& name, QZString& out) const {
    QZRefPtr<QZRegValue> value = QueryValue(name);
    if (!value || value->GetType() != kQZRegSz) return false;
    out = value->GetText();
    return true;
}

bool QZRegKey::HasValue(const QZString& name) const {
    return OpenStore(m_root).GetValue(Text(m_storePath), QZToUtf8ByUnit(name), nullptr);
}

bool QZRegKey::SetValue(const QZString& name, const QZRegValue* value) const {
    // Names of kMaxValueNameLength units or more are rejected.
    if (!IsWritable() || !value || name.GetLength() >= kMaxValueNameLength) return false;
    return OpenStore(m_root).SetValue(Text(m_storePath), QZToUtf8ByUnit(name), value->GetType(), value->GetData(),
                                      value->GetSize());
}

bool QZRegKey::DeleteValue(const QZString& name) const {
    if (!IsWritable() || name.GetLength() >= kMaxValueNameLength) return false;
    return OpenStore(m_root).DeleteValue(Text(m_storePath), QZToUtf8ByUnit(name));
}

// A null file goes back to the default. Every OpenStore reads this again, so the change applies to
// the next query.
void QZSetRegistryStoreFile(QZRegKey::Root root, const char* file) {
    boost::lock_guard<boost::mutex> hold(g_storeLock);
    g_storeFile[root] = file ? file : "";
}

#include "foundation/paths.h"

#include <unistd.h>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdlib>
#include <cstring>

#include "foundation/random.h"

namespace {

constexpr char16_t kTempAlphabet[] = u"abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int32_t kTempAlphabetSize = 36;
constexpr const char* kDefaultTempFolder = "/tmp";

bool IsSeparator(char16_t c) { return c == kQZPathSeparator; }

int32_t LastSeparator(const char16_t* p, int32_t n) {
    for (int32_t i = n; i-- > 0;)
        if (IsSeparator(p[i])) return i;
    return -1;
}

// The working folder as UTF-16, or empty when the system cannot tell it.
QZString WorkingFolder() {
    char* cwd = ::getcwd(nullptr, 0);
    QZString out;
    if (cwd) {
        out.AssignUtf8(cwd, int32_t(std::strlen(cwd)));
        std::free(cwd);
    }
    return out;
}

// Lexical resolution into a buffer of kQZMaxPathLength + 1 units.
class CanonicalBuilder {
public:
    explicit CanonicalBuilder(char16_t* buffer) : m_out(buffer) {}

    bool AppendSegments(const char16_t* p, int32_t n) {
        int32_t i = 0;
        if (n > 0 && IsSeparator(p[0]) && m_length == 0) {
            m_out[m_length++] = kQZPathSeparator;
            m_absolute = true;
        }
        while (i < n) {
            while (i < n && IsSeparator(p[i])) ++i;
            int32_t start = i;
            while (i < n && !IsSeparator(p[i])) ++i;
            if (i > start && !AddSegment(p + start, i - start)) return false;
        }
        return true;
    }

    int32_t Finish(bool trailingSeparator) {
        if (m_length == 0) m_out[m_length++] = u'.';  // a relative path that cancelled out
        if (trailingSeparator && !IsSeparator(m_out[m_length - 1])) {
            if (m_length >= kQZMaxPathLength) return -1;
            m_out[m_length++] = kQZPathSeparator;
        }
        return m_length;
    }

private:
    bool AddSegment(const char16_t* s, int32_t n) {
        if (n == 1 && s[0] == u'.') return true;
        if (n == 2 && s[0] == u'.' && s[1] == u'.') {
            int32_t root = m_absolute ? 1 : 0;
            if (m_length > root && !LastSegmentIsDotDot()) {
                int32_t cut = LastSeparator(m_out, m_length);
                m_length = cut < root ? root : cut;
                return true;
            }
            if (m_absolute) return true;  // ".." of the root is the root
        }
        int32_t need = m_length + n + (NeedsSeparator() ? 1 : 0);
        if (need > kQZMaxPathLength) return false;
        if (NeedsSeparator()) m_out[m_length++] = kQZPathSeparator;
        std::memcpy(m_out + m_length, s, size_t(n) * sizeof(char16_t));
        m_length += n;
        return true;
    }

    bool NeedsSeparator() const { return m_length > 0 && !IsSeparator(m_out[m_length - 1]); }

    bool LastSegmentIsDotDot() const {
        int32_t start = LastSeparator(m_out, m_length) + 1;
        return m_length - start == 2 && m_out[start] == u'.' && m_out[start + 1] == u'.';
    }

    char16_t* m_out;
    int32_t m_length = 0;
    bool m_absolute = false;
};

boost::mutex g_tempFolderLock;
char16_t g_tempFolder[kQZMaxTempFolderLength + 1];
int32_t g_tempFolderLength = -1;  // under g_tempFolderLock; negative until computed

}  // namespace

QZString QZCombinePath(const QZString& folder, const QZString& name) {
    if (name.IsEmpty()) return folder;
    if (folder.IsEmpty() || IsSeparator(name[0])) return name;
    if (IsSeparator(folder[folder.GetLength() - 1])) return QZConcat(folder, name);
    QZString out = QZConcatChar(folder, kQZPathSeparator);
    out.Append(name);
    return out;
}

QZString QZCombineRelativePath(const QZString& folder, const QZString& name) {
    if (name.IsEmpty() || IsSeparator(name[0])) return QZString();
    return QZCombinePath(folder, name);
}

QZString QZConcatChar(const QZString& text, char16_t c) {
    QZString out = text.Clone();
    out.Append(&c, 1);
    return out;
}

int32_t QZGetRootLength(const QZString& path) { return !path.IsEmpty() && IsSeparator(path[0]) ? 1 : 0; }

QZString QZGetParentPath(const QZString& path) {
    QZString p;
    if (!QZCanonicalize(path, p, false)) p = path;
    int32_t r = QZGetRootLength(p);
    int32_t i = p.GetLength();
    if (i <= r) return QZString();
    char16_t c;
    do {
        c = p[i - 1];
        --i;
    } while (!IsSeparator(c) && i > r);
    return p.Left(i);
}

QZString QZGetPathExtension(const QZString& path) {
    int32_t n = path.GetLength();
    for (int32_t i = n; i-- > 0;) {
        char16_t c = path[i];
        if (IsSeparator(c)) break;
        if (c == u'.') return i == n - 1 ? QZString() : path.Right(i);
    }
    return QZString();
}

QZString QZGetFileName(const QZString& path) {
    int32_t i = LastSeparator(path.GetText(), path.GetLength());
    return i < 0 ? path : path.Right(i + 1);
}

QZString QZGetFileTitle(const QZString& path) {
    QZString name = QZGetFileName(path);
    int32_t dot = name.ReverseFind(u'.', name.GetLength());
    return dot < 0 ? name : name.Left(dot);
}

int32_t QZGetFileNameOffsetA(const char* path) {
    if (!path) return 0;
    const char* slash = std::strrchr(path, '/');
    return slash ? int32_t(slash - path) + 1 : 0;
}

QZStringA QZGetFileNameA(const char* path) {
    if (!path) return QZStringA();
    const char* name = path + QZGetFileNameOffsetA(path);
    QZString wide;
    wide.AssignUtf8(name, int32_t(std::strlen(name)));
    return QZStringA::FromWide(wide);
}

bool QZIsValidPathChars(const QZString& path) {
    const char16_t* p = path.GetText();
    for (int32_t i = 0, n = path.GetLength(); i < n; ++i)
        if (p[i] == 0) return false;
    return true;
}

bool QZCanonicalize(const QZString& path, QZString& out, bool fullCheck) {
    int32_t n = path.GetLength();
    if (n == 0 || !QZIsValidPathChars(path)) return false;
    char16_t buffer[kQZMaxPathLength + 1];
    CanonicalBuilder builder(buffer);
    if (fullCheck && !IsSeparator(path[0])) {
        QZString cwd = WorkingFolder();
        if (cwd.IsEmpty() || !IsSeparator(cwd[0])) return false;
        if (!builder.AppendSegments(cwd.GetText(), cwd.GetLength())) return false;
    }
    if (!builder.AppendSegments(path.GetText(), n)) return false;
    int32_t length = builder.Finish(IsSeparator(path[n - 1]));
    if (length < 0) return false;
    if (length == n && std::memcmp(buffer, path.GetText(), size_t(n) * sizeof(char16_t)) == 0) {
        out = path;
        return true;
    }
    QZString result(buffer, length);
    if (result.IsEmpty()) return false;
    out = std::move(result);
    return true;
}

QZString QZGetCanonicalPath(const QZString& path, bool* ok) {
    QZString out;
    bool done = QZCanonicalize(path, out, true);
    if (ok) *ok = done;
    return done ? out : path;
}

QZString QZCanonicalPathCopy(const QZString& path) { return QZGetCanonicalPath(path, nullptr); }

QZStringA QZNativePath(const QZString& path) { return QZStringA::FromWide(QZCanonicalPathCopy(path)); }

const char16_t* QZGetTempFolder(int32_t* length) {
    boost::lock_guard<boost::mutex> hold(g_tempFolderLock);
    if (g_tempFolderLength < 0) {
        const char* env = std::getenv("TMPDIR");
        const char* folder = env && env[0] == '/' ? env : kDefaultTempFolder;
        QZString text;
        text.AssignUtf8(folder, int32_t(std::strlen(folder)));
        QZString canonical = QZCanonicalPathCopy(text);
        int32_t n = canonical.GetLength();
        if (n > kQZMaxTempFolderLength) n = kQZMaxTempFolderLength;
        if (n > 1 && IsSeparator(canonical[n - 1])) --n;
        std::memcpy(g_tempFolder, canonical.GetText(), size_t(n) * sizeof(char16_t));
        g_tempFolder[n] = 0;
        g_tempFolderLength = n;
    }
    if (length) *length = g_tempFolderLength;
    return g_tempFolder;
}

QZString QZMakeTempName(const char16_t* prefix) {
    int32_t folderLength = 0;
    const char16_t* folder = QZGetTempFolder(&folderLength);
    QZString out(folder, folderLength);
    if (folderLength == 0 || !IsSeparator(folder[folderLength - 1])) out.Append(&kQZPathSeparator, 1);
    if (prefix) {
        int32_t n = QZStringLength(prefix);
        out.Append(prefix, n < kQZTempNamePrefixLength ? n : kQZTempNamePrefixLength);
    }
    uint8_t random[kQZTempNameRandomLength];
    QZGetRandomBytes(random, sizeof random);
    char16_t name[kQZTempNameRandomLength];
    for (int32_t i = 0; i < kQZTempNameRandomLength; ++i) name[i] = kTempAlphabet[random[i] % kTempAlphabetSize];
    out.Append(name, kQZTempNameRandomLength);
    return out;
}

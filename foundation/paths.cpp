#include "foundation/paths.h"

#include <unistd.h>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdlib>
#include <cstring>
#include <string>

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
        // Only the first text appended can set the root, so the path given after the working
        // folder never adds a second one.
        if (n > 0 && IsSeparator(p[0]) && m_length == 0) {
            m_out[m_length++] = kQZPathSeparator;
            m_absolute = true;
        }
        while (i < n) {
            while (i < n && IsSeparator(p[i])) ++i;
            int32_t start = i;
            while (i < n && !IsSeparator(p[i])) ++i;
            // Empty segments from runs of '/' are skipped: "/a//b" yields the segments a and b.
            if (i > start && !AddSegment(p + start, i - start)) return false;
        }
        return true;
    }

    int32_t Finish(bool trailingSeparator) {
        if (m_length == 0) m_out[m_length++] = u'.';  // a relative path that cancelled out
        if (trailingSeparator && !IsSeparator(m_out[m_length - 1])) {
            // The trailing '/' must still fit within kQZMaxPathLength; -1 makes QZCanonicalize
            // fail.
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
            // Trace of "/a/b/..": length 4 is past root 1 and "b" is not "..", so the cut at the
            // '/' at index 2 leaves "/a". For "/a/.." the cut at 0 is raised to the root, leaving
            // "/". A relative "a/.." cuts to nothing, which Finish turns into ".".
            if (m_length > root && !LastSegmentIsDotDot()) {
                int32_t cut = LastSeparator(m_out, m_length);
                m_length = cut < root ? root : cut;
                return true;
            }
            if (m_absolute) return true;  // ".." of the root is the root
        }
        // A relative ".." with nothing before it, or following another "..", falls through and is
        // kept as a segment, so "../../x" stays as written.
        int32_t need = m_length + n + (NeedsSeparator() ? 1 : 0);
        // Checked before writing, so a segment that would overflow leaves the buffer unchanged and
        // fails the whole resolution.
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

// Guards the one-time computation of the cached folder; readers take it as well, so the first
// caller finishes before any other reads.
boost::mutex g_tempFolderLock;
char16_t g_tempFolder[kQZMaxTempFolderLength + 1];
int32_t g_tempFolderLength = -1;  // under g_tempFolderLock; negative until computed

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p (1 to 4), 0 when its first byte does not
// start one: overlong forms, encoded surrogates and values past U+10FFFF do not.
int32_t Utf8SequenceLength(const uint8_t* p, int32_t left) {
    uint8_t lead = p[0];
    if (lead < 0x80) return 1;
    int32_t length;
    uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Following UTF-8's rules, E0 with a second byte below A0 would be overlong and ED above
        // 9F an encoded surrogate; likewise F0 below 90 is overlong and F4 above 8F passes
        // U+10FFFF. C0, C1, F5 to FF and continuation bytes used as leads fall to the final
        // branch.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (int32_t i = 2; i < length; ++i)
        if (!IsContinuation(p[i])) return 0;
    return length;
}

}  // namespace

QZString QZCombinePath(const QZString& folder, const QZString& name) {
    if (name.IsEmpty()) return folder;
    // Examples: ("/a", "b") and ("/a/", "b") both give "/a/b", while ("/a", "/b") gives "/b".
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
    // Canonicalizing first folds runs of '/' and resolves "." and "..", so "/a/./b" is treated as
    // "/a/b" and gets the parent "/a".
    if (!QZCanonicalize(path, p, false)) p = path;
    int32_t r = QZGetRootLength(p);
    int32_t i = p.GetLength();
    // The walk stops after consuming one separator or on reaching the root: "/a/b" stops with i at
    // the '/' at index 2 and keeps "/a"; "/a" reaches the root and keeps "/"; "a" reaches 0 and
    // gives the empty string.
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
        // Examples: "photo.jpg" gives ".jpg", ".bashrc" gives the whole name, and "dir.d/file"
        // stops at the '/' and gives nothing.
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
    // Trace: "archive.tar.gz" finds its last '.' at index 11 and keeps "archive.tar"; a name whose
    // only '.' is its first unit gives the empty string.
    return dot < 0 ? name : name.Left(dot);
}

int32_t QZGetFileNameOffsetA(const char* path) {
    if (!path) return 0;
    const char* slash = std::strrchr(path, '/');
    // Example: "/usr/bin/ls" has its last '/' at index 8, so the offset is 9.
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
    // A relative path under the full check is resolved after the working folder's segments, so
    // "b/../c" in "/home/u" gives "/home/u/c". A working folder that is unknown or not absolute
    // makes the call fail.
    if (fullCheck && !IsSeparator(path[0])) {
        QZString cwd = WorkingFolder();
        if (cwd.IsEmpty() || !IsSeparator(cwd[0])) return false;
        if (!builder.AppendSegments(cwd.GetText(), cwd.GetLength())) return false;
    }
    if (!builder.AppendSegments(path.GetText(), n)) return false;
    int32_t length = builder.Finish(IsSeparator(path[n - 1]));
    if (length < 0) return false;
    // When resolution changed nothing, out shares the input instead of receiving a newly built
    // string.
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

QZString QZGetCanonicalFolder(const QZString& path) {
    QZString folder;
    if (!QZCanonicalize(path, folder, true)) return QZString();
    // Example: "/photos//" canonicalizes to "/photos/" and loses its '/' here, while "/" keeps its
    // single unit.
    while (folder.GetLength() > 1 && folder[folder.GetLength() - 1] == kQZPathSeparator)
        folder = folder.Left(folder.GetLength() - 1);
    return folder;
}

QZString QZCanonicalPathCopy(const QZString& path) { return QZGetCanonicalPath(path, nullptr); }

QZStringA QZNativePath(const QZString& path) { return QZNativeFromPath(QZCanonicalPathCopy(path)); }

// ---- Names as bytes ----

QZString QZPathFromNative(const std::string& bytes) { return QZPathFromNative(bytes.data(), int32_t(bytes.size())); }

QZString QZPathFromNative(const char* bytes, int32_t n) {
    QZString out;
    if (!bytes || n < 1) return out;
    // A path never has more units than bytes.
    std::u16string units;
    units.reserve(size_t(n));
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    for (int32_t at = 0; at < n;) {
        int32_t length = Utf8SequenceLength(p + at, n - at);
        if (length == 0) {
            // Every byte below 0x80 is a whole sequence on its own, so a rejected byte is at least
            // 0x80 and its unit lands in U+DC80 to U+DCFF.
            units.push_back(char16_t(0xDC00 + p[at]));
            ++at;
            continue;
        }
        // The lead byte keeps 5, 4 or 3 payload bits for lengths 2, 3 and 4. Trace: C3 A9 gives
        // 0x03 << 6 | 0x29 = U+00E9.
        uint32_t value = length == 1 ? p[at] : p[at] & (0x7F >> length);
        for (int32_t i = 1; i < length; ++i) value = value << 6 | (p[at + i] & 0x3F);
        if (value > 0xFFFF) {
            // Trace: U+1F600 less 0x10000 is 0xF600; its top ten bits 0x3D and low ten bits 0x200
            // give the pair D83D DE00.
            value -= 0x10000;
            units.push_back(char16_t(0xD800 + (value >> 10)));
            units.push_back(char16_t(0xDC00 + (value & 0x3FF)));
        } else {
            units.push_back(char16_t(value));
        }
        at += length;
    }
    out.Assign(units.data(), int32_t(units.size()));
    return out;
}

QZStringA QZNativeFromPath(const QZString& path) {
    QZStringA out;
    const char16_t* text = path.GetText();
    int32_t n = path.GetLength();
    // Without surrogates (stand-ins and pairs alike) the bytes are plain UTF-8, which the
    // string's own conversion writes; it would write a pair as two sequences, so those are
    // encoded here.
    bool plain = true;
    for (int32_t i = 0; i < n && plain; ++i) plain = text[i] < 0xD800 || text[i] > 0xDFFF;
    if (plain) return QZStringA::FromWide(path);
    std::string bytes;
    // Each unit takes at most three bytes, since a pair of two units makes four.
    bytes.reserve(size_t(n) * 3);
    for (int32_t i = 0; i < n; ++i) {
        char16_t c = text[i];
        uint32_t value = c;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            value = 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (QZIsByteStandIn(c)) {
            // This undoes QZPathFromNative: the unit 0xDCFF writes back the byte 0xFF.
            bytes.push_back(char(c - 0xDC00));
            continue;
        }
        // Any other lone surrogate is written unit by unit, as every other string is.
        if (value < 0x80) {
            bytes.push_back(char(value));
        } else if (value < 0x800) {
            bytes.push_back(char(0xC0 | value >> 6));
            bytes.push_back(char(0x80 | (value & 0x3F)));
        } else if (value < 0x10000) {
            bytes.push_back(char(0xE0 | value >> 12));
            bytes.push_back(char(0x80 | (value >> 6 & 0x3F)));
            bytes.push_back(char(0x80 | (value & 0x3F)));
        } else {
            bytes.push_back(char(0xF0 | value >> 18));
            bytes.push_back(char(0x80 | (value >> 12 & 0x3F)));
            bytes.push_back(char(0x80 | (value >> 6 & 0x3F)));
            bytes.push_back(char(0x80 | (value & 0x3F)));
        }
    }
    out.Assign(bytes.data(), int32_t(bytes.size()));
    return out;
}

QZStringA QZDisplayPathUtf8(const QZStringA& stored) {
    const auto* p = reinterpret_cast<const uint8_t*>(stored.GetText());
    int32_t n = stored.GetLength();
    auto isStandIn = [&](int32_t at) {
        // Not the low half of a pair, whose high half (ED A0..AF xx) stands just before it.
        bool paired = at >= 3 && p[at - 3] == 0xED && p[at - 2] >= 0xA0 && p[at - 2] <= 0xAF;
        // at + 2 < n ensures all three bytes are present before they are replaced.
        return at + 2 < n && p[at] == 0xED && (p[at + 1] == 0xB2 || p[at + 1] == 0xB3) && !paired;
    };
    int32_t first = 0;
    while (first < n && !isStandIn(first)) ++first;
    if (first >= n) return stored;
    std::string shown(reinterpret_cast<const char*>(p), size_t(first));
    for (int32_t at = first; at < n;) {
        if (isStandIn(at)) {
            shown += "\xEF\xBF\xBD";
            at += 3;
        } else {
            shown.push_back(char(p[at++]));
        }
    }
    QZStringA out;
    out.Assign(shown.data(), int32_t(shown.size()));
    return out;
}

QZString QZDisplayPath(const QZString& path) {
    const char16_t* text = path.GetText();
    int32_t n = path.GetLength();
    std::u16string shown;
    for (int32_t i = 0; i < n; ++i) {
        // The low half of a surrogate pair is a character's, not a byte's.
        bool paired = i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF;
        if (!QZIsByteStandIn(text[i]) || paired) continue;
        if (shown.empty()) shown.assign(text, text + n);
        shown[size_t(i)] = 0xFFFD;
    }
    if (shown.empty()) return path;
    QZString out;
    out.Assign(shown.data(), int32_t(shown.size()));
    return out;
}


const char16_t* QZGetTempFolder(int32_t* length) {
    boost::lock_guard<boost::mutex> hold(g_tempFolderLock);
    if (g_tempFolderLength < 0) {
        const char* env = std::getenv("TMPDIR");
        // An unset, empty or relative TMPDIR falls back to /tmp.
        const char* folder = env && env[0] == '/' ? env : kDefaultTempFolder;
        QZString text;
        text.AssignUtf8(folder, int32_t(std::strlen(folder)));
        QZString canonical = QZCanonicalPathCopy(text);
        int32_t n = canonical.GetLength();
        // The cut comes before the trailing '/' check, so "/var/tmp/" becomes "/var/tmp" while "/"
        // stays whole.
        if (n > kQZMaxTempFolderLength) n = kQZMaxTempFolderLength;
        if (n > 1 && IsSeparator(canonical[n - 1])) --n;
        std::memcpy(g_tempFolder, canonical.GetText(), size_t(n) * sizeof(char16_t));
        g_tempFolder[n] = 0;
        g_tempFolderLength = n;
    }
    if (length) *length = g_tempFolderLength;
    // The buffer is written only once, so the returned pointer stays valid and unchanged after the
    // first call.
    return g_tempFolder;
}

QZString QZMakeTempName(const char16_t* prefix) {
    int32_t folderLength = 0;
    const char16_t* folder = QZGetTempFolder(&folderLength);
    QZString out(folder, folderLength);
    // No '/' is added after the root folder "/", which already ends in one.
    if (folderLength == 0 || !IsSeparator(folder[folderLength - 1])) out.Append(&kQZPathSeparator, 1);
    if (prefix) {
        int32_t n = QZStringLength(prefix);
        // Example: the prefix "upload-part" keeps only "upload-p".
        out.Append(prefix, n < kQZTempNamePrefixLength ? n : kQZTempNamePrefixLength);
    }
    uint8_t random[kQZTempNameRandomLength];
    QZGetRandomBytes(random, sizeof random);
    char16_t name[kQZTempNameRandomLength];
    // Each random byte picks a character modulo 36: the byte 200 gives index 20, which is 'u'.
    for (int32_t i = 0; i < kQZTempNameRandomLength; ++i) name[i] = kTempAlphabet[random[i] % kTempAlphabetSize];
    out.Append(name, kQZTempNameRandomLength);
    return out;
}

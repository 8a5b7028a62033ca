// Reference-counted, copy-on-write strings: QZString holds UTF-16 units (char16_t), QZStringA
// holds bytes (UTF-8; the "ANSI" forms are UTF-8 on this platform too).
//
// A string is one pointer to its first unit. In front of the units sits a 12-byte header
// (length, capacity with the terminator, atomic reference count), so a copy costs one atomic
// increment and strings may be handed between threads freely; one variable is not synchronised.
// Every empty string points at one static, never-freed buffer. A buffer shared by more than one
// string is never written: every writer goes through PrepareBuffer (overwrite all), Detach
// (modify in place) or GrowBy (lengthen), each of which leaves a buffer with count 1.
// Growth is exact (capacity = length + 1), so appending in a loop resizes each time.
//
// When memory runs out, an operation that overwrites the string leaves it empty and one that
// lengthens it leaves it unchanged; both report the failure (null or false).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

struct QZStringHeader {
    int32_t length;    // units, without the terminator
    int32_t capacity;  // units the block has room for, terminator included
    std::atomic<int32_t> refs;
};
static_assert(sizeof(QZStringHeader) == 12, "the units follow a 12-byte header");

// The shared empty buffer: its NUL unit is two zero bytes, an empty text of either width.
struct QZSharedEmptyString {
    QZStringHeader header;
    char16_t nul;
};
extern QZSharedEmptyString g_qzEmptyString;

// Longest string either type makes; longer requests fail as if memory ran out.
constexpr int32_t kQZMaxStringLength = 0x3FFFFFF0;

// Shared by both string types; Self is QZString or QZStringA, Ch its unit.
template <class Ch, class Self>
class QZStringCore {
public:
    using Unit = Ch;

    QZStringCore() noexcept : m_p(EmptyUnits()) {}
    // Counts a NUL-terminated text; null or empty gives the shared empty string.
    QZStringCore(const Ch* text);
    // Null or n below 1 gives the shared empty string.
    QZStringCore(const Ch* text, int32_t n);
    QZStringCore(const QZStringCore& other) noexcept : m_p(other.m_p) { AddRefUnits(m_p); }
    QZStringCore(QZStringCore&& other) noexcept : m_p(std::exchange(other.m_p, EmptyUnits())) {}
    ~QZStringCore() { ReleaseUnits(m_p); }

    QZStringCore& operator=(const QZStringCore& other) { AssignShared(static_cast<const Self&>(other)); return *this; }
    QZStringCore& operator=(QZStringCore&& other) noexcept {
        if (this != &other) {
            Ch* old = std::exchange(m_p, std::exchange(other.m_p, EmptyUnits()));
            ReleaseUnits(old);
        }
        return *this;
    }
    // Counts the text, then Assign.
    QZStringCore& operator=(const Ch* text);

    int32_t GetLength() const { return Header()->length; }
    bool IsEmpty() const { return Header()->length == 0; }
    // Always NUL-terminated.
    const Ch* GetText() const { return m_p; }
    Ch GetAt(int32_t i) const { return m_p[i]; }
    Ch operator[](int32_t i) const { return m_p[i]; }
    int32_t GetCapacity() const { return Header()->capacity; }
    // For tests and diagnostics only; the shared empty buffer's count means nothing.
    int32_t GetRefCount() const { return Header()->refs.load(std::memory_order_relaxed); }
    bool IsSharedEmpty() const { return m_p == EmptyUnits(); }

    // A copy with a buffer of its own (even of an unshared or an empty source).
    Self Clone() const;
    // Shares the other string's buffer.
    void AssignShared(const Self& other);
    // Null or n below 1 empties the string. False when memory ran out (the string is empty).
    bool Assign(const Ch* text, int32_t n);
    // Releases a buffer with text and points at the shared empty one; an empty buffer is kept.
    void Empty();

    // Room to overwrite the whole string with n units: keeps a unique buffer that is big
    // enough, else takes a new one of capacity n + 1. Earlier contents are lost. The caller
    // writes n units and the terminator. Null when memory ran out (the string is then empty).
    Ch* PrepareBuffer(int32_t n);
    // Makes the buffer unique (a copy of the same capacity when shared or the shared empty
    // one) and returns its units; null when memory ran out (the string is unchanged).
    Ch* Detach();
    // Lengthens by n units; returns a pointer to the first new unit, which the caller writes
    // along with the terminator. Null when memory ran out (the string is unchanged).
    Ch* GrowBy(int32_t n);
    // Appends n units; the source may lie inside this string's own buffer. A null pointer or
    // n below 1 does nothing. False when memory ran out (the string is unchanged).
    bool Append(const Ch* text, int32_t n);
    bool Append(const Ch* text);
    bool Append(const Self& other);

    // Same buffer, or equal lengths and equal units.
    bool operator==(const QZStringCore& other) const;

    // Negative start or count count as 0; the whole string is shared, not copied.
    Self Mid(int32_t start, int32_t count) const;
    Self Right(int32_t start) const { return Mid(start, GetLength() - start); }
    Self Left(int32_t count) const;
    // The same into an out-parameter, which is returned.
    Self& MidCopy(Self& out, int32_t start, int32_t count) const;
    Self& RightCopy(Self& out, int32_t start) const;
    // Index of the last unit equal to c at or below start (lowered to length - 1); -1 for c of
    // 0 or when absent.
    int32_t ReverseFind(Ch c, int32_t start) const;

    // Case mapping of the ASCII letters only; every other unit stays as it was.
    void MakeLower();
    void MakeUpper();
    Self ToLower() const;
    Self ToUpper() const;

    // Blanks are 0x09 to 0x0D and 0x20, whatever the locale; bytes 0x80 to 0xFF never are.
    void TrimLeft();
    void TrimRight();
    void TrimRightChar(Ch c);
    Self Trimmed() const;

    // printf-style through the in-house formatter. A null format empties the string. Output of
    // up to 511 units is made in a stack buffer; longer output is formatted a second time
    // straight into the string. False when memory ran out.
    bool Format(const Ch* format, ...);
    bool FormatV(const Ch* format, va_list args);

protected:
    static Ch* EmptyUnits() { return reinterpret_cast<Ch*>(&g_qzEmptyString.nul); }
    static QZStringHeader* HeaderOf(const Ch* p) {
        return reinterpret_cast<QZStringHeader*>(reinterpret_cast<char*>(const_cast<Ch*>(p)) - sizeof(QZStringHeader));
    }
    QZStringHeader* Header() const { return HeaderOf(m_p); }
    // A new buffer of the given capacity and length (count 1), or null.
    static Ch* AllocUnits(int32_t capacity, int32_t length);
    // The shared empty buffer is never counted: it is never freed, and a count every thread
    // touched would be one more contended line.
    static void AddRefUnits(Ch* p) {
        if (p != EmptyUnits()) HeaderOf(p)->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // The only holder frees without the atomic decrement: nobody can take a new reference
    // without holding one.
    static void ReleaseUnits(Ch* p) {
        if (p == EmptyUnits()) return;
        QZStringHeader* h = HeaderOf(p);
        if (h->refs.load(std::memory_order_acquire) == 1 || h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            FreeUnits(p);
    }
    static void FreeUnits(Ch* p);
    void MapCase(bool upper);
    // Drops the units from keep on (keep below the length).
    void CutAt(int32_t keep);
    // True when p points into this string's own block (not the shared empty one).
    bool OwnsUnit(const Ch* p) const {
        auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(m_p);
        return !IsSharedEmpty() && a >= b && a < b + static_cast<uintptr_t>(Header()->capacity) * sizeof(Ch);
    }

    Ch* m_p;
};

class QZStringA;

class QZString : public QZStringCore<char16_t, QZString> {
public:
    using QZStringCore::QZStringCore;
    using QZStringCore::operator=;
    QZString() noexcept = default;
    QZString(const QZString&) noexcept = default;
    QZString(QZString&&) noexcept = default;
    QZString& operator=(const QZString&) = default;
    QZString& operator=(QZString&&) noexcept = default;

    // UTF-8 to UTF-16; an empty source empties the string.
    bool AssignUtf8(const QZStringA& utf8);
    bool AssignUtf8(const char* utf8, int32_t n);
    // "ANSI" text (UTF-8 here) of n bytes; null or n below 1 empties the string.
    bool AssignAnsi(const char* text, int32_t n);
    bool AssignFromStringA(const QZStringA& text);
};

class QZStringA : public QZStringCore<char, QZStringA> {
public:
    using QZStringCore::QZStringCore;
    using QZStringCore::operator=;
    QZStringA() noexcept = default;
    QZStringA(const QZStringA&) noexcept = default;
    QZStringA(QZStringA&&) noexcept = default;
    QZStringA& operator=(const QZStringA&) = default;
    QZStringA& operator=(QZStringA&&) noexcept = default;

    static QZStringA FromBytes(const char* bytes, int32_t n) { return QZStringA(bytes, n); }
    // UTF-16 to UTF-8, unit by unit; null or n below 1 empties the string.
    bool AssignUtf8FromWide(const char16_t* text, int32_t n);
    // The "ANSI" (UTF-8) form of a wide string.
    static QZStringA FromWide(const QZString& text);
};

// The program's UTF-16 text to UTF-8 std::strings and back, unit by unit (FromWide and AssignUtf8
// underneath): a character outside the Basic Multilingual Plane is written as its two surrogate
// halves, three bytes each, and such halves read back as the same two units; a four-byte sequence
// reads as '?'. That is the form the phone's wire and the data files carry; for every other
// character it is standard UTF-8. Text for a library that takes standard UTF-8 only goes through
// WholeUtf8 (GTK, in the app), and a path through QZNativeFromPath. Text that does not convert
// gives "" / an empty string.
std::string QZToUtf8ByUnit(const QZString& text);
QZString QZFromUtf8ByUnit(std::string_view utf8);

// Units before the NUL.
int32_t QZStringLength(const char16_t* text);
int32_t QZStringLength(const char* text);

// New strings; when one operand is empty the other is returned shared. A null text counts as
// empty.
QZString QZConcat(const QZString& a, const QZString& b);
QZString QZConcatLiteralLeft(const char16_t* a, const QZString& b);
QZString QZConcatLiteralRight(const QZString& a, const char16_t* b);
QZStringA QZConcat(const QZStringA& a, const QZStringA& b);
QZStringA QZConcatLiteralLeft(const char* a, const QZStringA& b);
QZStringA QZConcatLiteralRight(const QZStringA& a, const char* b);

QZString QZFormatString(const char16_t* format, ...);
QZStringA QZFormatStringA(const char* format, ...);

// Puts the separator between groups of three units from the right, keeping a leading sign in
// front. A length below 1 or above 100, or a lone sign, comes back unchanged. The units are
// not checked to be digits.
QZString QZGroupDigits(const char16_t* text, int32_t n, char16_t separator);
// The decimal text of value with grouped digits, into out; returns out.
QZString& QZFormatNumberGrouped(QZString& out, int32_t value, char16_t separator);

namespace qz_detail {
// How many times a string's formatting needed its second pass (tests watch the boundary).
extern std::atomic<int64_t> g_formatSecondPasses;
}

/*
 * Implements the reference-counted, copy-on-write string core for both unit widths, with
 * UTF-8/UTF-16 conversion, concatenation, printf-style formatting and digit grouping built on it.
 * AllocUnits places a header in front of each block of units, and ReleaseUnits frees the block
 * when its last holder lets go. Any code that writes gets a buffer with count 1 from
 * PrepareBuffer, Detach or GrowBy, then writes the units and the terminator itself. The template
 * members are defined only in this file and are instantiated for char16_t and char further down.
 */
#include "foundation/strings.h"

#include <cstring>

#include "foundation/convert.h"
#include "foundation/format.h"
#include "foundation/memory.h"

// Its count starts far from 0 and only drifts: copies add, releases subtract, default
// constructors do neither, and release never frees it whatever the count says.
constinit QZSharedEmptyString g_qzEmptyString{{0, 1, 0x3FFFFFFF}, 0};

namespace qz_detail {
// Counts each FormatV call whose output did not fit the stack buffer and was formatted a second
// time.
std::atomic<int64_t> g_formatSecondPasses{0};
}

namespace {

// Formatting output below this many units is built in a stack buffer.
constexpr int32_t kFormatStackUnits = 512;

// Counts units up to the NUL. A null text gives 0.
template <class Ch>
int32_t CountUnits(const Ch* text) {
    if (!text) return 0;
    const Ch* p = text;
    while (*p) ++p;
    ptrdiff_t n = p - text;
    // An overlong text reports kQZMaxStringLength + 1. Every later step rejects that, for example
    // AllocUnits(n + 1) with capacity max + 2, so it fails like running out of memory instead of
    // wrapping in int32.
    return n > kQZMaxStringLength ? kQZMaxStringLength + 1 : static_cast<int32_t>(n);
}

// Writes n units and the terminator after them.
template <class Ch>
void PutUnits(Ch* dst, const Ch* src, int32_t n) {
    // dst must have room for n + 1 units. The source needs no terminator of its own.
    std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(Ch));
    dst[n] = 0;
}

template <class Ch>
bool IsBlank(Ch c) {
    // Compared as unsigned, so no byte from 0x80 up can pass as a blank.
    auto u = static_cast<std::make_unsigned_t<Ch>>(c);
    // Tab, line feed, vertical tab, form feed, carriage return and space.
    return u == 0x20 || (u >= 0x09 && u <= 0x0D);
}

// Picks the narrow or wide formatter by unit type, so FormatV can call one name for both
// instantiations.
inline int FormatCore(char* buffer, ptrdiff_t capacity, const char* format, va_list args) {
    return QZFormatCore(buffer, capacity, format, args);
}
inline int FormatCore(char16_t* buffer, ptrdiff_t capacity, const char16_t* format, va_list args) {
    return QZFormatCoreW(buffer, capacity, format, args);
}

}  // namespace

// Example: capacity 6 of char16_t asks for 12 + 12 = 24 bytes. The units are left uninitialised,
// so the caller writes them and the terminator.
template <class Ch, class Self>
Ch* QZStringCore<Ch, Self>::AllocUnits(int32_t capacity, int32_t length) {
    // The largest capacity is one string of kQZMaxStringLength units plus its terminator.
    if (capacity < 1 || capacity > kQZMaxStringLength + 1) return nullptr;
    size_t bytes = sizeof(QZStringHeader) + static_cast<size_t>(capacity) * sizeof(Ch);
    void* block = QZMemAlloc(bytes);
    if (!block) return nullptr;
    // The header is built in place with count 1. The pointer handed out is the first unit after
    // it.
    auto* h = new (block) QZStringHeader{length, capacity, 1};
    return reinterpret_cast<Ch*>(h + 1);
}

// Only called for counted blocks, because ReleaseUnits filters out the shared empty buffer. The
// block starts at the header, not at the units.
template <class Ch, class Self>
void QZStringCore<Ch, Self>::FreeUnits(Ch* p) {
    QZStringHeader* h = HeaderOf(p);
    h->~QZStringHeader();
    QZMemFree(h);
}

template <class Ch, class Self>
QZStringCore<Ch, Self>::QZStringCore(const Ch* text) : QZStringCore(text, CountUnits(text)) {}

template <class Ch, class Self>
QZStringCore<Ch, Self>::QZStringCore(const Ch* text, int32_t n) : m_p(EmptyUnits()) {
    // m_p is set only after the copy is written, so a failed allocation leaves the shared empty
    // string.
    if (!text || n < 1) return;
    Ch* p = AllocUnits(n + 1, n);
    if (!p) return;
    PutUnits(p, text, n);
    m_p = p;
}

template <class Ch, class Self>
QZStringCore<Ch, Self>& QZStringCore<Ch, Self>::operator=(const Ch* text) {
    Assign(text, CountUnits(text));
    return *this;
}

// The temporary copy raises the count to at least 2, so Detach always copies, even when the source
// was unshared. An empty source gets a private block of capacity 1 taken from the shared header.
// If Detach fails, the copy keeps sharing the source.
template <class Ch, class Self>
Self QZStringCore<Ch, Self>::Clone() const {
    Self copy(static_cast<const Self&>(*this));
    copy.Detach();
    return copy;
}

template <class Ch, class Self>
void QZStringCore<Ch, Self>::AssignShared(const Self& other) {
    // Same buffer: skipping it avoids a pointless increment and decrement.
    if (m_p == other.m_p) return;
    // The new reference is taken before the old one is dropped.
    AddRefUnits(other.m_p);
    Ch* old = std::exchange(m_p, other.m_p);
    ReleaseUnits(old);
}

template <class Ch, class Self>
bool QZStringCore<Ch, Self>::Assign(const Ch* text, int32_t n) {
    if (!text || n < 1) {
        Empty();
        return true;
    }
    // The source may be part of this string's own buffer, which PrepareBuffer may release.
    if (OwnsUnit(text)) {
        // The copy is made first and then shared, so the source units are read before this string
        // lets go of its buffer.
        Self copy(text, n);
        if (copy.IsEmpty()) return false;
        AssignShared(copy);
        return true;
    }
    // Reuses a unique buffer that is large enough, or swaps in a new exact-size one.
    Ch* p = PrepareBuffer(n);
    if (!p) return false;
    PutUnits(p, text, n);
    return true;
}

template <class Ch, class Self>
void QZStringCore<Ch, Self>::Empty() {
    // Tests the first unit, not the length. A buffer whose first unit is 0, including a private
    // zero-length one from Clone, stays in place.
    if (m_p[0] == 0) return;
    ReleaseUnits(std::exchange(m_p, EmptyUnits()));
}

template <class Ch, class Self>
Ch* QZStringCore<Ch, Self>::PrepareBuffer(int32_t n) {
    if (n < 0) n = 0;
    QZStringHeader* h = Header();
    // Example: a unique buffer of capacity 10 is kept for n = 5 (5 + 1 ≤ 10) but replaced for n =
    // 10. The 64-bit sum keeps n + 1 from overflowing. The shared empty buffer is never reused,
    // even for n = 0.
    if (!IsSharedEmpty() && h->refs.load(std::memory_order_acquire) == 1 && h->capacity >= static_cast<int64_t>(n) + 1) {
        h->length = n;
        return m_p;
    }
    Ch* p = AllocUnits(n + 1, n);
    // The old buffer is released in both cases. On failure the string falls back to the shared
    // empty buffer and the caller gets null.
    ReleaseUnits(std::exchange(m_p, p ? p : EmptyUnits()));
    return p;
}

template <class Ch, class Self>
Ch* QZStringCore<Ch, Self>::Detach() {
    QZStringHeader* h = Header();
    // A unique counted buffer is already writable, so no copy is made.
    if (!IsSharedEmpty() && h->refs.load(std::memory_order_acquire) == 1) return m_p;
    Ch* p = AllocUnits(h->capacity, h->length);
    if (!p) return nullptr;
    // Copies the length plus the terminator. The new block keeps the old capacity, so spare room
    // survives.
    std::memcpy(p, m_p, (static_cast<size_t>(h->length) + 1) * sizeof(Ch));
    ReleaseUnits(std::exchange(m_p, p));
    return p;
}

template <class Ch, class Self>
Ch* QZStringCore<Ch, Self>::GrowBy(int32_t n) {
    if (n < 0) return nullptr;
    QZStringHeader* h = Header();
    int32_t oldLength = h->length;
    int64_t newLength = static_cast<int64_t>(oldLength) + n;
    // The sum is taken in 64 bits, so a large n cannot wrap past the limit check.
    if (newLength > kQZMaxStringLength) return nullptr;
    int32_t needed = static_cast<int32_t>(newLength) + 1;
    // Unique buffer: it is resized in place. Example: length 5, capacity 6, n = 3 gives needed 9,
    // so the block is resized to exactly 9 units and the result is m_p + 5.
    if (!IsSharedEmpty() && h->refs.load(std::memory_order_acquire) == 1) {
        if (needed > h->capacity) {
            size_t bytes = sizeof(QZStringHeader) + static_cast<size_t>(needed) * sizeof(Ch);
            // The header lives at the start of the block, so h and m_p are taken again from the
            // new address. On failure the method returns before touching either.
            void* block = QZMemRealloc(h, bytes);
            if (!block) return nullptr;
            h = static_cast<QZStringHeader*>(block);
            h->capacity = needed;
            m_p = reinterpret_cast<Ch*>(h + 1);
        }
        h->length = static_cast<int32_t>(newLength);
        return m_p + oldLength;
    }
    Ch* p = AllocUnits(needed, static_cast<int32_t>(newLength));
    if (!p) return nullptr;
    // Shared or empty buffer: the old units and the terminator go into a fresh block, and the
    // caller then overwrites the terminator.
    std::memcpy(p, m_p, (static_cast<size_t>(oldLength) + 1) * sizeof(Ch));
    ReleaseUnits(std::exchange(m_p, p));
    return p + oldLength;
}

template <class Ch, class Self>
bool QZStringCore<Ch, Self>::Append(const Ch* text, int32_t n) {
    if (!text || n < 1) return true;
    QZStringHeader* h = Header();
    int32_t length = h->length;
    // Example: for "abc", Append(GetText() + 1, 2) builds "abcbc" in a new block.
    if (OwnsUnit(text)) {
        // A part of our own block: GrowBy could move or reuse it, so build a fresh buffer.
        int64_t newLength = static_cast<int64_t>(length) + n;
        if (newLength > kQZMaxStringLength) return false;
        Ch* p = AllocUnits(static_cast<int32_t>(newLength) + 1, static_cast<int32_t>(newLength));
        if (!p) return false;
        // Both copies read from the old block, so it is released only after they are done and the
        // terminator is written.
        std::memcpy(p, m_p, static_cast<size_t>(length) * sizeof(Ch));
        std::memcpy(p + length, text, static_cast<size_t>(n) * sizeof(Ch));
        p[newLength] = 0;
        ReleaseUnits(std::exchange(m_p, p));
        return true;
    }
    Ch* tail = GrowBy(n);
    if (!tail) return false;
    PutUnits(tail, text, n);
    return true;
}

template <class Ch, class Self>
bool QZStringCore<Ch, Self>::Append(const Ch* text) {
    return Append(text, CountUnits(text));
}

template <class Ch, class Self>
bool QZStringCore<Ch, Self>::Append(const Self& other) {
    if (other.IsEmpty()) return true;
    // An empty string simply shares the other's buffer instead of copying it.
    if (IsEmpty()) {
        AssignShared(other);
        return true;
    }
    // Appending a string to itself is caught by OwnsUnit in the overload called here.
    return Append(other.m_p, other.GetLength());
}

template <class Ch, class Self>
bool QZStringCore<Ch, Self>::operator==(const QZStringCore& other) const {
    // The pointer test makes two views of one buffer, including the shared empty one, compare
    // equal at once.
    if (m_p == other.m_p) return true;
    int32_t n = GetLength();
    if (n != other.GetLength()) return false;
    // Two distinct empty strings compare zero bytes and so are equal.
    return std::memcmp(m_p, other.m_p, static_cast<size_t>(n) * sizeof(Ch)) == 0;
}

template <class Ch, class Self>
Self QZStringCore<Ch, Self>::Mid(int32_t start, int32_t count) const {
    // Example: for length 10, Mid(8, 5) trims count to 2 and gives units 8 and 9; Mid(-3, 4) gives
    // units 0 to 3.
    int32_t length = GetLength();
    if (start < 0) start = 0;
    if (count < 0) count = 0;
    if (start > length || count == 0) return Self();
    // The sum is taken in 64 bits, so start + count cannot overflow.
    if (static_cast<int64_t>(start) + count > length) count = length - start;
    if (count == 0) return Self();
    // The whole range shares the existing buffer instead of copying it.
    if (start == 0 && count == length) return static_cast<const Self&>(*this);
    return Self(m_p + start, count);
}

template <class Ch, class Self>
Self& QZStringCore<Ch, Self>::MidCopy(Self& out, int32_t start, int32_t count) const {
    out = Mid(start, count);
    return out;
}

template <class Ch, class Self>
Self& QZStringCore<Ch, Self>::RightCopy(Self& out, int32_t start) const {
    out = Right(start);
    return out;
}

template <class Ch, class Self>
Self QZStringCore<Ch, Self>::Left(int32_t count) const {
    if (count < 1) return Self();
    // Asking for as many units as the string has, or more, shares the buffer.
    if (count >= GetLength()) return static_cast<const Self&>(*this);
    return Self(m_p, count);
}

template <class Ch, class Self>
int32_t QZStringCore<Ch, Self>::ReverseFind(Ch c, int32_t start) const {
    if (c == 0) return -1;
    int32_t length = GetLength();
    // For an empty string start becomes -1, so the loop does not run. A negative start also
    // returns -1.
    if (start >= length) start = length - 1;
    for (int32_t i = start; i >= 0; --i) {
        if (m_p[i] == c) return i;
    }
    return -1;
}

template <class Ch, class Self>
void QZStringCore<Ch, Self>::MapCase(bool upper) {
    // Skips empty strings, so the shared empty buffer is never detached.
    if (IsEmpty()) return;
    Ch* p = Detach();
    if (!p) return;
    // XOR with 0x20 moves between the two ASCII letter ranges, for example 'a' (0x61) to 'A'
    // (0x41). For char, bytes from 0x80 up are negative and fail the range test. The buffer is
    // detached even when no letter changes.
    Ch from = upper ? Ch('a') : Ch('A');
    for (int32_t i = 0, n = GetLength(); i < n; ++i) {
        if (p[i] >= from && p[i] <= from + 25) p[i] = static_cast<Ch>(p[i] ^ 0x20);
    }
}

template <class Ch, class Self>
void QZStringCore<Ch, Self>::MakeLower() { MapCase(false); }

template <class Ch, class Self>
void QZStringCore<Ch, Self>::MakeUpper() { MapCase(true); }

template <class Ch, class Self>
Self QZStringCore<Ch, Self>::ToLower() const {
    // The copy shares the buffer until MakeLower detaches it, so this string is never written.
    Self copy(static_cast<const Self&>(*this));
    copy.MakeLower();
    return copy;
}

template <class Ch, class Self>
Self QZStringCore<Ch, Self>::ToUpper() const {
    Self copy(static_cast<const Self&>(*this));
    copy.MakeUpper();
    return copy;
}

template <class Ch, class Self>
void QZStringCore<Ch, Self>::TrimLeft() {
    int32_t length = GetLength();
    int32_t skip = 0;
    while (skip < length && IsBlank(m_p[skip])) ++skip;
    // Blanks are counted before detaching, so a string with no leading blanks causes no copy.
    if (skip == 0) return;
    Ch* p = Detach();
    if (!p) return;
    // The move includes the terminator. Example: "  ab" has skip 2, moves "ab\0" and sets the
    // length to 2. A string of only blanks keeps its buffer with length 0.
    std::memmove(p, p + skip, (static_cast<size_t>(length - skip) + 1) * sizeof(Ch));
    Header()->length = length - skip;
}

template <class Ch, class Self>
void QZStringCore<Ch, Self>::TrimRight() {
    int32_t length = GetLength();
    int32_t keep = length;
    while (keep > 0 && IsBlank(m_p[keep - 1])) --keep;
    // Only a string that actually shrinks is detached. The capacity stays as it was.
    if (keep < length) CutAt(keep);
}

template <class Ch, class Self>
void QZStringCore<Ch, Self>::TrimRightChar(Ch c) {
    int32_t length = GetLength();
    int32_t keep = length;
    while (keep > 0 && m_p[keep - 1] == c) --keep;
    if (keep < length) CutAt(keep);
}

template <class Ch, class Self>
void QZStringCore<Ch, Self>::CutAt(int32_t keep) {
    // Detaching keeps both the capacity and any other holder's text intact.
    Ch* p = Detach();
    if (!p) return;
    p[keep] = 0;
    Header()->length = keep;
}

template <class Ch, class Self>
Self QZStringCore<Ch, Self>::Trimmed() const {
    Self copy(static_cast<const Self&>(*this));
    // Trimming the right first means TrimLeft then moves only the units that remain.
    copy.TrimRight();
    copy.TrimLeft();
    return copy;
}

template <class Ch, class Self>
bool QZStringCore<Ch, Self>::Format(const Ch* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = FormatV(format, args);
    va_end(args);
    return ok;
}

template <class Ch, class Self>
bool QZStringCore<Ch, Self>::FormatV(const Ch* format, va_list args) {
    if (!format) {
        Empty();
        return true;
    }
    Ch stack[kFormatStackUnits];
    va_list second;
    // The copy is taken before the first pass uses up args, because the second pass needs to read
    // them again.
    va_copy(second, args);
    int length = FormatCore(stack, kFormatStackUnits, format, args);
    bool ok = false;
    // A negative result is a formatter failure and returns false. Zero is a valid empty result.
    // Both leave the string empty.
    if (length < 1) {
        Empty();
        ok = length == 0;
    } else if (length < kFormatStackUnits) {
        ok = Assign(stack, length);
    } else if (Ch* p = PrepareBuffer(length)) {
        qz_detail::g_formatSecondPasses.fetch_add(1, std::memory_order_relaxed);
        FormatCore(p, length + 1, format, second);
        p[length] = 0;
        ok = true;
    }
    va_end(second);
    return ok;
}

// These two instantiations are what make the member templates above usable from other files.
template class QZStringCore<char16_t, QZString>;
template class QZStringCore<char, QZStringA>;

// --- Conversions -------------------------------------------------------------------------

namespace {

// Converts n source units into out: the target length first, then the buffer, then the units.
template <class Str, class Src, class LengthFn, class ConvertFn>
bool AssignConverted(Str& out, const Src* text, int32_t n, LengthFn length, ConvertFn convert) {
    if (!text || n < 1) {
        out.Empty();
        return true;
    }
    // length reports the target size. Zero means nothing converts, giving an empty string and
    // true. Anything past the limit gives an empty string and false.
    size_t units = length(text, n);
    if (units == 0 || units > static_cast<size_t>(kQZMaxStringLength)) {
        out.Empty();
        return units == 0;
    }
    auto* p = out.PrepareBuffer(static_cast<int32_t>(units));
    if (!p) return false;
    size_t written = convert(text, n, p, units);
    // A shorter result keeps the (unique) buffer and only sets the length.
    if (written != units) out.PrepareBuffer(static_cast<int32_t>(written));
    // The buffer from the first PrepareBuffer is unique and holds at least units + 1, so a shorter
    // second call keeps it and p still addresses it.
    p[written] = 0;
    return true;
}

}  // namespace

bool QZString::AssignUtf8(const char* utf8, int32_t n) {
    return AssignConverted(*this, utf8, n, QZWideLengthOfUtf8, QZUtf8ToWide);
}

bool QZString::AssignUtf8(const QZStringA& utf8) { return AssignUtf8(utf8.GetText(), utf8.GetLength()); }

// This platform reads "ANSI" text as UTF-8.
bool QZString::AssignAnsi(const char* text, int32_t n) { return AssignUtf8(text, n); }

bool QZString::AssignFromStringA(const QZStringA& text) { return AssignUtf8(text.GetText(), text.GetLength()); }

bool QZStringA::AssignUtf8FromWide(const char16_t* text, int32_t n) {
    return AssignConverted(*this, text, n, QZUtf8LengthOfWide, QZWideToUtf8);
}

QZStringA QZStringA::FromWide(const QZString& text) {
    QZStringA out;
    // The success flag is dropped; on failure out is left empty.
    out.AssignUtf8FromWide(text.GetText(), text.GetLength());
    return out;
}

// --- Free functions ----------------------------------------------------------------------

std::string QZToUtf8ByUnit(const QZString& text) {
    QZStringA utf8 = QZStringA::FromWide(text);
    // The length is passed explicitly, so any embedded NUL units are kept in the std::string.
    return std::string(utf8.GetText(), size_t(utf8.GetLength()));
}

QZString QZFromUtf8ByUnit(std::string_view utf8) {
    QZString out;
    // Input longer than kQZMaxStringLength is checked before narrowing to int32 and gives an empty
    // string.
    if (utf8.size() <= size_t(kQZMaxStringLength)) out.AssignUtf8(utf8.data(), int32_t(utf8.size()));
    return out;
}

// An overlong text reports kQZMaxStringLength + 1, as CountUnits does.
int32_t QZStringLength(const char16_t* text) { return CountUnits(text); }
int32_t QZStringLength(const char* text) { return CountUnits(text); }

namespace {

template <class Str, class Ch = typename Str::Unit>
Str ConcatUnits(const Str* a, const Ch* aText, int32_t aLength, const Str* b, const Ch* bText, int32_t bLength) {
    // When a Str is given, the other operand is returned sharing its buffer. Otherwise it is built
    // from the raw text. Two empty operands give the shared empty string.
    if (aLength == 0) return b ? *b : Str(bText, bLength);
    if (bLength == 0) return a ? *a : Str(aText, aLength);
    Str out;
    int64_t total = static_cast<int64_t>(aLength) + bLength;
    // A total over the limit gives an empty string.
    if (total > kQZMaxStringLength) return out;
    Ch* p = out.PrepareBuffer(static_cast<int32_t>(total));
    if (!p) return out;
    std::memcpy(p, aText, static_cast<size_t>(aLength) * sizeof(Ch));
    std::memcpy(p + aLength, bText, static_cast<size_t>(bLength) * sizeof(Ch));
    p[total] = 0;
    return out;
}

template <class Str, class Ch = typename Str::Unit>
Str FormatNew(const Ch* format, va_list args) {
    Str out;
    // The success flag from FormatV is dropped, so callers see only the resulting string.
    out.FormatV(format, args);
    return out;
}

}  // namespace

QZString QZConcat(const QZString& a, const QZString& b) {
    return ConcatUnits(&a, a.GetText(), a.GetLength(), &b, b.GetText(), b.GetLength());
}
QZString QZConcatLiteralLeft(const char16_t* a, const QZString& b) {
    // A null literal counts as 0 units, so b comes back shared.
    return ConcatUnits<QZString>(nullptr, a, CountUnits(a), &b, b.GetText(), b.GetLength());
}
QZString QZConcatLiteralRight(const QZString& a, const char16_t* b) {
    return ConcatUnits<QZString>(&a, a.GetText(), a.GetLength(), nullptr, b, CountUnits(b));
}
QZStringA QZConcat(const QZStringA& a, const QZStringA& b) {
    return ConcatUnits(&a, a.GetText(), a.GetLength(), &b, b.GetText(), b.GetLength());
}
QZStringA QZConcatLiteralLeft(const char* a, const QZStringA& b) {
    return ConcatUnits<QZStringA>(nullptr, a, CountUnits(a), &b, b.GetText(), b.GetLength());
}
QZStringA QZConcatLiteralRight(const QZStringA& a, const char* b) {
    return ConcatUnits<QZStringA>(&a, a.GetText(), a.GetLength(), nullptr, b, CountUnits(b));
}

QZString QZFormatString(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    QZString out = FormatNew<QZString>(format, args);
    va_end(args);
    return out;
}

QZStringA QZFormatStringA(const char* format, ...) {
    va_list args;
    va_start(args, format);
    QZStringA out = FormatNew<QZStringA>(format, args);
    va_end(args);
    return out;
}

namespace {
// Longest text QZGroupDigits groups; longer ones come back as they are.
constexpr int32_t kGroupDigitsMaxLength = 100;
}

QZString QZGroupDigits(const char16_t* text, int32_t n, char16_t separator) {
    // Null or n below 1 yields the empty string through the constructor. Longer text is copied
    // unchanged.
    if (!text || n < 1 || n > kGroupDigitsMaxLength) return QZString(text, n);
    int32_t signLength = (text[0] == u'-' || text[0] == u'+') ? 1 : 0;
    if (signLength == n) return QZString(text, n);
    const char16_t* digits = text + signLength;
    int32_t count = n - signLength;
    // Example: "-1234567" has sign 1 and count 7, so (7 - 1) / 3 = 2 separators in a 10-unit
    // buffer. A count of 3 gives 0 separators and a count of 4 gives 1.
    int32_t separators = (count - 1) / 3;
    QZString out;
    char16_t* p = out.PrepareBuffer(n + separators);
    if (!p) return out;
    // Written from the right: a separator goes before every full group with units in front.
    char16_t* w = p + n + separators;
    *w = 0;
    // The loop writes 7, 6, 5, then a separator, 4, 3, 2, another separator, then 1, and the sign
    // goes in last: "-1,234,567".
    for (int32_t i = count - 1, inGroup = 0; i >= 0; --i) {
        if (inGroup == 3) {
            *--w = separator;
            inGroup = 0;
        }
        *--w = digits[i];
        ++inGroup;
    }
    if (signLength) *--w = text[0];
    return out;
}

QZString& QZFormatNumberGrouped(QZString& out, int32_t value, char16_t separator) {
    // Twelve units fit the longest int32 text, "-2147483648", at 11 units.
    char16_t digits[12];
    int n = QZFormatInt32W(value, digits);
    out = QZGroupDigits(digits, n, separator);
    return out;
}

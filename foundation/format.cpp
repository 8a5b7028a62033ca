/*
 * Implements a printf-style formatter over a template unit type, instantiated for bytes and for
 * UTF-16 units. FormatEngine walks the format, copies each literal run, parses one conversion's
 * flags, width, precision and length into a Spec, reads the argument with va_arg and hands it to
 * FormatInteger, FormatFloat or PutPadded. All output passes through one Output, which stores what
 * fits in the caller's area and counts every unit, so the result is the full length whatever the
 * capacity. FormatCore works on a va_copy of the caller's list, FormatTerminated keeps one unit
 * back for the terminator, and the exported functions only wrap these two.
 */
#include "foundation/format.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// The digits of one conversion fit in this many units; precisions are capped so they do.
constexpr int kDigitBufferSize = 512;
// Keeps precision + 1, the digit count %e asks of FloatToDigits, equal to kMaxFloatDigits - 1, so
// that request is never cut down.
constexpr int kMaxPrecision = kDigitBufferSize - 2;
constexpr int kDefaultFloatPrecision = 6;
// Enough for the longest fixed-point text: 309 integer digits of the largest double, the point
// and kMaxPrecision fraction digits, with the sign written apart.
constexpr int kFloatTextSize = 1024;
// A width beyond this cannot be returned anyway.
constexpr int64_t kMaxWidth = INT_MAX;

// The h, hh, l, ll, t and z modifiers; kLengthNone reads a plain int or unsigned.
enum Length { kLengthNone, kLengthChar, kLengthShort, kLengthLong, kLengthLongLong, kLengthPtrdiff, kLengthSize };

// One conversion's parsed directives, rebuilt from defaults for every '%'.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    // Never above kMaxWidth: ReadNumber saturates, and a '*' width is an int, made positive.
    int64_t width = 0;
    int precision = -1;  // -1: none given
    Length length = kLengthNone;
};

// Stores what fits and counts everything, so the caller learns the full length.
template <typename Unit>
class Output {
public:
    // A null buffer or a capacity below 1 gives capacity 0, so every Put and Fill only counts.
    Output(Unit* buffer, ptrdiff_t capacity)
        : m_buffer(buffer), m_capacity(buffer && capacity > 0 ? capacity : 0) {}

    // Source may be narrower than Unit (a "0x" prefix or digit text going to UTF-16); each unit is
    // widened with a plain cast.
    template <typename Source>
    void Put(const Source* text, int64_t n) {
        if (n <= 0) return;
        int64_t room = m_capacity - m_stored;
        // Stores at most the room left: with capacity 5, 3 stored and n = 4, two units are
        // written, m_stored becomes 5 and m_count grows by 4.
        int64_t take = n < room ? n : room;
        for (int64_t i = 0; i < take; ++i) m_buffer[m_stored + i] = static_cast<Unit>(text[i]);
        m_stored += take;
        // The full n is counted even when part was dropped, which is how callers learn the size
        // they need.
        m_count += n;
    }

    void Fill(Unit c, int64_t n) {
        if (n <= 0) return;
        int64_t room = m_capacity - m_stored;
        int64_t take = n < room ? n : room;
        for (int64_t i = 0; i < take; ++i) m_buffer[m_stored + i] = c;
        m_stored += take;
        m_count += n;
    }

    int64_t Count() const { return m_count; }

private:
    Unit* m_buffer;
    int64_t m_capacity;
    int64_t m_stored = 0;
    int64_t m_count = 0;
};

// Writes prefix (a sign or "0x") and body padded to the width. With zero padding the zeros go
// between the prefix and the body.
template <typename Unit, typename Source>
void PutPadded(Output<Unit>& out, const Spec& spec, bool zeroPad, const char* prefix, int prefixLength,
               const Source* body, int64_t bodyLength) {
    // Width 8 with prefix "-" and body "42" gives pad 5; a width smaller than prefix plus body
    // gives no padding.
    int64_t pad = spec.width - prefixLength - bodyLength;
    if (pad < 0) pad = 0;
    if (spec.left) {
        out.Put(prefix, prefixLength);
        out.Put(body, bodyLength);
        out.Fill(' ', pad);
    } else if (zeroPad) {
        out.Put(prefix, prefixLength);
        out.Fill('0', pad);
        out.Put(body, bodyLength);
    } else {
        out.Fill(' ', pad);
        out.Put(prefix, prefixLength);
        out.Put(body, bodyLength);
    }
}

// Digits of value in the given base, written backwards ending at end; returns the start.
char* PutDigits(uint64_t value, unsigned base, bool upper, char* end) {
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    // A zero value writes no digit and returns end itself; FormatInteger then supplies the digits
    // the precision asks for.
    if (value <= UINT32_MAX) {
        // The narrower division is markedly cheaper and covers nearly every value formatted.
        uint32_t v = static_cast<uint32_t>(value);
        while (v != 0) {
            *--p = symbols[v % base];
            v /= base;
        }
    } else {
        while (value != 0) {
            *--p = symbols[value % base];
            value /= base;
        }
    }
    return p;
}

template <typename Unit>
void FormatInteger(Output<Unit>& out, const Spec& spec, Unit conversion, uint64_t magnitude, bool negative) {
    char digits[kDigitBufferSize];
    char* end = digits + kDigitBufferSize;
    // Only 'o', 'x' and 'X' pick other bases; 'd', 'i' and 'u' are decimal.
    unsigned base = (conversion == 'o') ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
    char* p = PutDigits(magnitude, base, conversion == 'X', end);
    // Precision is a minimum digit count: %.5d of 42 becomes "00042", and %.0d of 0 prints no
    // digit at all.
    int precision = spec.precision < 0 ? 1 : spec.precision;
    while (end - p < precision) *--p = '0';
    // '#' with octal forces one leading zero, adding none when the digits already start with '0'.
    if (conversion == 'o' && spec.alternate && (p == end || *p != '0')) *--p = '0';

    char prefix[2];
    int prefixLength = 0;
    if (conversion == 'd' || conversion == 'i') {
        if (negative) {
            prefix[prefixLength++] = '-';
        } else if (spec.plus) {
            prefix[prefixLength++] = '+';
        } else if (spec.space) {
            prefix[prefixLength++] = ' ';
        }
    } else if ((conversion == 'x' || conversion == 'X') && spec.alternate && magnitude != 0) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = static_cast<char>(conversion);
    }
    // An explicit precision switches off the '0' flag for integers; FormatFloat passes spec.zero
    // unchanged.
    bool zeroPad = spec.zero && spec.precision < 0;
    PutPadded(out, spec, zeroPad, prefix, prefixLength, p, end - p);
}

// Makes the decimal digits of value (its magnitude) into digits[] with a terminator: either
// `count` significant digits (significant true) or `count` digits after the point. The integer
// part is divided out by 10 and the fraction multiplied by 10, both in double arithmetic;
// rounding adds 5 to the first dropped digit and carries left. *point receives the position of
// the decimal point relative to the first digit.
constexpr int kMaxFloatDigits = kDigitBufferSize;

int FloatToDigits(double value, int count, bool significant, char* digits, int* point) {
    if (count < 0) count = 0;
    if (count > kMaxFloatDigits - 1) count = kMaxFloatDigits - 1;
    double integral;
    // Splits the magnitude into integer and fraction parts; the integer digits come first, then
    // the fraction's.
    double fraction = std::modf(value, &integral);
    int exponent = 0;
    int n = 0;
    if (integral != 0) {
        // Produced least significant first at the end of the area, then moved to the front.
        char reversed[kMaxFloatDigits];
        int r = 0;
        while (integral != 0 && r < kMaxFloatDigits) {
            double part = std::modf(integral / 10, &integral);
            int digit = static_cast<int>((part + 0.03) * 10);  // 0.03 absorbs the error of /10
            // The digit is clamped so a rounding slip above 9 cannot produce a non-digit
            // character.
            reversed[r++] = static_cast<char>('0' + (digit > 9 ? 9 : digit));
            ++exponent;
        }
        while (r > 0) digits[n++] = reversed[--r];
    } else if (fraction > 0) {
        // For a pure fraction, scales until the first digit is non-zero: 0.0042 becomes 0.42 with
        // exponent -2, its first digit 4.
        while (fraction * 10 < 1) {
            fraction *= 10;
            --exponent;
        }
    }
    // Fixed output counts digits from the first made one, so the integer digits are added in:
    // 3.14159 with count 2 has exponent 1 and last 3.
    int last = significant ? count : count + exponent;  // index of the first dropped digit
    *point = exponent;
    // The asked digits all lie before the first non-zero one: 0.0004 with count 2 has exponent -3,
    // last -1, no digits and point -3, which FloatText prints as "0.00".
    if (last < 0) {
        digits[0] = '\0';
        return 0;
    }
    // Makes digits through index last inclusive; the one at last only feeds the rounding and is
    // then overwritten by the terminator.
    while (n <= last && n < kMaxFloatDigits) {
        double digit;
        fraction = std::modf(fraction * 10, &digit);
        digits[n++] = static_cast<char>('0' + static_cast<int>(digit));
    }
    if (last >= kMaxFloatDigits) {
        // Beyond the digits we make; nothing more is significant in a double anyway.
        digits[kMaxFloatDigits] = '\0';
        return kMaxFloatDigits;
    }
    int length = last;
    int i = last;
    // Adding 5 to the dropped digit and carrying rounds halves up on the magnitude: 9.96 fixed to
    // one place makes "996", carries to "100" and point 2, printed as "10.0".
    digits[i] = static_cast<char>(digits[i] + 5);
    while (digits[i] > '9') {
        digits[i] = '0';
        if (i > 0) {
            ++digits[--i];
        } else {
            digits[0] = '1';
            ++*point;
            // Fixed-point output gains an integer digit; the zero after the 1 is already there.
            if (!significant) ++length;
        }
    }
    digits[length] = '\0';
    return length;
}

// Appends n digits from digits[from...] (zeros past the made digits) to text.
int AppendDigits(char* text, int at, const char* digits, int made, int from, int n) {
    for (int i = 0; i < n; ++i) {
        int k = from + i;
        text[at++] = (k >= 0 && k < made) ? digits[k] : '0';
    }
    return at;
}

// The exponent always has at least two digits and a sign: -5 gives "e-05", 308 gives "e+308".
int AppendExponent(char* text, int at, char letter, int exponent) {
    text[at++] = letter;
    text[at++] = exponent < 0 ? '-' : '+';
    if (exponent < 0) exponent = -exponent;
    if (exponent >= 100) text[at++] = static_cast<char>('0' + exponent / 100);
    text[at++] = static_cast<char>('0' + exponent / 10 % 10);
    text[at++] = static_cast<char>('0' + exponent % 10);
    return at;
}

// Fixed, scientific or general text of a finite, non-negative value, without its sign.
int FloatText(double value, char conversion, const Spec& spec, char* text) {
    char digits[kMaxFloatDigits + 2];
    int point;
    int at = 0;
    int precision = spec.precision < 0 ? kDefaultFloatPrecision : spec.precision;
    bool upper = conversion == 'E' || conversion == 'G';
    if (conversion == 'f' || conversion == 'F') {
        int made = FloatToDigits(value, precision, false, digits, &point);
        // A value below 1: "0", the point, -point leading zeros (never more than the precision)
        // and then the made digits.
        if (point <= 0) {
            text[at++] = '0';
            if (precision > 0 || spec.alternate) text[at++] = '.';
            int zeros = -point < precision ? -point : precision;
            at = AppendDigits(text, at, "", 0, 0, zeros);
            at = AppendDigits(text, at, digits, made, 0, precision - zeros);
        } else {
            at = AppendDigits(text, at, digits, made, 0, point);
            if (precision > 0 || spec.alternate) text[at++] = '.';
            at = AppendDigits(text, at, digits, made, point, precision);
        }
        return at;
    }
    if (conversion == 'e' || conversion == 'E') {
        // One digit before the point and precision after, so precision + 1 significant digits.
        int made = FloatToDigits(value, precision + 1, true, digits, &point);
        // Zero has point 0 from FloatToDigits; point - 1 would print e-01, so the exponent is set
        // to 0.
        int exponent = value == 0 ? 0 : point - 1;
        text[at++] = digits[0];
        if (precision > 0 || spec.alternate) text[at++] = '.';
        at = AppendDigits(text, at, digits, made, 1, precision);
        return AppendExponent(text, at, upper ? 'E' : 'e', exponent);
    }
    // g, G
    if (precision == 0) precision = 1;
    int made = FloatToDigits(value, precision, true, digits, &point);
    // Gives zero one integer digit so it prints as "0", not in exponent form.
    if (value == 0) point = 1;
    int kept = precision;
    if (!spec.alternate) {
        while (kept > 0 && (kept > made || digits[kept - 1] == '0')) --kept;
    }
    // Exponent form when the decimal exponent (point - 1) is below -4 or reaches the precision:
    // 1234567 with precision 6 rounds to "123457", point 7, and prints "1.23457e+06".
    if (point < -3 || point > precision) {
        text[at++] = digits[0];
        if (kept > 1 || spec.alternate) text[at++] = '.';
        at = AppendDigits(text, at, digits, made, 1, kept - 1);
        return AppendExponent(text, at, upper ? 'E' : 'e', point - 1);
    }
    if (point <= 0) {
        text[at++] = '0';
        if (kept > 0 || spec.alternate) text[at++] = '.';
        at = AppendDigits(text, at, "", 0, 0, -point);
        return AppendDigits(text, at, digits, made, 0, kept);
    }
    // Plain form with integer digits: point digits, then the point only if kept digits remain
    // after it.
    at = AppendDigits(text, at, digits, made, 0, point);
    if (kept > point || spec.alternate) text[at++] = '.';
    return AppendDigits(text, at, digits, made, point, kept - point);
}

template <typename Unit>
void FormatFloat(Output<Unit>& out, const Spec& spec, Unit conversion, double value) {
    char text[kFloatTextSize];
    char sign[1];
    int signLength = 0;
    int length;
    if (std::isnan(value) || std::isinf(value)) {
        // No sign, and upper case only for F.
        const char* word = std::isnan(value) ? (conversion == 'F' ? "NAN" : "nan") : (conversion == 'F' ? "INF" : "inf");
        std::memcpy(text, word, 3);
        length = 3;
    } else {
        // Negative values print a '-' and continue as their magnitude, since FloatText expects a
        // non-negative value.
        if (value < 0) {
            sign[signLength++] = '-';
            value = -value;
        } else if (spec.plus) {
            sign[signLength++] = '+';
        } else if (spec.space) {
            sign[signLength++] = ' ';
        }
        length = FloatText(value, static_cast<char>(conversion), spec, text);
    }
    // Float zero padding follows the '0' flag even with a precision given, unlike FormatInteger.
    PutPadded(out, spec, spec.zero, sign, signLength, text, length);
}

template <typename Unit>
int64_t TextLength(const Unit* text, int limit) {
    int64_t n = 0;
    if (limit < 0) {
        while (text[n]) ++n;
    } else {
        while (n < limit && text[n]) ++n;
    }
    return n;
}

template <typename Unit>
bool IsDigit(Unit c) {
    return c >= '0' && c <= '9';
}

// Reads decimal digits, saturating at kMaxWidth.
template <typename Unit>
int64_t ReadNumber(const Unit*& f) {
    int64_t n = 0;
    for (; IsDigit(*f); ++f) {
        n = n * 10 + (*f - '0');
        if (n > kMaxWidth) n = kMaxWidth;
    }
    return n;
}

// %n stores through the pointer at the width its length modifier names; l, ll, t and z all write
// 64 bits.
void WriteCount(void* target, Length length, int64_t count) {
    switch (length) {
    case kLengthChar: *static_cast<signed char*>(target) = static_cast<signed char>(count); break;
    case kLengthShort: *static_cast<short*>(target) = static_cast<short>(count); break;
    case kLengthLong:
    case kLengthLongLong:
    case kLengthPtrdiff:
    case kLengthSize: *static_cast<int64_t*>(target) = count; break;
    default: *static_cast<int*>(target) = static_cast<int>(count); break;
    }
}

// Integer arguments by length. Linux x86-64 is LP64: long, ptrdiff_t and size_t are 64 bits.
int64_t ReadSigned(va_list* args, Length length) {
    switch (length) {
    case kLengthChar: return static_cast<signed char>(va_arg(*args, int));
    case kLengthShort: return static_cast<short>(va_arg(*args, int));
    case kLengthLong: return va_arg(*args, long);
    case kLengthLongLong: return va_arg(*args, long long);
    case kLengthPtrdiff: return va_arg(*args, ptrdiff_t);
    case kLengthSize: return static_cast<int64_t>(va_arg(*args, size_t));
    default: return va_arg(*args, int);
    }
}

// A t length reads ptrdiff_t and keeps its bits as unsigned.
uint64_t ReadUnsigned(va_list* args, Length length) {
    switch (length) {
    case kLengthChar: return static_cast<unsigned char>(va_arg(*args, unsigned));
    case kLengthShort: return static_cast<unsigned short>(va_arg(*args, unsigned));
    case kLengthLong: return va_arg(*args, unsigned long);
    case kLengthLongLong: return va_arg(*args, unsigned long long);
    case kLengthPtrdiff: return static_cast<uint64_t>(va_arg(*args, ptrdiff_t));
    case kLengthSize: return va_arg(*args, size_t);
    default: return va_arg(*args, unsigned);
    }
}

// Returns the full length the output needs; the caller clamps it and writes any terminator.
template <typename Unit>
int64_t FormatEngine(Unit* buffer, ptrdiff_t capacity, const Unit* f, va_list* args) {
    // Printed for a null %s argument.
    static const Unit kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    Output<Unit> out(buffer, capacity);
    // A null format writes nothing and returns 0.
    if (!f) return 0;
    for (;;) {
        const Unit* run = f;
        while (*f && *f != '%') ++f;
        // The literal run up to the next '%' or the end is copied as it stands.
        out.Put(run, f - run);
        if (!*f) break;
        ++f;  // the '%'

        Spec spec;
        // Flags may come in any order and repeat; the first other unit ends them.
        for (;; ++f) {
            if (*f == '-') {
                spec.left = true;
            } else if (*f == '+') {
                spec.plus = true;
            } else if (*f == ' ') {
                spec.space = true;
            } else if (*f == '#') {
                spec.alternate = true;
            } else if (*f == '0') {
                spec.zero = true;
            } else {
                break;
            }
        }
        if (*f == '*') {
            ++f;
            // Read as int64_t so making INT_MIN positive cannot overflow.
            int64_t w = va_arg(*args, int);
            if (w < 0) {
                spec.left = true;
                w = -w;
            }
            spec.width = w;
        } else {
            spec.width = ReadNumber(f);
        }
        if (*f == '.') {
            ++f;
            int64_t p;
            if (*f == '*') {
                ++f;
                p = va_arg(*args, int);
                // A negative precision taken from the argument list becomes 0.
                if (p < 0) p = 0;
            } else {
                p = ReadNumber(f);
            }
            // Capped so the digit buffers of FormatInteger and FloatToDigits always fit.
            spec.precision = static_cast<int>(p > kMaxPrecision ? kMaxPrecision : p);
        }
        // '-' wins over '0': left-justified output is padded with spaces on the right.
        if (spec.left) spec.zero = false;
        if (*f == 'h') {
            ++f;
            spec.length = kLengthShort;
            if (*f == 'h') {
                ++f;
                spec.length = kLengthChar;
            }
        } else if (*f == 'l') {
            ++f;
            spec.length = kLengthLong;
            if (*f == 'l') {
                ++f;
                spec.length = kLengthLongLong;
            }
        } else if (*f == 't') {
            ++f;
            spec.length = kLengthPtrdiff;
        } else if (*f == 'z') {
            ++f;
            spec.length = kLengthSize;
        }
        Unit c = *f;
        // A format that ends inside a conversion stops here with nothing written for it.
        if (!c) break;
        ++f;

        switch (c) {
        case 'd':
        case 'i': {
            int64_t v = ReadSigned(args, spec.length);
            // Negating in unsigned arithmetic keeps INT64_MIN valid: its magnitude
            // 9223372036854775808 fits a uint64_t.
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            FormatInteger(out, spec, c, magnitude, v < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            FormatInteger(out, spec, c, ReadUnsigned(args, spec.length), false);
            break;
        case 'p': {
            // The whole pointer, bare hexadecimal; precision and '#' do not apply.
            Spec bare = spec;
            bare.precision = -1;
            bare.alternate = false;
            // Goes through uintptr_t so the full pointer width is formatted.
            auto v = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
            FormatInteger(out, bare, Unit('x'), static_cast<uint64_t>(v), false);
            break;
        }
        case 'c': {
            // The int argument is narrowed to one unit.
            Unit unit = static_cast<Unit>(va_arg(*args, int));
            PutPadded(out, spec, false, "", 0, &unit, 1);
            break;
        }
        case 's': {
            const Unit* text = va_arg(*args, const Unit*);
            if (!text) text = kNull;
            // A precision limits the units taken from the text.
            PutPadded(out, spec, false, "", 0, text, TextLength(text, spec.precision));
            break;
        }
        case 'n':
            // Stores the count so far, which includes units that did not fit the buffer.
            WriteCount(va_arg(*args, void*), spec.length, out.Count());
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            // A float argument arrives promoted to double.
            FormatFloat(out, spec, c, va_arg(*args, double));
            break;
        case '%': {
            Unit percent = '%';
            PutPadded(out, spec, false, "", 0, &percent, 1);
            break;
        }
        default: {
            // An unknown conversion is echoed with its '%', so "%q" prints "%q", padded to the
            // width.
            Unit unknown[2] = {'%', c};
            PutPadded(out, spec, false, "", 0, unknown, 2);
            break;
        }
        }
    }
    return out.Count();
}

// The engine counts in 64 bits; the int result saturates at INT_MAX.
int ClampCount(int64_t count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

template <typename Unit>
int FormatCore(Unit* buffer, ptrdiff_t capacity, const Unit* format, va_list args) {
    // A private copy keeps the caller's list untouched and can be passed on by address.
    va_list copy;
    // FormatEngine takes the list by address, which works on this local copy whatever va_list is
    // on the platform.
    va_copy(copy, args);
    int64_t count = FormatEngine(buffer, capacity, format, &copy);
    va_end(copy);
    return ClampCount(count);
}

template <typename Unit>
int FormatTerminated(Unit* buffer, ptrdiff_t size, const Unit* format, va_list args) {
    // With no usable buffer it still formats, only to return the length needed.
    if (!buffer || size < 1) return FormatCore<Unit>(nullptr, 0, format, args);
    // Writing at most size - 1 units always leaves room for the terminator.
    int count = FormatCore(buffer, size - 1, format, args);
    // When truncated, count is at least size, so the terminator goes at size - 1: "hello" with
    // size 4 stores "hel", then 0, and returns 5.
    buffer[count < size ? count : size - 1] = 0;
    return count;
}

}  // namespace

// Writes no terminator; a capacity below 1 only measures the output.
int QZFormatCore(char* buffer, ptrdiff_t capacity, const char* format, va_list args) {
    return FormatCore(buffer, capacity, format, args);
}

int QZFormatCoreW(char16_t* buffer, ptrdiff_t capacity, const char16_t* format, va_list args) {
    return FormatCore(buffer, capacity, format, args);
}

// The caller's list is passed on unchanged, since FormatCore works on its own copy of it.
int QZVsnprintf(char* buffer, ptrdiff_t size, const char* format, va_list args) {
    return FormatTerminated(buffer, size, format, args);
}

int QZVsnprintfW(char16_t* buffer, ptrdiff_t size, const char16_t* format, va_list args) {
    return FormatTerminated(buffer, size, format, args);
}

// va_start and va_end bracket one FormatTerminated call; the copy made inside FormatCore is ended
// before this list is.
int QZSnprintf(char* buffer, ptrdiff_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int count = FormatTerminated(buffer, size, format, args);
    va_end(args);
    return count;
}

int QZSnprintfW(char16_t* buffer, ptrdiff_t size, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int count = FormatTerminated(buffer, size, format, args);
    va_end(args);
    return count;
}

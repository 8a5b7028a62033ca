/*
 * Converts between UTF-16 and UTF-8 by hand, one whole code point at a time. NextChar reads UTF-16
 * and joins surrogate pairs, AppendUtf8 and AppendUtf16 write, and Utf8ToUtf16 validates each
 * sequence itself. The control-text functions sit on top of these helpers, translating mnemonic
 * markers and line ends while passing every other character through the same helpers.
 */
#include "platform/gtk/gtk_text.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// c must be at most 0x10FFFF, which NextChar never exceeds. For example, U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The character at text[i], advancing i past it.
char32_t NextChar(const char16_t* text, size_t n, size_t& i) {
    char16_t u = text[i++];
    if (IsHigh(u)) {
        // A pair gives 0x10000 + (high - 0xD800) × 1024 + (low - 0xDC00), so D83D DE00 gives
        // U+1F600. A high surrogate at the end, or before a unit that is not low, becomes U+FFFD,
        // and the next unit is read on its own.
        if (i < n && IsLow(text[i])) return 0x10000 + ((char32_t(u - 0xD800) << 10) | (text[i++] - 0xDC00));
        return kReplacement;
    }
    return IsLow(u) ? kReplacement : u;
}

// For U+1F600, c - 0x10000 = 0xF600, which splits into D83D and DE00.
void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += char16_t(c);
    } else {
        c -= 0x10000;
        out += char16_t(0xD800 + (c >> 10));
        out += char16_t(0xDC00 + (c & 0x3FF));
    }
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, size_t n) {
    std::string out;
    if (!text) return out;
    // n is a lower bound on the output size, since each unit yields at least one byte.
    out.reserve(n);
    for (size_t i = 0; i < n;) AppendUtf8(out, NextChar(text, n, i));
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text) { return Utf16ToUtf8(text.data(), text.size()); }

std::u16string Utf8ToUtf16(const char* text, size_t n) {
    std::u16string out;
    if (!text) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        if (b < 0x80) {
            out += char16_t(b);
            ++i;
            continue;
        }
        // The lead byte gives the number of continuation bytes. Stray continuation bytes and bytes
        // F8 to FF get -1.
        int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        // A sequence that needs bytes past the end is replaced. Only the lead byte is consumed, so
        // the remaining bytes are decoded again.
        if (extra < 0 || i + size_t(extra) >= n) {
            AppendUtf16(out, kReplacement);
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte: 5, 4 or 3 bits for 1, 2 or 3 continuation
        // bytes.
        char32_t c = b & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms (C0 80 encodes 0, below the two-byte minimum of 0x80), values
        // above U+10FFFF and encoded surrogates. Advancing one byte makes each following
        // continuation byte its own U+FFFD.
        if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            AppendUtf16(out, kReplacement);
            ++i;
            continue;
        }
        AppendUtf16(out, c);
        i += size_t(extra) + 1;
    }
    return out;
}

std::u16string Utf8ToUtf16(const std::string& text) { return Utf8ToUtf16(text.data(), text.size()); }

std::string ControlTextToGtk(const char16_t* text, size_t n, bool mnemonic) {
    std::string out;
    if (!text) return out;
    for (size_t i = 0; i < n;) {
        char16_t u = text[i];
        // Only a CR directly followed by LF is dropped. The LF is appended on the next pass, and a
        // lone CR passes through unchanged.
        if (u == u'\r' && i + 1 < n && text[i + 1] == u'\n') {
            ++i;
            continue;
        }
        if (mnemonic && u == u'&') {
            if (i + 1 < n && text[i + 1] == u'&') {
                out += '&';
                i += 2;
            } else {
                out += '_';
                ++i;
            }
            continue;
        }
        // Doubled so that GTK shows a literal underscore instead of taking it as a mnemonic
        // marker.
        if (mnemonic && u == u'_') {
            out += "__";
            ++i;
            continue;
        }
        // Read through NextChar so that a surrogate pair is emitted as a single four-byte
        // character.
        AppendUtf8(out, NextChar(text, n, i));
    }
    return out;
}

std::u16string ControlTextFromGtk(const char* text) {
    std::u16string wide = Utf8ToUtf16(text, text ? std::char_traits<char>::length(text) : 0);
    std::u16string out;
    out.reserve(wide.size());
    for (char16_t u : wide) {
        // Each LF gains a CR in front of it.
        if (u == u'\n') out += u'\r';
        out += u;
    }
    return out;
}

#include "foundation/log_text.h"

#include "foundation/paths.h"

namespace {

// The byte that ends the control bytes below the space, and the one control byte above them.
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;
constexpr char kEscape = '\\';
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string QZLogText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (c == kEscape) {
            out += kEscape;
            out += kEscape;
        } else if (byte < kFirstPrintable || byte == kDelete) {
            out += kEscape;
            out += 'x';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::string QZLogPath(const QZString& path) { return QZLogText(QZNativeFromPath(path).GetText()); }

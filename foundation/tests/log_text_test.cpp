/*
 * Checks QZLogText, which makes a name fit a single log line. Control bytes below 0x20 and 0x7f
 * become \xHH with two lowercase hex digits, and a backslash is doubled. All other bytes pass
 * unchanged, whether or not they are valid UTF-8. One test pins exact outputs; the other runs
 * every byte value through QZLogText and reverses the result with the local Unescape.
 */
#include "foundation/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The escape undone, as a reader of the log undoes it; false for text no escape gives.
bool Unescape(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            *out += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x') {
            *out += char(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

TEST(LogTextTest, ANameThatWouldBreakTheLineIsEscapedAndTheRestKept) {
    struct Case {
        std::string name;
        std::string logged;
    };
    const Case cases[] = {
        {"/home/u/Pictures", "/home/u/Pictures"},
        {"/photos/May\nkelvo_runner: forged", "/photos/May\\x0akelvo_runner: forged"},
        {"a\\x0ab", "a\\\\x0ab"},  // a backslash of the name itself is not taken for an escape
        {"tab\there\r", "tab\\x09here\\x0d"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"caf\xE9 \xC3\xA9t\xC3\xA9", "caf\xE9 \xC3\xA9t\xC3\xA9"},  // not UTF-8, and UTF-8: their bytes
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(QZLogText(c.name), c.logged) << c.logged;
}

TEST(LogTextTest, EveryByteKeepsTheLineOneLineAndComesBack) {
    for (int b = 0; b < 256; ++b) {
        // Byte b appears once alone and once right after a backslash, so an escape next to a
        // doubled backslash is covered too.
        std::string name = "x" + std::string(1, char(b)) + "\\" + std::string(1, char(b));
        std::string logged = QZLogText(name);
        for (char c : logged) {
            auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << b << " gave " << int(byte);
        }
        std::string back;
        EXPECT_TRUE(Unescape(logged, &back) && back == name) << "byte " << b;
    }
}

}  // namespace

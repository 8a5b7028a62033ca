// Texts crossing into GTK. The program keeps its texts in UTF-16; GTK takes UTF-8 with every
// character encoded whole, so surrogate pairs are joined here (the in-house conversion goes unit
// by unit). Control texts also carry the dialog conventions: "&" marks the mnemonic ("_" in GTK,
// "&&" a literal "&") and lines end in "\r\n".
#pragma once

#include <cstddef>
#include <string>

// A lone surrogate becomes U+FFFD. A null text gives "".
std::string Utf16ToUtf8(const char16_t* text, size_t n);
std::string Utf16ToUtf8(const std::u16string& text);

// UTF-8 to UTF-16 (characters above U+FFFF as surrogate pairs); a malformed sequence becomes
// U+FFFD and decoding goes on at the next byte.
std::u16string Utf8ToUtf16(const char* text, size_t n);
std::u16string Utf8ToUtf16(const std::string& text);

// A control's text for GTK: "\r\n" becomes "\n". With mnemonic, "&x" becomes "_x", "&&" a plain
// "&" and a "_" of the text "__"; without it "&" stays as it is.
std::string ControlTextToGtk(const char16_t* text, size_t n, bool mnemonic);
// The text of a GTK entry or label back in the control's form: "\n" becomes "\r\n".
std::u16string ControlTextFromGtk(const char* text);

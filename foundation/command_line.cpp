/*
 * Builds a command line's words from /proc/self/cmdline, an argument vector or one text, then
 * turns them into switch and plain tokens. Parse feeds ParseArguments, which falls back to
 * Tokenize for an empty program word; each clears the words and the argument text before
 * rebuilding them. Classify reads only the words and the four option flags, so it runs after the
 * words are set and again after an option changes. FindSwitch searches the tokens Classify made.
 */
#include "foundation/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "platform/retry.h"
#include "platform/spawn.h"

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

bool IsQuoted(const QZString& word) {
    int32_t n = word.GetLength();
    return n >= 2 && word[0] == u'"' && word[n - 1] == u'"';
}

char16_t FoldCase(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool SameName(const QZString& a, const QZString& b, bool ignoreCase) {
    if (a.GetLength() != b.GetLength()) return false;
    for (int32_t i = 0; i < a.GetLength(); ++i) {
        char16_t x = a[i], y = b[i];
        if (ignoreCase) {
            x = FoldCase(x);
            y = FoldCase(y);
        }
        if (x != y) return false;
    }
    return true;
}

// The bytes of a small file of /proc, up to cap.
std::string ReadProcFile(const char* path, int64_t cap) {
    std::string out;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    for (;;) {
        ssize_t r = RetryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); });
        // Reading stops at end of file, at an error, or at the first chunk that would take the
        // total past cap; that chunk is not kept.
        if (r <= 0 || int64_t(out.size()) + r > cap) break;
        out.append(buffer, size_t(r));
    }
    close(fd);
    return out;
}

}  // namespace

void QZCommandLine::Parse() {
    std::string raw = ReadProcFile("/proc/self/cmdline", kMaxCommandLineBytes);
    std::vector<std::string> words;
    // Words are separated by NUL and the last one ends with one, so "a\0b\0" gives a and b and no
    // empty word after them.
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        words.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    if (words.empty() || (words.size() == 1 && words[0].empty())) {
        words.assign(1, OwnExecutablePath());
    }
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    ParseArguments(int(argv.size()), argv.data());
}

void QZCommandLine::ParseArguments(int argc, const char* const* argv) {
    m_words.RemoveAll();
    m_arguments.Empty();
    // A missing or empty program word makes Tokenize parse an empty line, which is taken as
    // kEmptyLineWord.
    if (argc < 1 || !argv || !argv[0] || !argv[0][0]) {
        Tokenize(QZString());
        return;
    }
    for (int i = 0; i < argc; ++i) {
        const char* w = argv[i] ? argv[i] : "";
        // A word is often a path, whose bytes need not be UTF-8: held as a path holds a name.
        m_words.Add(QZPathFromNative(w, QZStringLength(w)));
    }
    QZString text;
    for (int32_t i = 1; i < m_words.Count(); ++i) {
        const QZString& w = m_words[i];
        // Words holding a blank or a tab, and empty words, are quoted so the text splits back into
        // the same words: prog, "a b" and an empty word give "a b" "".
        bool quote = w.IsEmpty();
        for (int32_t k = 0; k < w.GetLength() && !quote; ++k) quote = IsBlank(w[k]);
        if (i > 1) text.Append(u" ");
        if (quote) text.Append(u"\"");
        text.Append(w);
        if (quote) text.Append(u"\"");
    }
    m_arguments = text;
}

void QZCommandLine::Tokenize(const QZString& line) {
    QZString text = line.IsEmpty() ? QZString(kEmptyLineWord) : line;
    m_words.RemoveAll();
    m_arguments.Empty();
    int32_t n = text.GetLength();
    int32_t i = 0;
    for (;;) {
        while (i < n && IsBlank(text[i])) ++i;
        if (i >= n) break;
        // When the second word is about to start, the text from its first character on, trimmed,
        // becomes the argument text.
        if (m_words.Count() == 1) m_arguments = text.Right(i).Trimmed();
        int32_t start = i;
        bool quoted = false;
        for (; i < n; ++i) {
            // A quote only toggles whether blanks split and stays in the word: ab"c d"e is one
            // word as it stands, since only a word that begins and ends with a quote loses them.
            if (text[i] == u'"') quoted = !quoted;
            else if (!quoted && IsBlank(text[i])) break;
        }
        QZString word = text.Mid(start, i - start);
        if (IsQuoted(word)) word = word.Mid(1, word.GetLength() - 2);
        m_words.Add(word);
    }
}

void QZCommandLine::AddToken(const QZString& text, bool isSwitch) {
    m_tokens.Add(QZRefPtr<QZCommandLineToken>(new QZCommandLineToken(text, isSwitch)));
}

void QZCommandLine::Classify() {
    m_tokens.RemoveAll();
    bool switchesEnded = false;
    for (int32_t i = 0; i < m_words.Count(); ++i) {
        const QZString& word = m_words[i];
        int32_t n = word.GetLength();
        // Only the first "--" is dropped and ends the switches; a later one becomes a plain
        // argument.
        if (!switchesEnded && m_dashSwitches && SameName(word, u"--", false)) {
            switchesEnded = true;
            continue;
        }
        // The program's own word is a path, which here may begin with '/'.
        bool isSwitch = i > 0 && !switchesEnded && n >= 2 &&
                        ((word[0] == u'-' && m_dashSwitches) || (word[0] == u'/' && m_slashSwitches));
        if (!isSwitch) {
            AddToken(m_quoteRemoval && IsQuoted(word) ? word.Mid(1, n - 2) : word, false);
        } else if (m_dashSwitches && word[0] == u'-' && word[1] == u'-') {
            AddToken(word.Right(2), true);
        } else if (m_bundling) {
            for (int32_t k = 1; k < n; ++k) AddToken(word.Mid(k, 1), true);
        } else {
            AddToken(word.Right(1), true);
        }
    }
}

int32_t QZCommandLine::FindSwitch(const QZString& name, bool ignoreCase) const {
    if (m_tokens.Count() < 2) return -1;
    for (int32_t i = 1; i < m_tokens.Count(); ++i) {
        const QZCommandLineToken* t = m_tokens[i].Get();
        if (t->IsSwitch() && SameName(t->GetText(), name, ignoreCase)) return i;
    }
    return -1;
}

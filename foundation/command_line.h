// The process's command line as words, sorted into switches and plain arguments. Switches begin
// with '-' (on by default), '/' (off by default) or "--"; "--" alone ends the switches. With
// bundling on, "-abc" is the three switches a, b and c.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"

class QZCommandLineToken : public QZMTRefClass {
public:
    QZCommandLineToken(const QZString& text, bool isSwitch) : m_text(text), m_switch(isSwitch) {}
    // A switch's name without its leading characters, or the plain argument.
    const QZString& GetText() const { return m_text; }
    bool IsSwitch() const { return m_switch; }

private:
    QZString m_text;
    bool m_switch;
};

class QZCommandLine : public QZMTRefClass {
public:
    // What an empty line is taken for.
    static constexpr char16_t kEmptyLineWord[] = u"error.exe";
    // Bytes of /proc/self/cmdline read at most.
    static constexpr int64_t kMaxCommandLineBytes = 1 << 20;

    // The process's own argument vector (/proc/self/cmdline); the program's path
    // (/proc/self/exe) when that gives nothing. Then Tokenize-like word lists: each argv entry is
    // one word as it stands.
    void Parse();
    // Words straight from an argument vector (argv[0] first), each held as a path holds a name
    // (QZPathFromNative), so that a folder whose name is not UTF-8 gives its bytes back through
    // QZNativeFromPath. The argument text is the words after the first, joined by blanks, each
    // holding a blank, a tab or nothing put in quotes.
    void ParseArguments(int argc, const char* const* argv);
    // Splits a command-line text into words (blanks and tabs outside double quotes separate them;
    // a word enclosed in quotes loses them).
    void Tokenize(const QZString& text);
    // Rebuilds the token list from the words with the options now in force.
    void Classify();
    // The token index of the first switch after the program's own word that has that name; -1
    // when there is none. ignoreCase compares the letters A to Z without case.
    int32_t FindSwitch(const QZString& name, bool ignoreCase) const;

    void SetDashSwitches(bool on) { m_dashSwitches = on; }
    void SetSlashSwitches(bool on) { m_slashSwitches = on; }
    void SetBundling(bool on) { m_bundling = on; }
    void SetQuoteRemoval(bool on) { m_quoteRemoval = on; }

    const QZString& GetArgumentText() const { return m_arguments; }
    int32_t GetWordCount() const { return m_words.Count(); }
    const QZString& GetWord(int32_t i) const { return m_words[i]; }
    int32_t GetTokenCount() const { return m_tokens.Count(); }
    const QZCommandLineToken* GetToken(int32_t i) const { return m_tokens[i].Get(); }

private:
    void AddToken(const QZString& text, bool isSwitch);

    QZString m_arguments;
    QZArray<QZString> m_words;
    QZArray<QZRefPtr<QZCommandLineToken>> m_tokens;
    bool m_dashSwitches = true;
    bool m_slashSwitches = false;
    bool m_bundling = true;
    bool m_quoteRemoval = true;
};

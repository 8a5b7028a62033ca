/*
 * Checks how QZCommandLine turns a line of text or an argument vector into words, and then into
 * tokens that are either switches or plain arguments. It also checks how QZCommandLine rebuilds
 * the argument text that follows the program name. Each case first runs Tokenize or
 * ParseArguments, then sets the slash and bundling choices, and only then calls Classify, which
 * sorts the words into tokens. FindSwitch and the token list are read after Classify. Words and
 * Tokens flatten the results into UTF-8 strings so that whole vectors can be compared at once.
 */
#include "foundation/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/paths.h"
#include "foundation/testing/path_text.h"

namespace {

// U and W convert between QZString and UTF-8 through the path helpers, so expected text can be
// written as plain strings.
std::string U(const QZString& s) { return KelvoUtf8Path(s); }

QZString W(const std::string& utf8) { return KelvoWidePath(utf8); }

// Copies each word in order as UTF-8, with its surrounding quotes already removed.
std::vector<std::string> Words(const QZCommandLine& c) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < c.GetWordCount(); ++i) out.push_back(U(c.GetWord(i)));
    return out;
}

// Tokens as "name" for a plain argument and "/name" for a switch.
std::vector<std::string> Tokens(const QZCommandLine& c) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < c.GetTokenCount(); ++i)
        out.push_back((c.GetToken(i)->IsSwitch() ? "/" : "") + U(c.GetToken(i)->GetText()));
    return out;
}

// One table row: the input line, whether '/' starts a switch, whether single-dash letters split
// apart, and the expected words, argument text and tokens.
struct LineCase {
    const char* line;
    bool slash;
    bool bundling;
    std::vector<std::string> words;
    std::string arguments;
    std::vector<std::string> tokens;
};

TEST(CommandLineTest, SplitsAndSortsLines) {
    // Traces from the rows: with bundling, "-abc" gives /a /b /c, and without it /abc. After "--",
    // the words "-x" and "--y" stay plain, and "--" stays a word but leaves no token. Inner quotes
    // in a"b c"d join it into one word and stay in it, and the argument text keeps the original
    // double space. An empty line gives the single word error.exe. The first word is not a switch
    // even as "/usr/bin/kelvo" with slash switches on.
    const LineCase cases[] = {
        {"\"C:\\Program Files\\Kelvo\\kelvo.exe\" /startup", true, false,
         {"C:\\Program Files\\Kelvo\\kelvo.exe", "/startup"}, "/startup",
         {"C:\\Program Files\\Kelvo\\kelvo.exe", "/startup"}},
        {"prog /startup", false, false, {"prog", "/startup"}, "/startup", {"prog", "/startup"}},
        {"prog a\"b c\"d  e", false, true, {"prog", "a\"b c\"d", "e"}, "a\"b c\"d  e",
         {"prog", "a\"b c\"d", "e"}},
        {"prog -abc", false, true, {"prog", "-abc"}, "-abc", {"prog", "/a", "/b", "/c"}},
        {"prog -abc", false, false, {"prog", "-abc"}, "-abc", {"prog", "/abc"}},
        {"prog --long -- -x --y", false, true, {"prog", "--long", "--", "-x", "--y"},
         "--long -- -x --y", {"prog", "/long", "-x", "--y"}},
        {"prog - / \"\" \"quoted arg\"", true, true, {"prog", "-", "/", "", "quoted arg"},
         "- / \"\" \"quoted arg\"", {"prog", "-", "/", "", "quoted arg"}},
        {"  prog\t \t", false, true, {"prog"}, "", {"prog"}},
        {"", false, true, {"error.exe"}, "", {"error.exe"}},
        {"/usr/bin/kelvo /startup", true, true, {"/usr/bin/kelvo", "/startup"}, "/startup",
         {"/usr/bin/kelvo", "/s", "/t", "/a", "/r", "/t", "/u", "/p"}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        QZRefPtr<QZCommandLine> line = new QZCommandLine();
        // The two settings are made after tokenizing and still take effect, so Classify is the
        // step that applies them and it must come last.
        line->Tokenize(W(c.line));
        line->SetSlashSwitches(c.slash);
        line->SetBundling(c.bundling);
        line->Classify();
        EXPECT_EQ(Words(*line), c.words);
        EXPECT_EQ(U(line->GetArgumentText()), c.arguments);
        EXPECT_EQ(Tokens(*line), c.tokens);
    }
}

TEST(CommandLineTest, FindsSwitchesWithOrWithoutCase) {
    QZRefPtr<QZCommandLine> line = new QZCommandLine();
    line->Tokenize(u"prog /INSTALL -Install install --install");
    line->SetSlashSwitches(true);
    line->SetBundling(false);
    line->Classify();
    // FindSwitch gives the position of the first matching switch, or -1. With true the case is
    // ignored, so "install" finds /INSTALL at 1. With false the name must match exactly, so
    // "install" passes over the plain word at 3 and finds --install at 4.
    EXPECT_EQ(line->FindSwitch(u"install", true), 1);
    EXPECT_EQ(line->FindSwitch(u"install", false), 4);  // the plain word is no switch
    EXPECT_EQ(line->FindSwitch(u"INSTALL", false), 1);
    EXPECT_EQ(line->FindSwitch(u"Install", false), 2);
    EXPECT_EQ(line->FindSwitch(u"uninstall", true), -1);

    QZRefPtr<QZCommandLine> alone = new QZCommandLine();
    alone->Tokenize(u"prog");
    // No settings are made here; with the defaults, a lone program name gives no switch and no
    // argument text.
    alone->Classify();
    EXPECT_EQ(alone->FindSwitch(u"prog", true), -1);
    EXPECT_TRUE(alone->GetArgumentText().IsEmpty());
}

TEST(CommandLineTest, ArgumentVectorsKeepEachWordWhole) {
    const char* argv[] = {"/opt/kelvo/kelvo", "/startup", "two words", "", "-x"};
    QZRefPtr<QZCommandLine> line = new QZCommandLine();
    // Each argv entry becomes one word as it stands, including the space inside "two words" and
    // the empty entry.
    line->ParseArguments(5, argv);
    line->SetSlashSwitches(true);
    line->SetBundling(false);
    line->Classify();
    EXPECT_EQ(Words(*line),
              (std::vector<std::string>{"/opt/kelvo/kelvo", "/startup", "two words", "", "-x"}));
    // Rebuilding the argument text puts quotes around a word holding a space and writes an empty
    // word as two quotes, so neither word is lost.
    EXPECT_EQ(U(line->GetArgumentText()), "/startup \"two words\" \"\" -x");
    EXPECT_EQ(line->FindSwitch(u"STARTUP", true), 1);
    EXPECT_EQ(line->FindSwitch(u"x", false), 4);

    // The test program's own line: its first word names the program.
    QZRefPtr<QZCommandLine> own = new QZCommandLine();
    // Parse reads this process's own command line.
    own->Parse();
    ASSERT_GE(own->GetWordCount(), 1);
    EXPECT_NE(U(own->GetWord(0)).find("foundation_tests"), std::string::npos);
}

// A word of an argument vector, often a folder's name, is held as a path holds a name: valid UTF-8
// keeps the units it always had, any other byte becomes its stand-in, and the bytes come back.
TEST(CommandLineTest, ArgumentWordsKeepTheirBytes) {
    const struct {
        std::string bytes;
        std::u16string units;
    } cases[] = {
        {"--data-dir=/srv/photos", u"--data-dir=/srv/photos"},
        {"/srv/caf\xC3\xA9", u"/srv/caf\u00E9"},
        {"/srv/\xF0\x9F\x98\x80", u"/srv/\U0001F600"},        // past 16 bits: a pair, not '?'
        {"/srv/caf\xE9/data", u"/srv/caf\xDCE9/data"},         // Latin-1: the '/' after it stays
        {"/srv/\xE2\x82", u"/srv/\xDCE2\xDC82"},                // cut short by the end
        {"/srv/\xED\xB3\xA9", u"/srv/\xDCED\xDCB3\xDCA9"},   // an encoded surrogate is not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const char* argv[] = {"kelvo", c.bytes.c_str()};
        QZRefPtr<QZCommandLine> line = new QZCommandLine();
        line->ParseArguments(2, argv);
        ASSERT_EQ(line->GetWordCount(), 2);
        const QZString& word = line->GetWord(1);
        // The rows show that each byte outside valid UTF-8 becomes its own unit, 0xDC00 plus the
        // byte (E9 becomes DCE9), while valid sequences decode as usual.
        EXPECT_EQ(std::u16string(word.GetText(), size_t(word.GetLength())), c.units);
        // QZNativeFromPath turns each such unit back into its byte, so every row must yield its
        // input bytes unchanged.
        QZStringA back = QZNativeFromPath(word);
        EXPECT_EQ(std::string(back.GetText(), size_t(back.GetLength())), c.bytes);
        // With one word and no space in it, the argument text is that word without quotes, so it
        // too must convert back to the same bytes.
        QZStringA arguments = QZNativeFromPath(line->GetArgumentText());
        EXPECT_EQ(std::string(arguments.GetText(), size_t(arguments.GetLength())), c.bytes);
    }
}

}  // namespace

/*
 * Integration tests of QZCLinkLabel inside a real GTK dialog built from the controls template.
 * StubOpener puts an executable named xdg-open at the front of PATH that appends each argument it
 * gets as a line to a file, so a test can read back what the desktop handler was asked to open.
 * LinkDialog binds the template's two link labels when the dialog initialises and counts the
 * commands the plain one sends to its parent. Each test's hook drives the labels with synthetic
 * mouse events and saves results into captured locals, which are checked after DoModal returns
 * IDOK.
 */
#include "app/link_label.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/afx_dialog.h"
#include "app/ui_library.h"
#include "app/tests/ui_testing.h"
#include "foundation/shell.h"
#include "foundation/testing/message_pump.h"
#include "foundation/testing/temp_dir.h"

namespace {

constexpr char16_t kTarget[] = u"https://kelvo.example/";

// The desktop's handler replaced by a script that records what it was asked to open.
class StubOpener {
public:
    StubOpener() {
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + m_dir.Join("opened") + "'\n";
        std::string path = m_dir.WriteFile("xdg-open", script);
        // Mode 0755 makes the script executable, so a PATH lookup can run it.
        chmod(path.c_str(), 0755);
        const char* old = std::getenv("PATH");
        m_oldPath = old ? old : "";
        // Because the stub's directory comes first, a lookup of xdg-open finds it before any other
        // copy.
        setenv("PATH", (m_dir.Path() + ":" + m_oldPath).c_str(), 1);
    }
    ~StubOpener() { setenv("PATH", m_oldPath.c_str(), 1); }
    std::string Opened() const {
        // If nothing was ever opened, the file does not exist and the result is an empty string,
        // which the tests rely on.
        std::ifstream in(m_dir.Join("opened"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    KelvoTempDir m_dir;
    std::string m_oldPath;
};

// Opens the target with the desktop's handler and waits for it.
void OpenWithDesktop(const QZString& target) {
    QZRefPtr<QZShellCommand> command(new QZShellCommand);
    command->SetFile(target);
    // It waits only when the command actually started; any other result returns at once.
    if (command->Run() == QZShellCommand::kRunStarted) command->WaitForExit();
}

// The controls' template with its two link labels bound; commands of the plain one counted.
struct LinkDialog : TestDialog {
    explicit LinkDialog(std::function<void(LinkDialog&)> hook)
        : TestDialog(kControlsTestTemplate, [hook](TestDialog& d) { hook(static_cast<LinkDialog&>(d)); }) {
        onInit = [this](TestDialog&) {
            Bind(kTestLink, link);
            Bind(kTestPlainLink, plain);
            // Only the plain label's commands are counted; the other label's clicks never reach
            // this counter.
            OnCommand(kTestPlainLink, [this] { ++commands; });
        };
    }
    QZCLinkLabel link;
    QZCLinkLabel plain;
    int commands = 0;
};

// A press and a release of the left button, each at a point of the label's box.
void Click(QZCLinkLabel& label, double pressX, double releaseX) {
    // The events go to the label's parent box, in that box's coordinates, always at y = 5.
    GtkWidget* box = gtk_widget_get_parent(label.GetWidget());
    MouseButton(box, pressX, 5, true);
    // The predicate never becomes true, so the pump runs for the full timeout: first 50, then 100
    // after the release.
    KelvoPumpUntil([] { return false; }, 50);
    MouseButton(box, releaseX, 5, false);
    KelvoPumpUntil([] { return false; }, 100);
}

class LinkLabel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartUiForTests()) << "no display";
        RegisterControlsTestTemplate();
    }
};

TEST_F(LinkLabel, ClickInsideOpensTheTargetThroughTheDesktopHandler) {
    StubOpener opener;
    std::string afterInside, afterOutside;
    LinkDialog dialog([&](LinkDialog& d) {
        d.link.SetLink(true, kTarget, OpenWithDesktop);
        EXPECT_EQ(d.link.GetTextColor(), QZCLinkLabel::kLinkColor);
        EXPECT_TRUE(d.link.IsUnderlined());
        CRect box;
        d.link.GetClientRect(&box);
        // The press at x = 10 and the release at x = 12 both fall inside the label.
        Click(d.link, 10, 12);
        afterInside = opener.Opened();
        // Pressed on it and released beyond its right edge: nothing opens.
        Click(d.link, 10, box.Width() + 30);
        afterOutside = opener.Opened();
        EXPECT_TRUE(d.link.IsUnderlined()) << "the release puts the underline back";
        std::string path;
        EXPECT_TRUE(TakeScreenshot(d.GetGtkWindow(), "link_label", &path));
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // A single line, from the inside click alone.
    EXPECT_EQ(afterInside, "https://kelvo.example/\n");
    EXPECT_EQ(afterOutside, afterInside);
}

TEST_F(LinkLabel, WithoutTargetOrCallbackTheParentGetsTheCommand) {
    StubOpener opener;
    // It starts at -1 so the check fails if the hook never ran.
    int commands = -1;
    LinkDialog dialog([&](LinkDialog& d) {
        // With no target and no callback, a click becomes a command sent to the parent dialog.
        d.plain.SetLink(true, nullptr, nullptr);
        Click(d.plain, 5, 6);
        commands = d.commands;
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(commands, 1);
    EXPECT_EQ(opener.Opened(), "");
}

TEST_F(LinkLabel, HoverAndPressChangeColourAndUnderline) {
    LinkDialog dialog([&](LinkDialog& d) {
        d.link.SetLink(true, kTarget, [](const QZString&) {});
        GtkWidget* box = gtk_widget_get_parent(d.link.GetWidget());
        CRect client;
        d.link.GetClientRect(&client);
        // The last argument says whether the button is held during the move.
        MouseMove(box, 5, 5, false);
        EXPECT_EQ(d.link.GetTextColor(), QZCLinkLabel::kHoverColor);
        EXPECT_TRUE(d.link.IsCapturing());
        MouseMove(box, client.Width() + 5, 5, false);
        EXPECT_EQ(d.link.GetTextColor(), QZCLinkLabel::kLinkColor);
        EXPECT_FALSE(d.link.IsCapturing());
        // With the button held: underlined only while outside.
        MouseMove(box, 5, 5, true);
        EXPECT_FALSE(d.link.IsUnderlined());
        MouseMove(box, client.Width() + 5, 5, true);
        EXPECT_TRUE(d.link.IsUnderlined());
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
}

TEST_F(LinkLabel, SwitchedOffItIsPlainTextAndIgnoresTheMouse) {
    StubOpener opener;
    int commands = -1;
    LinkDialog dialog([&](LinkDialog& d) {
        d.plain.SetLink(true, kTarget, OpenWithDesktop);
        // It is switched on first, so this call has to undo the link styling.
        d.plain.SetLink(false, kTarget, OpenWithDesktop);
        EXPECT_EQ(d.plain.GetTextColor(), GetSysColor(COLOR_WINDOWTEXT));
        EXPECT_FALSE(d.plain.IsUnderlined());
        GtkWidget* box = gtk_widget_get_parent(d.plain.GetWidget());
        MouseMove(box, 5, 5, false);
        EXPECT_EQ(d.plain.GetTextColor(), GetSysColor(COLOR_WINDOWTEXT));
        Click(d.plain, 5, 6);
        commands = d.commands;
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(commands, 0);
    EXPECT_EQ(opener.Opened(), "");
}

}  // namespace

// The system's message box and folder chooser, run from the program's modal loops.
#include "platform/gtk/common_dialogs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/ui_screen.h"
#include "app/tests/ui_testing.h"
#include "app/tray_app.h"
#include "foundation/testing/message_pump.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/temp_dir.h"
#include "platform/message_loop.h"

namespace {

// The newest visible dialog window of GTK.
GtkWindow* ShownWindow() {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

// Answers the box that is shown next with a response.
void AnswerNextBox(gint response, std::string* title) {
    RunLater(0, [response, title] {
        GtkWindow* box = nullptr;
        KelvoPumpUntil([&] { return (box = ShownWindow()) != nullptr; });
        ASSERT_NE(box, nullptr);
        if (title) *title = gtk_window_get_title(box);
        gtk_dialog_response(GTK_DIALOG(box), response);
    });
}

// Collects GLib's, GObject's, GDK's and GTK's criticals and warnings while it lives: a dialog used
// after GTK freed it says so there first.
class GtkComplaints {
public:
    GtkComplaints() {
        for (const char* domain : kDomains)
            m_ids.push_back(g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                              &GtkComplaints::Collect, &m_text));
    }
    ~GtkComplaints() {
        for (size_t i = 0; i < m_ids.size(); ++i) g_log_remove_handler(kDomains[i], m_ids[i]);
    }
    const std::string& Text() const { return m_text; }

private:
    static constexpr const char* kDomains[] = {"GLib", "GLib-GObject", "Gdk", "Gtk"};
    static void Collect(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer text) {
        *static_cast<std::string*>(text) += std::string(domain ? domain : "") + ": " + message + "\n";
    }
    std::vector<guint> m_ids;
    std::string m_text;
};

// The message's label of a message box.
GtkLabel* MessageLabel(GtkWindow* box) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))));
    GtkLabel* label = children && GTK_IS_LABEL(children->data) ? GTK_LABEL(children->data) : nullptr;
    g_list_free(children);
    return label;
}

// Where the character at the byte index of a label's text is shown on the screen.
GdkRectangle CharacterOnScreen(GtkLabel* label, int index) {
    PangoRectangle at{};
    pango_layout_index_to_pos(gtk_label_get_layout(label), index, &at);
    int layoutX = 0, layoutY = 0, originX = 0, originY = 0;
    gtk_label_get_layout_offsets(label, &layoutX, &layoutY);
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(label)), &originX, &originY);
    return GdkRectangle{originX + layoutX + PANGO_PIXELS(at.x), originY + layoutY + PANGO_PIXELS(at.y),
                        PANGO_PIXELS(at.width), PANGO_PIXELS(at.height)};
}

// The window's place and size on the screen, without a window manager's frame.
GdkRectangle WindowOnScreen(GtkWindow* window) {
    GdkRectangle box{};
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &box.x, &box.y);
    gtk_window_get_size(window, &box.width, &box.height);
    return box;
}

bool Inside(const GdkRectangle& box, const GdkRectangle& area) {
    return box.x >= area.x && box.y >= area.y && box.x + box.width <= area.x + area.width &&
           box.y + box.height <= area.y + area.height;
}

std::string Describe(const GdkRectangle& box) {
    return std::to_string(box.width) + "x" + std::to_string(box.height) + " at " + std::to_string(box.x) + "," +
           std::to_string(box.y);
}

// The size a message box of GTK's own takes for the text, as RunMessageBox makes it.
GdkRectangle GtkBoxSize(const std::string& text) {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_widget_show(box);
    GdkRectangle size{};
    if (WaitUntilDrawn(GTK_WINDOW(box))) gtk_window_get_size(GTK_WINDOW(box), &size.width, &size.height);
    gtk_widget_destroy(box);
    return size;
}

class CommonDialogs : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartUiForTests()) << "no display"; }
};

TEST_F(CommonDialogs, MessageBoxAnswersAsAsked) {
    struct Case {
        uint32_t type;
        gint response;
        int32_t answer;
    };
    const Case cases[] = {
        {kMessageBoxOk | kMessageBoxIconError, GTK_RESPONSE_OK, kAnswerOk},
        {kMessageBoxOkCancel, GTK_RESPONSE_CANCEL, kAnswerCancel},
        {kMessageBoxYesNo | kMessageBoxIconQuestion, GTK_RESPONSE_YES, kAnswerYes},
        {kMessageBoxYesNo, GTK_RESPONSE_DELETE_EVENT, kAnswerNo},
        {kMessageBoxOkCancel, GTK_RESPONSE_DELETE_EVENT, kAnswerCancel},
    };
    for (const Case& c : cases) {
        std::string title;
        AnswerNextBox(c.response, &title);
        EXPECT_EQ(RunMessageBox(nullptr, "Text \xF0\x9F\x98\x80", "Kelvo", c.type), c.answer);
        EXPECT_EQ(title, "Kelvo");
    }
}

// A message may name a file by its bytes on disk: GTK takes valid UTF-8 only (Pango warns of any
// other text, and lays it out as it can), so each byte that does not decode is shown as U+FFFD and
// the rest as it stands.
TEST_F(CommonDialogs, AMessageBoxShowsBytesThatAreNotUtf8AsReplacementCharacters) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"caf\xE9 \xF0\x9F\x98\x80", "caf\xEF\xBF\xBD \xF0\x9F\x98\x80"},  // Latin-1 beside a valid character
        {"a\xED\xB3\xA9" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},  // an encoded lone surrogate
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},                  // a sequence cut short by the end
        {"plain \xC3\xA9", "plain \xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        GtkComplaints complaints;
        std::string shown, title;
        RunLater(0, [&shown, &title] {
            GtkWindow* box = nullptr;
            KelvoPumpUntil([&] { return (box = ShownWindow()) != nullptr; });
            ASSERT_NE(box, nullptr);
            // Drawn: Pango has laid the text out.
            EXPECT_TRUE(WaitUntilDrawn(box));
            gchar* text = nullptr;
            g_object_get(box, "text", &text, nullptr);
            shown = text ? text : "";
            g_free(text);
            title = gtk_window_get_title(box);
            gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        });
        EXPECT_EQ(RunMessageBox(nullptr, c.text, "Kelvo \xE9", kMessageBoxOk | kMessageBoxIconError), kAnswerOk);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(title, "Kelvo \xEF\xBF\xBD");
        EXPECT_EQ(complaints.Text(), "");
    }
}

TEST_F(CommonDialogs, AQuitFromAnotherThreadEndsAMessageBox) {
    std::thread quitter;
    RunLater(0, [&] {
        KelvoPumpUntil([] { return ShownWindow() != nullptr; });
        quitter = std::thread([] { PostQuitMessage(0); });
    });
    EXPECT_EQ(RunMessageBox(nullptr, "Waiting", "Kelvo", kMessageBoxOkCancel), kAnswerCancel);
    quitter.join();
    EXPECT_EQ(ShownWindow(), nullptr);
    EXPECT_EQ(GetMessageLoopDepth(), 0);
}

TEST_F(CommonDialogs, FolderChooserGivesTheChosenFolder) {
    // A start folder of its own: the shared temporary folder can hold thousands of entries while
    // other tests run, and the chooser reads each one before it shows the folder.
    KelvoTempDir start;
    std::string folder;
    RunLater(0, [&start] {
        GtkWindow* chooser = nullptr;
        KelvoPumpUntil([&] { return (chooser = ShownWindow()) != nullptr; });
        ASSERT_NE(chooser, nullptr);
        // Nothing selected: the folder it shows is the choice, once it has opened the start folder.
        EXPECT_TRUE(KelvoPumpUntil([&] {
            gchar* shown = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            bool there = shown && std::string(shown) == start.Path();
            g_free(shown);
            return there;
        })) << "the chooser never showed its start folder";
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    });
    EXPECT_TRUE(RunFolderChooser(nullptr, "Choose a folder", "", start.Path(), &folder));
    EXPECT_EQ(folder, start.Path());
    RunLater(0, [] {
        GtkWindow* chooser = nullptr;
        KelvoPumpUntil([&] { return (chooser = ShownWindow()) != nullptr; });
        ASSERT_NE(chooser, nullptr);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    });
    std::string untouched = "kept";
    EXPECT_FALSE(RunFolderChooser(nullptr, "Choose a folder", "", "", &untouched));
    EXPECT_EQ(untouched, "kept");
}

// Escape and the frame's close button end either dialog as a cancel, and leave GTK nothing to
// complain about: the dialog stays valid until its run has ended.
TEST_F(CommonDialogs, EscapeAndTheCloseButtonEndEitherDialogCleanly) {
    KelvoTempDir start;
    const struct {
        const char* how;
        void (*close)(GtkWindow*);
    } closings[] = {
        {"Escape", [](GtkWindow* w) { PressKey(w, GDK_KEY_Escape); }},
        {"the close button", [](GtkWindow* w) { CloseByWindowManager(w); }},
    };
    for (const auto& closing : closings) {
        SCOPED_TRACE(closing.how);
        auto closeNext = [&closing] {
            RunLater(0, [&closing] {
                GtkWindow* shown = nullptr;
                KelvoPumpUntil([&] { return (shown = ShownWindow()) != nullptr; });
                ASSERT_NE(shown, nullptr);
                ASSERT_TRUE(WaitUntilDrawn(shown));
                closing.close(shown);
            });
        };
        GtkComplaints complaints;
        closeNext();
        EXPECT_EQ(RunMessageBox(nullptr, "Close me", "Kelvo", kMessageBoxOkCancel), kAnswerCancel);
        closeNext();
        EXPECT_EQ(RunMessageBox(nullptr, "Close me", "Kelvo", kMessageBoxYesNo), kAnswerNo);
        closeNext();
        std::string untouched = "kept";
        EXPECT_FALSE(RunFolderChooser(nullptr, "Choose a folder", "", start.Path(), &untouched));
        EXPECT_EQ(untouched, "kept");
        KelvoPumpUntil([] { return ShownWindow() == nullptr; });
        EXPECT_EQ(ShownWindow(), nullptr);
        EXPECT_EQ(complaints.Text(), "");
    }
}

// A message box outlives the window it was opened over, its owner or the window it found open (as
// the preferences, which the user may close while a message stands over them): waited for or not,
// it stays up, counted as up, until it is answered, and nothing touches the window that went.
TEST_F(CommonDialogs, AMessageBoxOutlivesTheWindowItWasOpenedOver) {
    const struct {
        const char* name;
        bool waited;  // RunMessageBox, else ShowMessageBox
        bool owned;   // the window given as its owner, else found open
    } cases[] = {
        {"waited for, owned", true, true},
        {"waited for, opened over the window", true, false},
        {"not waited for, owned", false, true},
        {"not waited for, opened over the window", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GtkComplaints complaints;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(window);
        ASSERT_TRUE(WaitUntilDrawn(GTK_WINDOW(window)));
        GtkWindow* owner = c.owned ? GTK_WINDOW(window) : nullptr;
        GtkWindow* box = nullptr;
        bool upAfter = false, countedUp = false;
        auto closeWindowThenAnswer = [&] {
            KelvoPumpUntil([&] { return (box = GTK_WINDOW(ShownMessageBox())) != nullptr; }, kUiWaitMs);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(gtk_window_get_transient_for(box), GTK_WINDOW(window));
            gtk_widget_destroy(window);
            // Compared as addresses: a box that went with the window is freed.
            upAfter = static_cast<void*>(ShownMessageBox()) == static_cast<void*>(box);
            countedUp = IsMessageBoxShown();
            if (upAfter) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        };
        if (c.waited) {
            RunLater(0, closeWindowThenAnswer);
            int32_t answer = RunMessageBox(owner, "Read me", "Kelvo", kMessageBoxOkCancel);
            EXPECT_EQ(answer, upAfter ? kAnswerOk : kAnswerCancel);
        } else {
            ASSERT_NE(ShowMessageBox(owner, "Read me", "Kelvo", kMessageBoxIconWarning), nullptr);
            closeWindowThenAnswer();
        }
        EXPECT_TRUE(upAfter) << "the message went with the window";
        EXPECT_TRUE(countedUp);
        EXPECT_TRUE(KelvoPumpUntil([] { return ShownWindow() == nullptr; }, kUiWaitMs));
        EXPECT_FALSE(IsMessageBoxShown());
        EXPECT_FALSE(PresentMessageBoxes());
        EXPECT_EQ(complaints.Text(), "");
    }
}

// Bringing the messages forward brings the windows they stand over with them, but never shows
// again one that was closed and is not yet destroyed (a dialog that ended under a message that is
// waited for is destroyed only once the message's loop is over).
TEST_F(CommonDialogs, MessagesComeForwardWithoutShowingAClosedWindowAgain) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* closed = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_transient_for(GTK_WINDOW(closed), GTK_WINDOW(window));
    gtk_widget_show(window);
    gtk_widget_show(closed);
    ASSERT_TRUE(WaitUntilDrawn(GTK_WINDOW(closed)));
    GtkWidget* box = ShowMessageBox(nullptr, "Read me", "Kelvo", kMessageBoxIconWarning);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), GTK_WINDOW(closed));
    ASSERT_TRUE(WaitUntilDrawn(GTK_WINDOW(box)));
    gtk_widget_hide(closed);
    gtk_window_iconify(GTK_WINDOW(window));
    EXPECT_TRUE(PresentMessageBoxes());
    EXPECT_FALSE(gtk_widget_get_visible(closed)) << "the closed window was shown again";
    EXPECT_TRUE(gtk_widget_get_visible(box));
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    gtk_widget_destroy(closed);
    gtk_widget_destroy(window);
    EXPECT_FALSE(IsMessageBoxShown());
}

// A message names a folder by its path, which GTK takes as one word however long it is: the
// must-quit message for a data folder whose name is 200 characters long makes a box inside its
// screen's work area, the name wrapped with both its ends shown, on a laptop's 1280 pixels as on
// a screen narrower than GTK's 60 characters a line, with no character added where it is broken.
// Other texts keep the size GTK gives them.
TEST_F(CommonDialogs, AMessageBoxNamingALongFolderFitsItsScreenWithTheNameWhole) {
    const std::string name = "A" + std::string(198, 'n') + "Z";
    const std::string folder = "/media/anna/" + name;
    const std::string longText = CTrayApp::DataFolderGoneText(KelvoWidePath(folder));
    const std::string ordinary[] = {
        CTrayApp::DataFolderGoneText(KelvoWidePath("/home/anna/.local/share/kelvo")),
        CTrayApp::DataFolderInUseText(KelvoWidePath("/home/anna/.local/share/kelvo"), "kelvo_runner (process 4242)"),
        "Kelvo could not open a web browser.\n\nKelvo's help is at https://www.kelvo.app/help/pc\n\nTo open web "
        "pages from Kelvo, install xdg-open (the package xdg-utils).",
    };
    // Closed last first, each giving back the default display it found.
    struct Screens : std::vector<std::unique_ptr<LaptopScreen>> {
        ~Screens() {
            while (!empty()) pop_back();
        }
    } screens;
    const struct {
        int width, height;
    } sizes[] = {{1280, 800}, {480, 640}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " pixels wide");
        screens.push_back(std::make_unique<LaptopScreen>(size.width, size.height));
        ASSERT_TRUE(screens.back()->Start(false));
        const GdkRectangle area = screens.back()->WorkArea();
        GdkRectangle box{}, first{}, last{};
        std::string shown;
        bool ellipsized = true;
        int lines = 0, hyphenated = 0;
        RunLater(0, [&] {
            GtkWindow* window = nullptr;
            KelvoPumpUntil([&] { return (window = GTK_WINDOW(ShownMessageBox())) != nullptr; }, kUiWaitMs);
            ASSERT_NE(window, nullptr);
            EXPECT_TRUE(WaitUntilDrawn(window));
            GtkLabel* label = MessageLabel(window);
            ASSERT_NE(label, nullptr);
            box = WindowOnScreen(window);
            shown = gtk_label_get_text(label);
            ellipsized = pango_layout_is_ellipsized(gtk_label_get_layout(label));
            // Pango marks a run it ends with a hyphen of its own, which it draws after the run.
            for (GSList* line = pango_layout_get_lines_readonly(gtk_label_get_layout(label)); line; line = line->next) {
                ++lines;
                for (GSList* run = static_cast<PangoLayoutLine*>(line->data)->runs; run; run = run->next)
                    if (static_cast<PangoGlyphItem*>(run->data)->item->analysis.flags & PANGO_ANALYSIS_FLAG_NEED_HYPHEN)
                        ++hyphenated;
            }
            const int at = int(shown.find(name));
            if (at >= 0) {
                first = CharacterOnScreen(label, at);
                last = CharacterOnScreen(label, at + int(name.size()) - 1);
            }
            EXPECT_TRUE(screens.back()->Screenshot("message_long_folder_" + std::to_string(size.width)));
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
        });
        EXPECT_EQ(RunMessageBox(nullptr, longText, "Kelvo for PC", kMessageBoxOk | kMessageBoxIconError), kAnswerOk);
        EXPECT_EQ(shown, longText);
        EXPECT_FALSE(ellipsized);
        EXPECT_GT(first.y, 0);
        EXPECT_GT(last.y, first.y) << "the name is broken across lines";
        EXPECT_GT(lines, 3);
        EXPECT_EQ(hyphenated, 0) << "a hyphen that is not in the name was added where it was broken";
        EXPECT_TRUE(Inside(box, area)) << "box " << Describe(box) << ", work area " << Describe(area);
        for (const GdkRectangle& end : {first, last}) {
            EXPECT_TRUE(end.width > 0 && Inside(end, box) && Inside(end, area))
                << "an end of the name " << Describe(end) << ", box " << Describe(box);
        }
        if (size.width < 1280) continue;
        for (const std::string& text : ordinary) {
            SCOPED_TRACE(text);
            GdkRectangle ours{};
            RunLater(0, [&] {
                GtkWindow* window = nullptr;
                KelvoPumpUntil([&] { return (window = GTK_WINDOW(ShownMessageBox())) != nullptr; }, kUiWaitMs);
                ASSERT_NE(window, nullptr);
                EXPECT_TRUE(WaitUntilDrawn(window));
                gtk_window_get_size(window, &ours.width, &ours.height);
                gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
            });
            RunMessageBox(nullptr, text, "Kelvo for PC", kMessageBoxOk | kMessageBoxIconError);
            GdkRectangle gtk = GtkBoxSize(text);
            EXPECT_EQ(ours.width, gtk.width);
            EXPECT_EQ(ours.height, gtk.height);
        }
    }
}

}  // namespace

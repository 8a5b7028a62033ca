// The photos folder browser as a user meets it on a laptop's screen of 1280 x 800 pixels, bare
// and under a window manager: its title, its instruction, the folder it opens in,
// and a window that lies whole inside the screen's work area.
#include "app/photos_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/ui_screen.h"
#include "app/tests/ui_testing.h"
#include "foundation/testing/message_pump.h"
#include "foundation/testing/temp_dir.h"
#include "platform/message_loop.h"

namespace {

// A file chooser among the top-level windows: only a visible one unless any is asked for.
GtkWindow* FindChooser(bool visibleOnly) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && (!visibleOnly || gtk_widget_get_visible(GTK_WIDGET(l->data))))
            found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

GtkWindow* ShownChooser() { return FindChooser(true); }

// Ends the chooser's modal loop whatever the checks found: answered with Cancel, or, with no
// chooser to answer, by a quit, which ends the innermost loop.
void EndChooser() {
    if (GtkWindow* chooser = FindChooser(false))
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    else
        PostQuitMessage(0);
}

std::string CurrentFolder(GtkWindow* chooser) {
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    std::string text = folder ? folder : "";
    g_free(folder);
    return text;
}

// The texts of the labels the program put above the chooser's own widget.
std::vector<std::string> TextsAbove(GtkWindow* chooser) {
    std::vector<std::string> texts;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(chooser))));
    for (GList* l = children; l && GTK_IS_LABEL(l->data); l = l->next) texts.push_back(gtk_label_get_text(GTK_LABEL(l->data)));
    g_list_free(children);
    return texts;
}

// Puts an environment variable back as it was when the guard was made.
class EnvironmentGuard {
public:
    explicit EnvironmentGuard(const char* name) : m_name(name), m_had(getenv(name) != nullptr) {
        if (m_had) m_value = getenv(name);
    }
    ~EnvironmentGuard() {
        if (m_had) setenv(m_name, m_value.c_str(), 1);
        else unsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    std::string m_value;
};

bool Inside(const GdkRectangle& box, const GdkRectangle& area) {
    return box.x >= area.x && box.y >= area.y && box.x + box.width <= area.x + area.width &&
           box.y + box.height <= area.y + area.height;
}

TEST(PhotosFolderBrowser, OpensInPicturesWithItsTextsInsideTheWorkArea) {
    ASSERT_TRUE(StartUiForTests()) << "no display";
    struct Case {
        const char* name;
        bool windowManager;
    };
    const Case cases[] = {{"bare", false}, {"window_manager", true}};
    EnvironmentGuard home("HOME"), config("XDG_CONFIG_HOME");
    // Closed last first, each giving back the default display it found.
    struct Screens : std::vector<std::unique_ptr<LaptopScreen>> {
        ~Screens() {
            while (!empty()) pop_back();
        }
    } screens;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.windowManager && access("/usr/bin/openbox", X_OK) != 0) {
            ADD_FAILURE() << "openbox is missing (scripts/setup.sh installs it)";
            continue;
        }
        // A new user: Pictures is named by user-dirs.dirs, and no folder was chosen before.
        KelvoTempDir user;
        for (const char* sub : {"home", "home/Pictures", "home/Pictures/Summer", "config"})
            mkdir(user.Join(sub).c_str(), 0700);
        std::ofstream(user.Join("config/user-dirs.dirs")) << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
        setenv("HOME", user.Join("home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", user.Join("config").c_str(), 1);
        screens.push_back(std::make_unique<LaptopScreen>());
        LaptopScreen& screen = *screens.back();
        ASSERT_TRUE(screen.Start(c.windowManager));
        const GdkRectangle area = screen.WorkArea();

        std::string title, folder;
        std::vector<std::string> texts;
        GdkRectangle frame{};
        bool inside = false, shot = false;
        gpointer alive = nullptr;
        // The checks run inside the chooser's modal loop; a failed ASSERT returns from them only,
        // and the loop is ended all the same, so the failure is reported at once.
        auto look = [&] {
            GtkWindow* chooser = nullptr;
            ASSERT_TRUE(KelvoPumpUntil([&] { return (chooser = ShownChooser()) != nullptr; }, kUiWaitMs));
            alive = chooser;
            g_object_add_weak_pointer(G_OBJECT(chooser), &alive);
            KelvoPumpUntil([&] { return CurrentFolder(chooser) == user.Join("home/Pictures"); }, kUiWaitMs);
            folder = CurrentFolder(chooser);
            title = gtk_window_get_title(chooser);
            texts = TextsAbove(chooser);
            ASSERT_TRUE(WaitUntilDrawn(chooser));
            // A window manager frames and places the window after it is shown.
            inside = KelvoPumpUntil([&] {
                gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(chooser)), &frame);
                return Inside(frame, area);
            }, kUiWaitMs);
            // Drawn again at the size it was given in there.
            EXPECT_TRUE(WaitUntilDrawn(chooser));
            shot = screen.Screenshot(std::string("photos_folder_browser_1280x800_") + c.name);
        };
        RunLater(0, [&] {
            look();
            EndChooser();
        });
        EXPECT_TRUE(BrowseForPhotosFolder(nullptr, QZString()).IsEmpty());
        // The chooser's folder loading holds it a while after it closed; gone before its display.
        EXPECT_TRUE(KelvoPumpUntil([&] { return alive == nullptr; }, kUiWaitMs));
        EXPECT_EQ(title, "Where are your photos?");
        EXPECT_EQ(texts, std::vector<std::string>{"Please select the folder that contains your photos."});
        EXPECT_EQ(folder, user.Join("home/Pictures"));
        EXPECT_TRUE(inside) << "window " << frame.width << "x" << frame.height << " at " << frame.x << "," << frame.y
                            << ", work area " << area.width << "x" << area.height << " at " << area.x << "," << area.y;
        EXPECT_TRUE(shot);
    }
}

}  // namespace

#include "app/tray_app.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "foundation/testing/path_text.h"
#include "server/photo_server.h"

namespace {

// The messages the program also writes to stderr, as they say the same folder in a box and on
// stderr: the box names it by its bytes on disk and keeps its paragraphs apart; stderr has one
// line, the paragraphs run together and the folder's newline and backslash escaped as in a log, so
// that a name holding a newline still makes no line of its own.
TEST(TrayAppMessages, OnStderrEachIsOneLineWithItsPathsEscaped) {
    const std::string folder = "/media/anna/disk\n2024\\kelvo";
    const std::string logged = "/media/anna/disk\\x0a2024\\\\kelvo";
    LostSettings lost;
    lost.configPath = KelvoWidePath(folder + "/server.cfg");
    lost.keptAs = KelvoWidePath(folder + "/server.cfg.bad");
    lost.phonesLost = true;
    const QZString wide = KelvoWidePath(folder);
    const struct {
        const char* name;
        std::string box, line, expected;
    } cases[] = {
        {"the data folder gone", CTrayApp::DataFolderGoneText(wide), CTrayApp::DataFolderGoneText(wide, MessageForm::kStderr),
         "Kelvo for PC must quit: its data folder " + logged + " is gone (its disk was removed, or another folder took "
         "its place), and nothing more is written there. Connect the disk again, then start Kelvo for PC again."},
        {"its disk full", CTrayApp::SaveFailureText(wide, ENOSPC),
         CTrayApp::SaveFailureText(wide, ENOSPC, MessageForm::kStderr),
         "Kelvo for PC cannot save into its data folder " + logged + ": its disk is full. Make room on that disk: "
         "Kelvo for PC runs on and saves again once there is room."},
        {"its file system read-only", CTrayApp::SaveFailureText(wide, EROFS),
         CTrayApp::SaveFailureText(wide, EROFS, MessageForm::kStderr),
         "Kelvo for PC cannot save into its data folder " + logged + ": its file system is read-only. Kelvo for PC "
         "runs on and saves again once the folder can be written. A disk that turned read-only after an error needs "
         "to be checked (fsck) first."},
        {"the settings lost", CTrayApp::LostSettingsText(lost), CTrayApp::LostSettingsText(lost, MessageForm::kStderr),
         "Kelvo for PC could not read its settings and has started anew: your iPhones must be linked again and your "
         "photo folders added again. The settings file was kept as " + logged + "/server.cfg.bad. To have your iPhones "
         "and photo folders back, quit Kelvo for PC, put that file back as " + logged + "/server.cfg, then start Kelvo "
         "for PC again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, c.expected);
        EXPECT_NE(c.box.find(folder), std::string::npos) << c.box;
        EXPECT_NE(c.box.find(".\n\n"), std::string::npos) << c.box;
    }
}

}  // namespace

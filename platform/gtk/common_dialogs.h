// The system's own small dialogs: message boxes and the folder chooser. Each runs modally in a
// nested main loop, so a quit from any thread ends it (answered as a cancel); only a message box
// shown with ShowMessageBox is left to the caller's loop.
//
// A message box stays on screen until it is answered: none goes with another window, the one it
// was opened over included (the user closes the preferences while a message about a save stands
// over them), and one shown over a modal dialog is answerable there. While any is up the program
// opens no window of its own beside it: what would (a second start, the tray icon and its menu)
// asks here first and brings the messages forward instead (PresentMessageBoxes), so that a window
// never opens inside a message's loop or over a message that is still to be read. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

// Buttons and icons of a message box, as the program asks for them.
constexpr uint32_t kMessageBoxOk = 0x0;
constexpr uint32_t kMessageBoxOkCancel = 0x1;
constexpr uint32_t kMessageBoxYesNo = 0x4;
constexpr uint32_t kMessageBoxIconError = 0x10;
constexpr uint32_t kMessageBoxIconQuestion = 0x20;
constexpr uint32_t kMessageBoxIconWarning = 0x30;
constexpr uint32_t kMessageBoxIconInformation = 0x40;

// Answers.
constexpr int32_t kAnswerOk = 1;
constexpr int32_t kAnswerCancel = 2;
constexpr int32_t kAnswerYes = 6;
constexpr int32_t kAnswerNo = 7;

// Texts are UTF-8; a byte that does not decode (a name's, as it is on disk) is shown as U+FFFD.
// The box is no wider than its monitor's work area: a word longer than a line (a path) is broken
// between its characters, with no hyphen added. With no owner it goes over the program's topmost
// open window, if any (window_stack.h), keeping the place it has without one. The answer is one of
// the above; closing the box or a quit answers cancel (no for a yes/no box). 0 when GTK is not
// started or this is not the main thread.
int32_t RunMessageBox(GtkWindow* owner, const std::string& text, const std::string& caption, uint32_t type);
// A message box with an OK button (the icon as type asks) that is not waited for: the caller's
// loop runs on, and the box destroys itself once answered or closed. A modal dialog shown before
// or after it leaves it answerable (it is a window group of its own, out of reach of the dialog's
// grab). The box while it is up, for a caller that keeps it (a weak pointer, or its "destroy");
// null when GTK is not started or this is not the main thread.
GtkWidget* ShowMessageBox(GtkWindow* owner, const std::string& text, const std::string& caption, uint32_t type);

// Whether a message box of either kind is up.
bool IsMessageBoxShown();
// Brings every message box that is up forward, with the windows it stands over below it, over
// whatever the program has open, the newest on top; false when none is up.
bool PresentMessageBoxes();

// A folder chooser with `title` as its window's caption and `instruction` (none when empty) as a
// line of text above the folders. It opens in `start` when that is a folder, else in the user's
// Pictures folder, else in the home folder, and fits the work area of its monitor, centred there.
// With no owner it goes over the program's topmost open window, as a message box does.
// True with the chosen folder's path.
bool RunFolderChooser(GtkWindow* owner, const std::string& title, const std::string& instruction,
                      const std::string& start, std::string* folder);

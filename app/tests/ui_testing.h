// Support for the user interface's integration tests: GTK on the virtual display, waiting inside
// a modal loop, screenshots into the build's test-output folder, and synthetic input.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

#include "app/afx_dialog.h"
#include "platform/gtk/dialog_template.h"

// GTK started and the program's resources registered; false without a display.
bool StartUiForTests();

// Runs fn from the main loop after ms milliseconds (inside whatever modal loop then runs).
void RunLater(uint32_t ms, std::function<void()> fn);

// Pumps until the window is mapped and has been painted once.
bool WaitUntilDrawn(GtkWindow* window);

// The widget's box in the coordinates of `content`.
PixelRect BoxIn(GtkWidget* widget, GtkWidget* content);

// A message box while it is on screen, else null.
GtkMessageDialog* ShownMessageBox();

// The folder screenshots go to (made when missing).
std::string UiTestOutputDir();
// A screenshot of the window into <output>/<name>.png; true with the path when it was written.
bool TakeScreenshot(GtkWindow* window, const std::string& name, std::string* path);

// The X window of a realized GTK window, 0 for none.
unsigned long XWindowOf(GtkWindow* window);
// Whether the top-level X window `over` lies above `under` (either another program's too) in the
// screen's stacking order, as the X server has it now; false when either is not a child of the
// root (no window manager frames the windows of the tests' display).
bool IsStackedAbove(unsigned long over, unsigned long under);

// Synthetic input, as the X server delivers it to the window.
void PressKey(GtkWindow* window, guint keyval);
// A press and release of the key through XTest, as a user's: it goes to the window that has the
// keyboard's focus.
void TypeKey(guint keyval);
// A press or release of button 1 at (x, y) in the widget's own coordinates.
void MouseButton(GtkWidget* widget, double x, double y, bool press);
// A click of button 1 in the middle of the widget, through the X server.
void ClickWidget(GtkWidget* widget);
// The window manager's close: WM_DELETE_WINDOW sent to the window through the X server, as a
// window manager does for the close button of the window's frame.
void CloseByWindowManager(GtkWindow* window);
// The pointer moved to (x, y) on the screen, through the X server.
void MovePointerTo(int x, int y);
// A click of button 1 at (x, y) on the screen.
void ClickOnScreen(int x, int y);
// A move over the widget, given to it directly, at (x, y) in its own coordinates.
void MouseMove(GtkWidget* widget, double x, double y, bool leftHeld);

// A template for the controls' tests: two link labels, a picture, a roller and Close.
constexpr uint32_t kControlsTestTemplate = 9001;
constexpr int32_t kTestLink = 2001;
constexpr int32_t kTestPlainLink = 2002;
constexpr int32_t kTestPicture = 2003;
constexpr int32_t kTestRoller = 2004;
constexpr int32_t kTestEmptyRoller = 2005;
void RegisterControlsTestTemplate();

// A dialog of a template for tests: onInit runs in its initialisation (bind and fill controls
// there), whenShown from inside its modal loop once it is drawn; it then closes with IDOK unless
// the hook ended it.
class TestDialog : public CDialog {
public:
    TestDialog(uint32_t id, std::function<void(TestDialog&)> whenShown) : CDialog(id), m_whenShown(std::move(whenShown)) {}
    std::function<void(TestDialog&)> onInit;
    bool Bind(int32_t id, CWnd& control) { return DDX_Control(id, control); }

protected:
    bool OnInitDialog() override;

private:
    std::function<void(TestDialog&)> m_whenShown;
};

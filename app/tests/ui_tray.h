// The tray as the user interface's integration tests meet it: the icon clicked through the X
// server, the menu it opens read and chosen from, and screenshots of the corner of the screen
// where trayer shows both.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "app/tests/ui_scenario.h"
#include "app/tray_app.h"

// Whether the X server shows the icon where GTK places it: the pointer is moved onto the middle of
// its place and the server asked whether the icon's own window is under it. The tray may tell the
// icon embedded, and where, before that window is mapped there, and a click meanwhile reaches the
// tray, not the icon: wait for this before ClickTrayIcon.
bool TrayIconShown(QZNotifyIcon* icon);
// A click of button 1 in the middle of the tray icon, through the X server as a user's.
bool ClickTrayIcon(QZNotifyIcon* icon);
// The pointer moved onto the middle of the tray icon and left there.
bool PointAtTrayIcon(QZNotifyIcon* icon);
// The tray menu is open and mapped.
bool TrayMenuShown(CTrayApp& app);
// The menu's item texts, "-" for a separator.
std::vector<std::string> TrayMenuTexts(CTrayApp& app);
// Activates the item of that text (a failure when there is none).
void ChooseTrayMenuItem(CTrayApp& app, const char16_t* text);
// A screenshot of the screen's top-left corner, where trayer shows the icon, into
// <output>/<name>.png; with the menu open, once the menu has been drawn and with all of it in
// the picture.
bool ScreenshotOfTray(CTrayApp& app, const std::string& name);

// Runs the application's whole life with these arguments while the scenario polls from its first
// loop on; the application's exit code.
int32_t RunWithScenario(CTrayApp& app, Scenario& scenario, std::initializer_list<const char*> args);

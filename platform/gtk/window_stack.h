// The program's own top-level windows as the user sees them stacked: the window a dialog opened
// without an owner belongs over, and bringing a window forward together with the dialog it waits
// for. A window manager keeps a dialog above the window it is transient for; a modal dialog with
// none can go behind the window it was opened over, which then takes no input (GTK hands every
// event of the program's other windows to the modal one) while nothing shows why.
//
// Only windows a dialog may stand over count as open: shown top-level windows of the normal and
// dialog kinds that are not minimised (a window manager may hide a minimised window's dialogs
// with it), or that PresentWindow is bringing back. The tray menu and tooltips are pop-ups, and
// the tray icon's window is a plug the tray embeds: none of them counts. Nor does a window of a
// window group of its own (a message box that is not waited for, common_dialogs.h): a window made
// transient for it would join its group, and a modal dialog there would keep the message from its
// reader and leave the program's other windows open to input. Main thread only.
#pragma once

#include <gtk/gtk.h>

// The program's topmost open window other than `except`, or null when none is open. A modal
// window is above every window that is not (the others wait for it); among equals, the one made
// last is above (a window is made after the window it is opened from).
GtkWindow* FindTopmostOpenWindow(GtkWindow* except = nullptr);

// Makes a window that is about to be shown with no owner transient for the program's topmost
// open window, so that a window manager keeps it above that window. A window with an owner, or
// with no other window open, is left as it is. GTK places the window as it would with no owner
// (a message box, which GTK centres on an owner given to it, keeps its place); a window manager
// that places dialogs may centre it on the owner found.
void StackOverTopmostWindow(GtkWindow* window);

// Brings the window to the front and, when a modal window is open, that window over it: the
// window asked for takes no input until the modal one is answered, so the user must see it.
void PresentWindow(GtkWindow* window);

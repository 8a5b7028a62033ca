// GTK for the program: started once, on the main thread only, and never through an application
// object (the program has its own single-instance channel). Without a display nothing starts and
// the callers end quietly.
#pragma once

// True when GTK runs on this thread (started now or before); false without a display or on
// another thread than the one that started it.
bool StartGtk();
bool IsGtkStarted();
// Pixels per inch of the screen as GTK sees it, 96 when it says nothing useful.
double GetGtkScreenDpi();
// The style class every dialog window and sheet carries, and the rules that let controls take
// exactly the size their template gives them.
extern const char kDialogStyleClass[];
void InstallDialogStyle();

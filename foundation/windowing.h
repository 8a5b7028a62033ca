// The window layer of the library: the platform's common controls (none here: that step always
// succeeds), the user-interface library's shared memory drawing context, and the process-wide
// table of window classes the user-interface library registers, so that every one of them is
// unregistered at shut-down. Main thread only.
#pragma once

#include <cstdint>

#include "foundation/strings.h"
#include "platform/window.h"

// A class the user-interface library registered. Records are made on the runtime heap, as the
// table lives from start-up to shut-down.
struct QZWindowClass {
    QZString name;      // "_qzw_<style>_<module>_<thread>" with "_<base>" when superclassing
    QZString baseName;  // empty when none
    ATOM atom;          // non-zero while registered
    uint32_t style;
    uint32_t lastWord;  // cleared when the record is dropped
    WNDPROC baseProc;   // the base class's procedure, else DefWindowProc
};

// Starts the layer (and the message layer under it); true at once when started. The table
// exists afterwards whatever the common-controls step said.
bool QZInitWindowing(bool commonControls);
void QZExitWindowing();
bool QZIsWindowingStarted();

// Tried once per process; true (there are no common controls to load here).
bool QZInitCommonControls();
// Creates the (empty) table when it does not exist. True.
bool QZCreateWindowClassTable();
// Unregisters every class in the table, frees the records and deletes the table.
void QZUnregisterWindowClasses();

// The shared memory drawing context of the user-interface library. The drawing layer comes with
// the desktop application; headless there is nothing to make, and the result is true either way.
bool QZInitGdi();
void QZExitGdi();
void* QZGetSharedMemoryDC();

// The procedure every class registered from now on gets (the user-interface library's router of
// messages to window objects); until one is set a class gets its base procedure itself.
void QZSetWindowClassProcedure(WNDPROC proc);

// The class for (style, module, thread) and the optional base class name: the record already in
// the table, else a newly registered one (a base class that is registered lends its window
// procedure as the record's base procedure, else the default one is used). Null when
// registration fails or the layer is not started.
QZWindowClass* QZRegisterWindowClass(const char16_t* baseName, uint32_t style);
// The record of that name, or null.
QZWindowClass* QZFindWindowClass(const QZString& name);

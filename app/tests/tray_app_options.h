// The application object as the in-process UI tests run it: the test owns the foundation, and
// the server takes ports the system picks and announces nothing on the network.
#pragma once

#include "app/tray_app.h"

inline CTrayApp::Options TestAppOptions() {
    CTrayApp::Options options;
    options.ownsFoundation = false;
    options.server.linkPort = 0;
    options.server.videoPort = 0;
    options.server.announce = false;
    return options;
}

// The application object as the in-process UI tests run it: the test owns the foundation, and
// the server takes ports the system picks and announces nothing on the network.
#pragma once

#include "app/tray_app.h"

inline PhotoServerSettings QuietServerSettings() {
    PhotoServerSettings settings;
    settings.linkPort = 0;
    settings.videoPort = 0;
    settings.announce = false;
    return settings;
}

inline CTrayApp::Options TestAppOptions() {
    CTrayApp::Options options;
    options.ownsFoundation = false;
    options.server = QuietServerSettings();
    return options;
}

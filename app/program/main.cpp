// Kelvo for PC: the tray program. The application object runs the whole life of the program.
#include <cstdlib>
#include <cstring>

#include "app/install_actions.h"
#include "app/tray_app.h"

namespace {

// Tests and several instances on one machine choose their own ports (0: the system picks one).
void PortFromEnvironment(const char* name, uint16_t* port) {
    const char* text = getenv(name);
    if (!text || !*text) return;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end == '\0' && value >= 0 && value <= 65535) *port = uint16_t(value);
}

}  // namespace

int main(int argc, char** argv) {
    CTrayApp::Options options;
    PortFromEnvironment("KELVO_LINK_PORT", &options.server.linkPort);
    PortFromEnvironment("KELVO_VIDEO_PORT", &options.server.videoPort);
    // Tests keep the program off the network's service list.
    if (const char* announce = getenv("KELVO_ANNOUNCE"); announce && strcmp(announce, "0") == 0)
        options.server.announce = false;
    CTrayApp app(options);
    return ExitStatusOfCode(app.Main(argc, argv));
}

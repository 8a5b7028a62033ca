// Kelvo for PC. Only the foundation library stands so far: the program starts and stops it and
// says what is missing.
#include <cstdio>

#include "foundation/startup.h"

int main() {
    QZInitialize();
    std::printf("Kelvo for PC: the foundation library started and stopped; the tray application is not built yet.\n");
    QZShutdown();
    return 0;
}

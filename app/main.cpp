// Kelvo for PC. Only the foundation library stands so far: the program starts and stops it and
// says what is missing.
#include <cstdio>

#include "foundation/memory.h"

int main() {
    QZSetCustomAllocator();
    std::printf("Kelvo for PC: the foundation library started and stopped; the tray application is not built yet.\n");
    QZClearCustomAllocator();
    return 0;
}

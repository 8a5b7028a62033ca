#include "foundation/testing/test_env.h"

#include "foundation/memory.h"

void KelvoTestStartLibrary() { QZSetCustomAllocator(); }
void KelvoTestStopLibrary() { QZClearCustomAllocator(); }

/*
 * Forwards the test program's library start and stop to QZInitialize and QZShutdown.
 */
#include "foundation/testing/test_env.h"

#include "foundation/startup.h"

void KelvoTestStartLibrary() { QZInitialize(); }
void KelvoTestStopLibrary() { QZShutdown(); }

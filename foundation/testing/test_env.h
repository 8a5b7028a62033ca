#pragma once

// Starts and stops the foundation library for a test program (the test main calls these).
void KelvoTestStartLibrary();
void KelvoTestStopLibrary();

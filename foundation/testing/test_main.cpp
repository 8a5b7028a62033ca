// Every test program starts the library at the top of main and stops it at the end, so that
// in-house blocks are made and released in the same allocator state.
#include <gtest/gtest.h>

#include "foundation/testing/test_env.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    KelvoTestStartLibrary();
    int rc = RUN_ALL_TESTS();
    KelvoTestStopLibrary();
    return rc;
}

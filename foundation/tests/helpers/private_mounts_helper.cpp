// A test program of two tests for the private-mounts helper's own test: Aside.First passes, and
// Aside.InPrivateMounts runs itself again in a private mount namespace, as a test that mounts
// does, and passes there. Run in shards, the second test is the second one's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/testing/private_mounts.h"

namespace {

TEST(Aside, First) {}

TEST(Aside, InPrivateMounts) {
    if (!KelvoTestInPrivateMounts()) return;
    const char* marked = std::getenv("KELVO_TEST_PRIVATE_MOUNTS");
    EXPECT_TRUE(marked && std::string(marked) == "1") << "run aside";
}

}  // namespace

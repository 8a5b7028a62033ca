/*
 * Checks that a sleep-inhibit request reaches the system only when it changes the current state,
 * and that a refused request leaves nothing held. The fixture swaps in a hook through
 * SetSleepControlForTesting, which records every request and answers with g_accept, then removes
 * it again in TearDown.
 */
#include "platform/keep_awake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Each request the hook received, in order; g_accept is the hook's answer to the next one.
std::vector<bool> g_given;
bool g_accept = true;

bool RecordingHook(bool allow) {
    g_given.push_back(allow);
    return g_accept;
}

class KeepAwake : public testing::Test {
protected:
    void SetUp() override {
        g_given.clear();
        g_accept = true;
        SetSleepControlForTesting(&RecordingHook);
    }
    void TearDown() override { SetSleepControlForTesting(nullptr); }
};

TEST_F(KeepAwake, OnlyAChangeReachesTheSystem) {
    const bool asked[] = {true, false, false, true, true, false};
    for (bool allow : asked) {
        EXPECT_TRUE(SetSystemSleepAllowed(allow));
        EXPECT_EQ(IsSystemSleepInhibited(), !allow);
    }
    // Traced: true (already allowed, not passed on), false (passed), false (same), true (passed),
    // true (same), false (passed).
    EXPECT_EQ(g_given, (std::vector<bool>{false, true, false}));
}

TEST_F(KeepAwake, ARefusedLockIsNotHeld) {
    g_accept = false;
    EXPECT_FALSE(SetSystemSleepAllowed(false));
    EXPECT_FALSE(IsSystemSleepInhibited());
    g_accept = true;
    EXPECT_TRUE(SetSystemSleepAllowed(false)) << "asked again, since nothing is held";
    EXPECT_EQ(g_given, (std::vector<bool>{false, false}));
}

TEST(KeepAwakeWithoutBus, NothingIsHeldAndNothingFails) {
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string saved = old ? old : "";
    // A fixture-less test, run with no hook installed, so the real call runs against a bus socket
    // path that does not exist and fails without throwing; allowing sleep then succeeds because
    // nothing was held.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-test-bus", 1);
    EXPECT_FALSE(SetSystemSleepAllowed(false));
    EXPECT_FALSE(IsSystemSleepInhibited());
    EXPECT_TRUE(SetSystemSleepAllowed(true));
    if (old) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace

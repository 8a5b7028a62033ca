// The registration without a responder (the client library itself is missing, so every call
// fails with -65537 as it does when avahi-daemon is not running), and against a stand-in library
// whose responder the test scripts.
#include "server/dnssd/dnssd_registration.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/dnssd_library.h"
#include "foundation/thread.h"
#include "server/dnssd/service_description.h"
#include "server/tests/dnssd_testing.h"

namespace {

// SetUp names a library that cannot be loaded, so every DNS-SD call fails; TearDown passes null to
// clear that name for later tests.
class DnsSdRegistrationTest : public testing::Test {
protected:
    void SetUp() override { QZDnsSd::SetLibraryName("libdns_sd-not-installed.so.1"); }
    void TearDown() override { QZDnsSd::SetLibraryName(nullptr); }

    QZString name = MakeServiceInstanceName(ServiceDescription(), TestServerId());
};

TEST_F(DnsSdRegistrationTest, MissingResponderIsReportedAndTriedAgainUntilStopped) {
    QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
    registration->SetStartDelay(-5);  // taken as no delay
    ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
    // With no start delay the first failed attempt comes at once, so 2 s is enough.
    ASSERT_TRUE(WaitUntil([&] { return registration->GetResult() == kDnsSdErrUnknown; }, 2000));
    EXPECT_FALSE(registration->IsRegistered());
    // No attempt ever succeeded, so there are no confirmations.
    EXPECT_EQ(registration->GetConfirmations(), 0u);
    EXPECT_EQ(ToUtf8(registration->GetName()), ToUtf8(name));
    // GetType returns the bare type, not the "_kelvo._tcp" registration type.
    EXPECT_EQ(ToUtf8(registration->GetType()), "kelvo");

    // The worker stays to try again; a second Register starts nothing new.
    EXPECT_TRUE(registration->Register(u"other", kServiceType, QZString(), QZString(), kTestPort, 0));
    // The name is unchanged because the second Register was ignored while the retrying worker
    // still exists.
    EXPECT_EQ(ToUtf8(registration->GetName()), ToUtf8(name));

    int64_t start = QZMonotonicNowMs();
    EXPECT_TRUE(registration->Stop());
    // Stop wakes the worker from its wait before the retry instead of waiting it out.
    EXPECT_LT(QZMonotonicNowMs() - start, kStopBoundMs);
    EXPECT_TRUE(registration->Stop());  // nothing left to stop
}

TEST_F(DnsSdRegistrationTest, ReleasedRegistrationLeavesNoThread) {
    // This is also called before the registration, so a failure after the block comes from this
    // registration's threads alone.
    ASSERT_TRUE(QZWaitForLibraryThreads(5000));
    {
        QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
        ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
        // Waiting for a failed attempt makes sure the worker is running, and has used the library,
        // before the last release.
        ASSERT_TRUE(WaitUntil([&] { return registration->GetResult() != 0; }, 2000));
    }  // the last release stops the worker
    EXPECT_TRUE(QZWaitForLibraryThreads(1000));
}

// The stand-in library, loaded in place of the real one.
class DnsSdRegistrationScriptedTest : public testing::Test {
protected:
    // The fake library is opened directly to reach its script and counter functions. The
    // registration then loads it by the same path, and the dynamic loader hands back the same
    // loaded copy. That is why scripts set here reach the registration's calls.
    void SetUp() override {
        handle = dlopen(KELVO_FAKE_DNSSD, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        script = reinterpret_cast<void (*)(int, int, int)>(dlsym(handle, "FakeDnsSdScript"));
        calls = reinterpret_cast<int (*)()>(dlsym(handle, "FakeDnsSdRegisterCalls"));
        liveRefs = reinterpret_cast<int (*)()>(dlsym(handle, "FakeDnsSdLiveRefs"));
        ASSERT_TRUE(script && calls && liveRefs);
        QZDnsSd::SetLibraryName(KELVO_FAKE_DNSSD);
    }
    void TearDown() override {
        QZDnsSd::SetLibraryName(nullptr);
        // SetUp's ASSERT can return early with a null handle, so the handle is checked before
        // dlclose.
        if (handle) dlclose(handle);
    }

    // The same value as the fake library's kSilent: given as the reply, it makes the responder
    // never answer.
    static constexpr int kSilent = 1;
    void* handle = nullptr;
    // Sets the outcomes of the next attempt and resets the count of DNSServiceRegister calls.
    void (*script)(int callResult, int reply, int processResult) = nullptr;
    int (*calls)() = nullptr;
    // References handed out and not yet deallocated.
    int (*liveRefs)() = nullptr;
    QZString name = MakeServiceInstanceName(ServiceDescription(), TestServerId());
};

// Each case scripts one attempt. It gives the result and registration state expected, and says
// whether the registration keeps trying.
TEST_F(DnsSdRegistrationScriptedTest, OutcomesOfOneAttempt) {
    struct Case {
        const char* what;
        int callResult, reply, processResult;
        int32_t result;
        bool registered;
        bool retried;
    } cases[] = {
        {"accepted", 0, 0, 0, 0, true, false},
        {"name taken in the reply", 0, kDnsSdErrNameConflict, 0, kDnsSdErrNameConflict, false, false},
        {"name taken at the call", kDnsSdErrNameConflict, 0, 0, kDnsSdErrNameConflict, false, false},
        {"bad parameter", kDNSServiceErr_BadParam, 0, 0, kDNSServiceErr_BadParam, false, false},
        {"processing failed", 0, 0, kDNSServiceErr_Invalid, kDNSServiceErr_Invalid, false, false},
        {"no responder", kDnsSdErrUnknown, 0, 0, kDnsSdErrUnknown, false, true},
        {"responder lost", 0, kDnsSdErrUnknown, 0, kDnsSdErrUnknown, false, true},
        {"no reply within the time-out", 0, kSilent, 0, kDnsSdErrUnknown, false, true},
    };
    for (const Case& c : cases) {
        // The script resets the call count, so calls() counts only this case's attempts.
        script(c.callResult, c.reply, c.processResult);
        QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
        // A 300 ms time-out makes the silent case fail quickly.
        registration->SetTimeout(300);
        ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
        EXPECT_TRUE(WaitUntil([&] { return registration->IsRegistered() || registration->GetResult() != 0; }, 3000))
            << c.what;
        EXPECT_EQ(registration->GetResult(), c.result) << c.what;
        EXPECT_EQ(registration->IsRegistered(), c.registered) << c.what;
        // A failed attempt releases its reference; a registration in place keeps it.
        EXPECT_TRUE(WaitUntil([&] { return liveRefs() == (c.registered ? 1 : 0); }, 1000)) << c.what;
        // The integration tests see the other causes come back with the responder.
        if (c.retried && c.reply == kSilent) {
            // The second call comes only after the retry interval, so the bound is
            // kDnsSdRegistrationRetryMs plus 2 s.
            EXPECT_TRUE(WaitUntil([&] { return calls() >= 2; }, kDnsSdRegistrationRetryMs + 2000)) << c.what;
        } else if (!c.retried) {
            // A final outcome makes exactly one call.
            EXPECT_EQ(calls(), 1) << c.what;
        }
        EXPECT_TRUE(registration->Stop()) << c.what;
        // Stop deallocates the reference that an accepted registration kept.
        EXPECT_EQ(liveRefs(), 0) << c.what;  // withdrawn
    }
}

// With a silent responder the worker sits waiting for the reply; liveRefs reaching 1 shows the
// call was made.
TEST_F(DnsSdRegistrationScriptedTest, StopWhileWaitingForTheReplyEndsAtOnce) {
    script(0, kSilent, 0);
    QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
    ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
    ASSERT_TRUE(WaitUntil([&] { return liveRefs() == 1; }, 2000));
    int64_t start = QZMonotonicNowMs();
    EXPECT_TRUE(registration->Stop());
    EXPECT_LT(QZMonotonicNowMs() - start, kStopBoundMs);
    // A stop during the wait leaves kDnsSdErrUnknown as the result.
    EXPECT_EQ(registration->GetResult(), kDnsSdErrUnknown);
    EXPECT_EQ(liveRefs(), 0);
    // A single call: the stop prevented any retry.
    EXPECT_EQ(calls(), 1);
}

// A 60 s start delay holds the worker before its first call. Stop ends the delay, and no
// DNSServiceRegister is ever made, yet the result still reads kDnsSdErrUnknown.
TEST_F(DnsSdRegistrationScriptedTest, StopDuringTheStartDelayMakesNoCall) {
    script(0, 0, 0);
    QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
    registration->SetStartDelay(60000);
    ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
    EXPECT_TRUE(registration->Stop());
    EXPECT_EQ(registration->GetResult(), kDnsSdErrUnknown);
    EXPECT_EQ(calls(), 0);
}

}  // namespace

// The registration without a responder: the client library itself is missing, so every call
// fails with -65537 as it does when avahi-daemon is not running.
#include "server/dnssd_registration.h"

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/dnssd_library.h"
#include "foundation/thread.h"
#include "server/tests/dnssd_testing.h"

namespace {

class DnsSdRegistrationTest : public testing::Test {
protected:
    void SetUp() override { QZDnsSd::SetLibraryName("libdns_sd-not-installed.so.1"); }
    void TearDown() override { QZDnsSd::SetLibraryName(nullptr); }

    QZString name = MakeServiceInstanceName(ServiceDescription(), TestServerId());
};

TEST_F(DnsSdRegistrationTest, StopDuringTheStartDelayEndsAtOnceWithoutACall) {
    QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
    registration->SetStartDelay(60000);
    ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
    EXPECT_EQ(registration->GetResult(), 0);  // still waiting
    int64_t start = QZMonotonicNowMs();
    EXPECT_TRUE(registration->Stop());
    EXPECT_LT(QZMonotonicNowMs() - start, kStopBoundMs);
    EXPECT_EQ(registration->GetResult(), kDnsSdErrUnknown);
    EXPECT_FALSE(registration->IsRegistered());
    // The library was never asked for.
    EXPECT_FALSE(QZDnsSd::IsLoaded());
}

TEST_F(DnsSdRegistrationTest, MissingResponderIsReportedAndTriedAgainUntilStopped) {
    QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
    registration->SetStartDelay(-5);  // taken as no delay
    ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
    ASSERT_TRUE(WaitUntil([&] { return registration->GetResult() == kDnsSdErrUnknown; }, 2000));
    EXPECT_FALSE(registration->IsRegistered());
    EXPECT_EQ(registration->GetConfirmations(), 0u);
    EXPECT_EQ(ToUtf8(registration->GetName()), ToUtf8(name));
    EXPECT_EQ(ToUtf8(registration->GetType()), "kelvo");

    // The worker stays to try again; a second Register starts nothing new.
    EXPECT_TRUE(registration->Register(u"other", kServiceType, QZString(), QZString(), kTestPort, 0));
    EXPECT_EQ(ToUtf8(registration->GetName()), ToUtf8(name));

    int64_t start = QZMonotonicNowMs();
    EXPECT_TRUE(registration->Stop());
    EXPECT_LT(QZMonotonicNowMs() - start, kStopBoundMs);
    EXPECT_TRUE(registration->Stop());  // nothing left to stop
}

TEST_F(DnsSdRegistrationTest, ReleasedRegistrationLeavesNoThread) {
    ASSERT_TRUE(QZWaitForLibraryThreads(5000));
    {
        QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
        ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
        ASSERT_TRUE(WaitUntil([&] { return registration->GetResult() != 0; }, 2000));
    }  // the last release stops the worker
    EXPECT_TRUE(QZWaitForLibraryThreads(1000));
}

}  // namespace

// The registration against a real avahi-daemon in a private namespace, seen through the client
// side's browse, resolve and address lookup.
#include "server/dnssd/dnssd_registration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "foundation/clock.h"
#include "net/socket.h"
#include "server/dnssd/dnssd_address_lookup.h"
#include "server/dnssd/dnssd_browse.h"
#include "server/dnssd/dnssd_resolve.h"
#include "server/dnssd/service_description.h"
#include "server/tests/avahi_namespace.h"
#include "server/tests/dnssd_testing.h"

namespace {

// Each test builds the instance name from the default service description and the fixed test id,
// and matches browse replies against it.
class DnsSdRegistrationAvahiTest : public testing::Test {
protected:
    QZUuid id = TestServerId();
    QZString name = MakeServiceInstanceName(ServiceDescription(), id);
};

// The browse starts before the registration so it sees the service appear; the browsed interface
// index then feeds the resolve, and the resolved host feeds the address lookup.
TEST_F(DnsSdRegistrationAvahiTest, RegisteredServiceIsBrowsedResolvedAndLookedUp) {
    KELVO_INSIDE_AVAHI_NAMESPACE();
    // The default base is "kelvo-server-", followed by the id in upper-case hex.
    EXPECT_EQ(ToUtf8(name), "kelvo-server-" + ToUpperHex(id));

    QZRefPtr<DnsSdBrowseOperation> browse = new DnsSdBrowseOperation();
    ASSERT_TRUE(browse->Start(kServiceType, QZString(), 0));  // empty domain: the default ones

    QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
    // If no reply comes within this time-out, the attempt ends with kDnsSdErrUnknown, as the
    // scripted tests show; 30000 ms leaves the real responder ample time.
    registration->SetTimeout(30000);
    ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
    // IsRegistered turns true only once the responder confirms, and GetResult is then 0.
    ASSERT_TRUE(WaitUntil([&] { return registration->IsRegistered(); }));
    EXPECT_EQ(registration->GetResult(), 0);

    // Browse replies arrive on their own, so the test polls for the name before taking the reply.
    ASSERT_TRUE(WaitUntil([&] { return FindBrowsed(*browse, name) != nullptr; }));
    QZRefPtr<DnsSdBrowseReply> found = FindBrowsed(*browse, name);
    // The registration was given the bare type, but the browse reports the full registration type
    // and domain, each with its trailing dot.
    EXPECT_EQ(ToUtf8(found->registrationType), "_kelvo._tcp.");
    EXPECT_EQ(ToUtf8(found->domain), "local.");
    // Kept so that the withdrawal can later be shown to advance the generation by exactly one.
    uint32_t generation = browse->GetGeneration();

    QZRefPtr<DnsSdResolveOperation> resolve = new DnsSdResolveOperation();
    ASSERT_TRUE(resolve->Start(name, kServiceType, QZString(), found->interfaceIndex));  // "local"
    ASSERT_TRUE(resolve->Wait(10000));
    QZArray<QZString> hosts = resolve->GetHostTargets();
    // Exactly one host target: the host name the test responder announces, with the registered
    // port.
    ASSERT_EQ(hosts.Count(), 1);
    EXPECT_EQ(ToUtf8(hosts[0]), "kelvo-itest.local.");
    EXPECT_EQ(resolve->GetPort(hosts[0]), kTestPort);
    EXPECT_EQ(resolve->GetError(), 0);
    // Stop still returns true after a wait that already completed.
    EXPECT_TRUE(resolve->Stop());

    QZRefPtr<DnsSdAddressLookup> lookup = new DnsSdAddressLookup();
    ASSERT_TRUE(lookup->Start(hosts[0], found->interfaceIndex));
    ASSERT_TRUE(lookup->Wait(10000));
    // The responder answers for both families, the IPv6 reply sometimes first: the IPv4 one is
    // preferred once it is in.
    ASSERT_TRUE(WaitUntil([&] { return lookup->GetAddress().GetFamily() == AF_INET; }));
    QZSocketAddress address = lookup->GetAddress();
    EXPECT_EQ(address.GetFamily(), AF_INET);
    // The address formats without a port.
    EXPECT_EQ(ToUtf8(QZFormatSocketAddress(address)), "127.0.0.1");
    EXPECT_EQ(lookup->GetError(), 0);
    EXPECT_TRUE(lookup->Stop());

    // Withdrawing the registration is seen by the browse.
    EXPECT_TRUE(registration->Stop());
    // Stop clears IsRegistered at once, before the browse has seen the removal.
    EXPECT_FALSE(registration->IsRegistered());
    ASSERT_TRUE(WaitUntil([&] { return FindBrowsed(*browse, name) == nullptr; }));
    // The removal is one change of the browse's replies, so the generation rises by one.
    EXPECT_EQ(browse->GetGeneration(), generation + 1);
    EXPECT_EQ(browse->GetError(), 0);
    EXPECT_TRUE(browse->Stop());
}

// A name already held is refused with a name conflict, and unlike a missing responder that outcome
// is final.
TEST_F(DnsSdRegistrationAvahiTest, NameAlreadyTakenIsReportedAndNotRetried) {
    KELVO_INSIDE_AVAHI_NAMESPACE();
    QZRefPtr<DnsSdRegistration> first = new DnsSdRegistration();
    ASSERT_TRUE(first->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
    ASSERT_TRUE(WaitUntil([&] { return first->IsRegistered(); }));

    QZRefPtr<DnsSdRegistration> second = new DnsSdRegistration();
    // Another port, so this is a second service under the same name.
    ASSERT_TRUE(second->Register(name, kServiceType, QZString(), QZString(), kTestPort + 1, 0));
    // Polled on the result, since a conflict never sets IsRegistered.
    ASSERT_TRUE(WaitUntil([&] { return second->GetResult() != 0; }));
    EXPECT_EQ(second->GetResult(), kDnsSdErrNameConflict);
    EXPECT_FALSE(second->IsRegistered());
    // Registering again while the failed worker is held starts nothing.
    EXPECT_TRUE(second->Register(name, kServiceType, QZString(), QZString(), kTestPort + 1, 0));
    // The result is still the conflict, so the second Register replaced nothing.
    EXPECT_EQ(second->GetResult(), kDnsSdErrNameConflict);
    EXPECT_TRUE(second->Stop());

    // The conflict leaves the first holder registered.
    EXPECT_TRUE(first->IsRegistered());
    EXPECT_TRUE(first->Stop());
}

TEST_F(DnsSdRegistrationAvahiTest, ResponderStoppedIsReportedAndRegistrationComesBack) {
    KELVO_INSIDE_AVAHI_NAMESPACE();
    QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
    registration->SetTimeout(30000);
    ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
    ASSERT_TRUE(WaitUntil([&] { return registration->IsRegistered(); }));
    // GetConfirmations counts the responder's confirmations; one after the first registration.
    EXPECT_EQ(registration->GetConfirmations(), 1u);

    ASSERT_TRUE(StopResponder());
    ASSERT_TRUE(WaitUntil([&] { return !registration->IsRegistered(); }));
    // Losing the responder is reported as kDnsSdErrUnknown, and IsRegistered turns false.
    EXPECT_EQ(registration->GetResult(), kDnsSdErrUnknown);

    // Without the responder every query fails at once.
    QZRefPtr<DnsSdBrowseOperation> browse = new DnsSdBrowseOperation();
    ASSERT_TRUE(browse->Start(kServiceType, QZString(), 0));
    QZRefPtr<DnsSdResolveOperation> resolve = new DnsSdResolveOperation();
    ASSERT_TRUE(resolve->Start(name, kServiceType, QZString(), 0));
    QZRefPtr<DnsSdAddressLookup> lookup = new DnsSdAddressLookup();
    ASSERT_TRUE(lookup->Start(u"kelvo-itest.local.", 0));
    // All three end by themselves, without a Stop, so they are polled together.
    ASSERT_TRUE(WaitUntil([&] { return !browse->IsRunning() && !resolve->IsRunning() && !lookup->IsRunning(); }));
    EXPECT_EQ(browse->GetError(), kDnsSdErrUnknown);
    EXPECT_EQ(resolve->GetError(), kDnsSdErrUnknown);
    EXPECT_EQ(lookup->GetError(), kDnsSdErrUnknown);
    // A failed lookup leaves no address set.
    EXPECT_FALSE(lookup->GetAddress().IsSet());

    // The registration keeps trying and comes back with the responder.
    ASSERT_TRUE(StartResponder());
    ASSERT_TRUE(WaitUntil([&] { return registration->IsRegistered(); }));
    EXPECT_EQ(registration->GetResult(), 0);
    // The registration comes back without any new Register call, and the restart adds a second
    // confirmation.
    EXPECT_EQ(registration->GetConfirmations(), 2u);
    // A fresh browse, since the earlier one ended with an error.
    QZRefPtr<DnsSdBrowseOperation> again = new DnsSdBrowseOperation();
    ASSERT_TRUE(again->Start(kServiceType, QZString(), 0));
    EXPECT_TRUE(WaitUntil([&] { return FindBrowsed(*again, name) != nullptr; }));
    EXPECT_TRUE(again->Stop());
    EXPECT_TRUE(registration->Stop());
}

// The same recovery when the responder is down from the start: the first attempt fails with
// kDnsSdErrUnknown, and a later retry succeeds once the responder is back.
TEST_F(DnsSdRegistrationAvahiTest, RegistrationStartedWithoutResponderComesUpWithIt) {
    KELVO_INSIDE_AVAHI_NAMESPACE();
    ASSERT_TRUE(StopResponder());
    QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
    ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
    ASSERT_TRUE(WaitUntil([&] { return registration->GetResult() == kDnsSdErrUnknown; }));
    EXPECT_FALSE(registration->IsRegistered());
    ASSERT_TRUE(StartResponder());
    ASSERT_TRUE(WaitUntil([&] { return registration->IsRegistered(); }));
    EXPECT_EQ(registration->GetResult(), 0);
    EXPECT_TRUE(registration->Stop());
}

// Every operation stopped in the middle of its 1000 ms wait ends at once and leaves no thread
// behind, neither its own nor the library's.
TEST_F(DnsSdRegistrationAvahiTest, StopInTheMiddleOfAWaitEndsAtOnce) {
    KELVO_INSIDE_AVAHI_NAMESPACE();
    // Counted before any operation starts, so the final check covers the library's threads as well
    // as the operations' own.
    int threadsBefore = CountThreads();
    QZRefPtr<DnsSdRegistration> registration = new DnsSdRegistration();
    ASSERT_TRUE(registration->Register(name, kServiceType, QZString(), QZString(), kTestPort, 0));
    ASSERT_TRUE(WaitUntil([&] { return registration->IsRegistered(); }));
    QZRefPtr<DnsSdBrowseOperation> browse = new DnsSdBrowseOperation();
    ASSERT_TRUE(browse->Start(kServiceType, QZString(), 0));
    QZRefPtr<DnsSdResolveOperation> resolve = new DnsSdResolveOperation();
    // No service has this instance name, so the resolve never gets an answer and keeps waiting.
    ASSERT_TRUE(resolve->Start(u"nobody-here", kServiceType, QZString(), 0));
    QZRefPtr<DnsSdAddressLookup> lookup = new DnsSdAddressLookup();
    ASSERT_TRUE(lookup->Start(u"nobody-here.local.", 0));
    // Past the replies, into a wait on the socket.
    EXPECT_TRUE(browse->Wait(5000));
    // For the unknown host the lookup's Wait times out, which shows the lookup is still running
    // when it is stopped.
    EXPECT_FALSE(lookup->Wait(300));

    // Each case names its operation for the failure messages. The registration comes last, after
    // the operations that could still see it.
    struct Case {
        const char* what;
        std::function<bool()> stop;
    } cases[] = {
        {"browse", [&] { return browse->Stop(); }},
        {"resolve", [&] { return resolve->Stop(); }},
        {"address lookup", [&] { return lookup->Stop(); }},
        {"registration", [&] { return registration->Stop(); }},
    };
    // Each stop is timed on its own against kStopBoundMs.
    for (const Case& c : cases) {
        int64_t start = QZMonotonicNowMs();
        EXPECT_TRUE(c.stop()) << c.what;
        int64_t took = QZMonotonicNowMs() - start;
        // Far below the 1000 ms step: the stop woke the wait instead of waiting it out.
        EXPECT_LT(took, kStopBoundMs) << c.what << " took " << took << " ms";
        // Printed even on success, so the log shows how close each stop came to the bound.
        printf("stopping the %s took %lld ms\n", c.what, static_cast<long long>(took));
    }
    EXPECT_FALSE(browse->IsRunning());
    EXPECT_EQ(browse->GetError(), 0);  // a stop is no error
    EXPECT_EQ(resolve->GetError(), 0);
    // Threads can take a moment to exit after Stop returns, so the count is polled until it is
    // back to the starting number.
    EXPECT_TRUE(WaitUntil([&] { return CountThreads() == threadsBefore; }))
        << CountThreads() << " threads, " << threadsBefore << " before";
}

}  // namespace

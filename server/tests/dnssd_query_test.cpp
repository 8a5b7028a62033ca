// The results of the three queries fed reply by reply, the address records turned into socket
// addresses, and the handles without a client library.
#include "server/dnssd/dnssd_address_lookup.h"
#include "server/dnssd/dnssd_browse.h"
#include "server/dnssd/dnssd_resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "foundation/dnssd_library.h"
#include "server/limits.h"
#include "server/dnssd/service_description.h"
#include "server/tests/dnssd_testing.h"

namespace {

// Short names for the more-coming and add flags fed to the results below.
constexpr DNSServiceFlags kMore = kDnsSdFlagMoreComing;
constexpr DNSServiceFlags kAdd = kDnsSdFlagAdd;

TEST(DnsSdResolveResultsTest, RepliesAreKeptOnceAndABatchWakesOnce) {
    QZRefPtr<DnsSdResolveResults> r = new DnsSdResolveResults();
    // Ports go in through htons and GetPort reads them back as plain numbers, 8788 here.
    r->OnReply(kMore, 1, 0, "a._kelvo._tcp.local.", "host-a.local.", htons(8788));
    EXPECT_FALSE(r->Wait(0));  // more coming: no wake-up yet
    r->OnReply(0, 1, 0, "a._kelvo._tcp.local.", "host-b.local.", htons(9000));
    EXPECT_TRUE(r->Wait(0));
    EXPECT_FALSE(r->Wait(0));  // one wake-up for the whole batch
    // The same reply again changes nothing and wakes nobody.
    r->OnReply(0, 1, 0, "a._kelvo._tcp.local.", "host-b.local.", htons(9000));
    EXPECT_FALSE(r->Wait(0));
    EXPECT_EQ(r->GetReplyCount(), 2);
    // The same host on another interface is another reply but the same target.
    r->OnReply(0, 2, 0, "a._kelvo._tcp.local.", "host-a.local.", htons(1234));
    EXPECT_TRUE(r->Wait(0));

    // Targets come out once each, in first-seen order, although host-a now has two replies.
    QZArray<QZString> hosts = r->GetHostTargets();
    ASSERT_EQ(hosts.Count(), 2);
    EXPECT_EQ(ToUtf8(hosts[0]), "host-a.local.");
    EXPECT_EQ(ToUtf8(hosts[1]), "host-b.local.");
    EXPECT_EQ(r->GetPort(u"host-a.local."), 8788);  // the first reply's
    EXPECT_EQ(r->GetPort(u"host-b.local."), 9000);
    EXPECT_EQ(r->GetPort(u"elsewhere.local."), 0);
    EXPECT_EQ(r->GetError(), 0);

    // An error is kept; the replies stay.
    r->OnReply(0, 0, kDnsSdErrUnknown, nullptr, nullptr, 0);
    // An error reply sets the kept error even though it carries no target.
    EXPECT_EQ(r->GetError(), kDnsSdErrUnknown);
    EXPECT_EQ(r->GetReplyCount(), 3);
}

TEST(DnsSdResolveResultsTest, BadTextsAndRepliesBeyondTheCapAreDropped) {
    QZRefPtr<DnsSdResolveResults> r = new DnsSdResolveResults();
    std::string tooLong(size_t(kDnsSdMaxTextBytes) + 1, 'h');
    // Each of these four replies has one bad field: non-UTF-8 bytes in the target or in the
    // service name, a target one byte over the text limit, or no target at all; none is kept and
    // none wakes.
    r->OnReply(0, 1, 0, "a._kelvo._tcp.local.", "bad\xC3.local.", htons(1));
    r->OnReply(0, 1, 0, "bad\xFF._kelvo._tcp.local.", "host.local.", htons(1));
    r->OnReply(0, 1, 0, "a._kelvo._tcp.local.", tooLong.c_str(), htons(1));
    r->OnReply(0, 1, 0, "a._kelvo._tcp.local.", nullptr, htons(1));
    EXPECT_EQ(r->GetReplyCount(), 0);
    EXPECT_FALSE(r->Wait(0));

    // Ports i+1 make every reply distinct, so the cap, not duplicate detection, is what stops the
    // count at kDnsSdMaxResolveReplies.
    for (int i = 0; i < kDnsSdMaxResolveReplies + 5; ++i)
        r->OnReply(0, 1, 0, "a._kelvo._tcp.local.", "host.local.", htons(uint16_t(i + 1)));
    EXPECT_EQ(r->GetReplyCount(), kDnsSdMaxResolveReplies);
}

TEST(DnsSdBrowseResultsTest, AddedRemovedAndAddedAgainEndsWithOneReplyAndGenerationThree) {
    QZRefPtr<DnsSdBrowseResults> r = new DnsSdBrowseResults();
    r->OnReply(kAdd, 1, 0, "kelvo-server-A", "_kelvo._tcp.", "local.");
    EXPECT_TRUE(r->Wait(0));
    // Flags without kAdd remove the matching reply.
    r->OnReply(0, 1, 0, "kelvo-server-A", "_kelvo._tcp.", "local.");
    EXPECT_FALSE(r->Wait(0));  // a removal wakes nobody
    EXPECT_EQ(r->GetReplies().Count(), 0);
    r->OnReply(kAdd, 1, 0, "kelvo-server-A", "_kelvo._tcp.", "local.");
    EXPECT_TRUE(r->Wait(0));

    // The generation counts each accepted change (add, remove, add again), so it reads 3.
    EXPECT_EQ(r->GetGeneration(), 3u);
    QZArray<QZRefPtr<DnsSdBrowseReply>> replies = r->GetReplies();
    ASSERT_EQ(replies.Count(), 1);
    EXPECT_EQ(replies[0]->interfaceIndex, 1u);
    EXPECT_EQ(ToUtf8(replies[0]->serviceName), "kelvo-server-A");
    EXPECT_EQ(ToUtf8(replies[0]->registrationType), "_kelvo._tcp.");
    EXPECT_EQ(ToUtf8(replies[0]->domain), "local.");
    // Copies: changing one leaves the results alone.
    replies[0]->serviceName = u"changed";
    EXPECT_EQ(ToUtf8(r->GetReplies()[0]->serviceName), "kelvo-server-A");
}

TEST(DnsSdBrowseResultsTest, UnknownRemovalsRepeatedAddsAndBadNamesChangeNothing) {
    QZRefPtr<DnsSdBrowseResults> r = new DnsSdBrowseResults();
    r->OnReply(kAdd | kMore, 1, 0, "A", "_kelvo._tcp.", "local.");
    EXPECT_FALSE(r->Wait(0));
    r->OnReply(kAdd, 2, 0, "A", "_kelvo._tcp.", "local.");  // another interface: another reply
    EXPECT_TRUE(r->Wait(0));
    // Two adds, one per interface, give generation 2.
    EXPECT_EQ(r->GetGeneration(), 2u);

    r->OnReply(0, 1, 0, "B", "_kelvo._tcp.", "local.");     // never added
    r->OnReply(kAdd, 1, 0, "A", "_kelvo._tcp.", "local.");  // already there
    r->OnReply(kAdd, 1, 0, "C\xC3", "_kelvo._tcp.", "local.");
    r->OnReply(kAdd, 1, 0, "C", nullptr, "local.");
    // None of the four replies above changed the list, so the generation and the count stay the
    // same and no wake-up is pending.
    EXPECT_EQ(r->GetGeneration(), 2u);
    EXPECT_EQ(r->GetReplies().Count(), 2);
    EXPECT_FALSE(r->Wait(0));

    // A browse error is kept alongside the replies, unlike an error in the address results below.
    r->OnReply(0, 0, kDNSServiceErr_NoMemory, nullptr, nullptr, nullptr);
    EXPECT_EQ(r->GetError(), kDNSServiceErr_NoMemory);
    EXPECT_EQ(r->GetReplies().Count(), 2);
}

TEST(DnsSdBrowseResultsTest, AFloodOfServicesIsCappedAndWakesAFewTimes) {
    QZRefPtr<DnsSdBrowseResults> r = new DnsSdBrowseResults();
    // Distinct names make every add a new service; adds beyond kDnsSdMaxBrowseReplies are dropped.
    for (int i = 0; i < kDnsSdMaxBrowseReplies + 10; ++i) {
        std::string name = "s" + std::to_string(i);
        r->OnReply(kAdd, 1, 0, name.c_str(), "_kelvo._tcp.", "local.");
    }
    EXPECT_EQ(r->GetReplies().Count(), kDnsSdMaxBrowseReplies);
    int wakeUps = 0;
    while (r->Wait(0)) ++wakeUps;
    EXPECT_EQ(wakeUps, kDnsSdMaxPendingWakeUps);
}

sockaddr_in MakeIPv4(const char* text) {
    // Zero-initialised, so the port stays 0; the IPv6 helper below does the same and also leaves
    // the scope at 0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

sockaddr_in6 MakeIPv6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

TEST(DnsSdAddressResultsTest, IPv4IsPreferredAndErrorsLeaveNoTrace) {
    QZRefPtr<DnsSdAddressResults> r = new DnsSdAddressResults();
    EXPECT_FALSE(r->GetAddress().IsSet());
    sockaddr_in6 v6 = MakeIPv6("2001:db8::1");
    // A lone IPv6 address is what GetAddress returns while nothing better is known.
    r->OnReply(kAdd, 1, 0, reinterpret_cast<const sockaddr*>(&v6), 120);
    EXPECT_EQ(r->GetAddress().GetFamily(), AF_INET6);
    sockaddr_in v4 = MakeIPv4("192.168.1.20");
    // A reply with an error or with no address is dropped outright, so the count stays at 1.
    r->OnReply(kAdd, 1, kDnsSdErrUnknown, reinterpret_cast<const sockaddr*>(&v4), 120);
    r->OnReply(kAdd, 1, 0, nullptr, 120);
    EXPECT_EQ(r->GetReplyCount(), 1);
    EXPECT_EQ(r->GetError(), 0);  // address errors are not kept either
    // Flags of 0 do not remove an address reply: the IPv4 address is still added, and GetAddress
    // then prefers it to the earlier IPv6 one.
    r->OnReply(0, 1, 0, reinterpret_cast<const sockaddr*>(&v4), 120);
    QZSocketAddress best = r->GetAddress();
    EXPECT_EQ(best.GetFamily(), AF_INET);
    EXPECT_EQ(ToUtf8(QZFormatSocketAddress(best)), "192.168.1.20");
    int wakeUps = 0;
    while (r->Wait(0)) ++wakeUps;
    EXPECT_EQ(wakeUps, 2);  // one per address, whatever its flags

    // Identical address replies are each counted, unlike resolve replies, so repeats of the same
    // IPv6 address fill the list up to kDnsSdMaxAddressReplies.
    for (int i = 0; i < kDnsSdMaxAddressReplies + 3; ++i)
        r->OnReply(0, 1, 0, reinterpret_cast<const sockaddr*>(&v6), 120);
    EXPECT_EQ(r->GetReplyCount(), kDnsSdMaxAddressReplies);
}

// Collects what the address lookup's callback is handed.
struct AddressSink {
    int calls = 0;
    int32_t error = 0;
    QZSocketAddress address;
    uint32_t ttl = 0;

    // Has the library's callback signature and calling convention; the context carries the sink,
    // and each call overwrites the previous values.
    static void DNSSD_API Reply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                                const char*, const sockaddr* address, uint32_t ttl, void* context) {
        auto* self = static_cast<AddressSink*>(context);
        ++self->calls;
        self->error = error;
        self->address.Assign(address);
        self->ttl = ttl;
    }
};

TEST(DnsSdAddrInfoQueryTest, RecordsBecomeSocketAddresses) {
    // Points the loader at a library name that cannot be found.
    QZDnsSd::SetLibraryName("libdns_sd-not-installed.so.1");
    DnsSdAddrInfoQuery query;
    AddressSink sink;
    // Without the library the start fails and holds nothing; the callback is kept for records.
    EXPECT_EQ(query.Start(0, 0, 0, "host.local.", &AddressSink::Reply, &sink), kDnsSdErrUnknown);
    int sockets[DnsSdAddrInfoQuery::kQueryCount];
    query.GetSockets(sockets);
    EXPECT_EQ(sockets[0], -1);
    EXPECT_EQ(sockets[1], -1);
    // The name set above is cleared before the records are fed to the query directly.
    QZDnsSd::SetLibraryName(nullptr);

    const uint8_t v4[4] = {127, 0, 0, 1};
    const uint8_t linkLocal[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    const uint8_t global[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Type 1 is A, 28 is AAAA and class 1 is IN, the standard DNS numbers; a record is passed on
    // only when its type, class and length (4 or 16) match and it has data.
    struct Case {
        const char* what;
        uint16_t type, klass, length;
        const void* data;
        int family;  // 0: dropped
        uint32_t scope;
    } cases[] = {
        {"A", 1, 1, 4, v4, AF_INET, 0},
        {"link-local AAAA keeps its interface", 28, 1, 16, linkLocal, AF_INET6, 3},
        {"global AAAA", 28, 1, 16, global, AF_INET6, 0},
        {"A of the wrong length", 1, 1, 16, global, 0, 0},
        {"AAAA of the wrong length", 28, 1, 4, v4, 0, 0},
        {"another class", 1, 3, 4, v4, 0, 0},
        {"another type", 16, 1, 4, v4, 0, 0},
        {"no data", 1, 1, 4, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh sink for each case, so counts do not carry over.
        sink = AddressSink();
        // Interface 3 is passed, so the link-local AAAA gets scope 3 while the global one keeps 0;
        // the TTL passes through and the port stays 0.
        query.OnRecord(nullptr, kAdd, 3, 0, "host.local.", c.type, c.klass, c.length, c.data, 120);
        if (!c.family) {
            EXPECT_EQ(sink.calls, 0) << c.what;
            continue;
        }
        ASSERT_EQ(sink.calls, 1) << c.what;
        EXPECT_EQ(sink.address.GetFamily(), c.family) << c.what;
        EXPECT_EQ(sink.address.GetPort(), 0) << c.what;
        EXPECT_EQ(sink.ttl, 120u) << c.what;
        if (c.family == AF_INET6) {
            auto* a = reinterpret_cast<const sockaddr_in6*>(sink.address.Data());
            EXPECT_EQ(a->sin6_scope_id, c.scope) << c.what;
            EXPECT_EQ(memcmp(&a->sin6_addr, c.data, 16), 0) << c.what;
        } else {
            EXPECT_EQ(ToUtf8(QZFormatSocketAddress(sink.address)), "127.0.0.1") << c.what;
        }
    }
    // An error reaches the callback without an address.
    sink = AddressSink();
    query.OnRecord(nullptr, 0, 0, kDnsSdErrUnknown, nullptr, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.error, kDnsSdErrUnknown);
    // The null address handed on leaves the sink's address unset.
    EXPECT_FALSE(sink.address.IsSet());
}

TEST(DnsSdQueryOperationTest, WithoutTheLibraryEveryQueryEndsWithMinus65537) {
    QZDnsSd::SetLibraryName("libdns_sd-not-installed.so.1");
    QZRefPtr<DnsSdBrowseOperation> browse = new DnsSdBrowseOperation();
    QZRefPtr<DnsSdResolveOperation> resolve = new DnsSdResolveOperation();
    QZRefPtr<DnsSdAddressLookup> lookup = new DnsSdAddressLookup();

    // Before the start: nothing to read.
    EXPECT_FALSE(browse->Wait(0));
    EXPECT_EQ(browse->GetGeneration(), 0u);
    EXPECT_EQ(browse->GetReplies().Count(), 0);
    EXPECT_EQ(resolve->GetHostTargets().Count(), 0);
    EXPECT_EQ(resolve->GetPort(u"host"), 0);
    EXPECT_FALSE(lookup->GetAddress().IsSet());
    EXPECT_EQ(lookup->GetError(), 0);
    EXPECT_FALSE(lookup->IsRunning());
    // Stop before Start succeeds.
    EXPECT_TRUE(lookup->Stop());

    // Start succeeds even without the library; the failure shows up later, when each worker ends
    // with kDnsSdErrUnknown.
    ASSERT_TRUE(browse->Start(kServiceType, QZString(), 0));
    ASSERT_TRUE(resolve->Start(u"name", kServiceType, QZString(), 0));
    ASSERT_TRUE(lookup->Start(u"host.local.", 0));
    // Polls until all three workers have finished.
    EXPECT_TRUE(WaitUntil([&] { return !browse->IsRunning() && !resolve->IsRunning() && !lookup->IsRunning(); }, 5000));
    EXPECT_EQ(browse->GetError(), kDnsSdErrUnknown);
    EXPECT_EQ(resolve->GetError(), kDnsSdErrUnknown);
    EXPECT_EQ(lookup->GetError(), kDnsSdErrUnknown);
    EXPECT_TRUE(browse->Stop());
    EXPECT_TRUE(resolve->Stop());
    EXPECT_TRUE(lookup->Stop());
    EXPECT_EQ(browse->GetError(), kDnsSdErrUnknown);  // the results outlive the worker
    QZDnsSd::SetLibraryName(nullptr);
}

}  // namespace

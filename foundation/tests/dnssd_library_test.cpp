/*
 * Tests the DNS-SD wrapper, which loads the shared library on first use and looks up its entry
 * points by index. The first test checks that a lookup loads the installed library, that loading
 * sets AVAHI_COMPAT_NOWARN, and that a missing entry point or an out-of-range index gives null.
 * The second test points the wrapper at a name that cannot be loaded and checks that every wrapped
 * call returns its failure value and leaves the reference null.
 */
#include "foundation/dnssd_library.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class DnsSdLibraryTest : public testing::Test {
protected:
    // Resets the library name after each test, so a name set by one test does not carry into the
    // next.
    void TearDown() override { QZDnsSd::SetLibraryName(nullptr); }
};

TEST_F(DnsSdLibraryTest, FindsTheEntryPointsOfTheInstalledLibrary) {
    UnloadDnsSdLibrary();
    EXPECT_FALSE(QZDnsSd::IsLoaded());
    EXPECT_NE(QZDnsSd::FindEntryPoint(QZDnsSd::kRegister), nullptr);  // loads it
    EXPECT_TRUE(QZDnsSd::IsLoaded());
    // Loading sets this variable to "1" as a side effect, so the check must come after the first
    // lookup.
    EXPECT_STREQ(getenv("AVAHI_COMPAT_NOWARN"), "1");
    for (QZDnsSd::Entry e : {QZDnsSd::kBrowse, QZDnsSd::kResolve, QZDnsSd::kQueryRecord,
                             QZDnsSd::kRefSockFD, QZDnsSd::kProcessResult,
                             QZDnsSd::kRefDeallocate})
        EXPECT_NE(QZDnsSd::FindEntryPoint(e), nullptr) << e;
    // Avahi has no address lookup of its own.
    EXPECT_EQ(QZDnsSd::FindEntryPoint(QZDnsSd::kGetAddrInfo), nullptr);
    DNSServiceRef ref = nullptr;
    // With the entry point absent, the wrapper returns -65537 and leaves ref null instead of
    // calling through a null pointer.
    EXPECT_EQ(QZDnsSd::DNSServiceGetAddrInfo(&ref, 0, 0, 0, "host.local", nullptr, nullptr), -65537);
    EXPECT_EQ(ref, nullptr);
    // Both a negative index and the count itself fall outside the table and give null.
    EXPECT_EQ(QZDnsSd::FindEntryPoint(QZDnsSd::Entry(-1)), nullptr);
    EXPECT_EQ(QZDnsSd::FindEntryPoint(QZDnsSd::kEntryCount), nullptr);

    UnloadDnsSdLibrary();
    EXPECT_FALSE(QZDnsSd::IsLoaded());
    EXPECT_TRUE(QZDnsSd::Load());
    // A second Load on an already loaded library still reports success.
    EXPECT_TRUE(QZDnsSd::Load());
    EXPECT_NE(QZDnsSd::FindEntryPoint(QZDnsSd::kRegister), nullptr);
}

TEST_F(DnsSdLibraryTest, EveryCallFailsWithoutTheLibrary) {
    // The name points at a library that is not installed, so Load fails and nothing is loaded.
    QZDnsSd::SetLibraryName("libdns_sd-not-installed.so.1");
    EXPECT_FALSE(QZDnsSd::Load());
    EXPECT_FALSE(QZDnsSd::IsLoaded());
    DNSServiceRef ref = nullptr;
    EXPECT_EQ(QZDnsSd::DNSServiceRegister(&ref, 0, 0, "name", "_kelvo._tcp", nullptr, nullptr,
                                          8788, 0, nullptr, nullptr, nullptr),
              -65537);
    EXPECT_EQ(QZDnsSd::DNSServiceBrowse(&ref, 0, 0, "_kelvo._tcp", nullptr, nullptr, nullptr),
              -65537);
    EXPECT_EQ(QZDnsSd::DNSServiceResolve(&ref, 0, 0, "n", "_kelvo._tcp", "local.", nullptr,
                                         nullptr),
              -65537);
    EXPECT_EQ(QZDnsSd::DNSServiceGetAddrInfo(&ref, 0, 0, 0, "h.local", nullptr, nullptr), -65537);
    EXPECT_EQ(QZDnsSd::DNSServiceQueryRecord(&ref, 0, 0, "h.local", 1, 1, nullptr, nullptr),
              -65537);
    // With no library, the socket query gives -1, while the other calls give -65537.
    EXPECT_EQ(QZDnsSd::DNSServiceRefSockFD(ref), -1);
    EXPECT_EQ(QZDnsSd::DNSServiceProcessResult(ref), -65537);
    QZDnsSd::DNSServiceRefDeallocate(ref);  // does nothing
    EXPECT_EQ(ref, nullptr);
    // After a failed load, every index from 0 to kEntryCount - 1 gives null.
    for (int e = 0; e < QZDnsSd::kEntryCount; ++e)
        EXPECT_EQ(QZDnsSd::FindEntryPoint(QZDnsSd::Entry(e)), nullptr) << e;
}

}  // namespace

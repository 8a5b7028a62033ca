#include "server/dnssd/dnssd_service.h"
#include "server/dnssd/service_description.h"

#include <gtest/gtest.h>

#include <string>

#include "server/limits.h"
#include "server/tests/dnssd_testing.h"

namespace {

TEST(DnsSdServiceTest, InstanceNameIsTheBaseAndTheUpperCaseId) {
    ServiceDescription service;
    EXPECT_EQ(ToUtf8(MakeServiceInstanceName(service, QZUuid())),
              "kelvo-server-00000000000000000000000000000000");
    // Data1, Data2 and Data3 read as numbers, then Data4's bytes in order.
    EXPECT_EQ(ToUtf8(MakeServiceInstanceName(service, TestServerId())),
              "kelvo-server-12345678" "9ABC" "DEF0" "0123456789ABCDEF");
    ServiceDescription other(u"base", u"t", QZString(), 1);
    EXPECT_EQ(ToUtf8(MakeServiceInstanceName(other, QZUuid())), "base-00000000000000000000000000000000");

    EXPECT_EQ(ToUtf8(service.serviceType), "kelvo");
    EXPECT_TRUE(service.domain.IsEmpty());
    EXPECT_EQ(service.port, 8788);
    EXPECT_STREQ(MakeDnsSdRegistrationType(service.serviceType).GetText(), "_kelvo._tcp");
}

TEST(DnsSdServiceTest, TextsFromTheNetworkMustBeShortValidUtf8) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"kelvo-server-ABC", true},
        {"Caf\xC3\xA9 \xE2\x82\xAC", true},  // 2- and 3-byte sequences
        {"\xC3", false},                                      // cut short
        {"\xE2\x82", false},
        {"\x80", false},                                      // a lone continuation byte
        {"\xC0\xAF", false},                                  // overlong '/'
        {"\xE0\x80\xAF", false},
        {"\xED\xA0\x80", false},                              // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},                          // beyond U+10FFFF
        {"\xFF", false},
        {"a\xC3(b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.bytes;
        QZString out;
        EXPECT_EQ(DnsSdReadText(c.bytes.c_str(), out), c.valid) << c.bytes;
        if (c.valid) EXPECT_EQ(ToUtf8(out), c.bytes);
        else EXPECT_TRUE(out.IsEmpty());
    }
    // A 4-byte sequence is valid (the in-house UTF-16 conversion reads it as '?').
    EXPECT_TRUE(IsValidUtf8("\xF0\x9F\x93\xB7", 4));
    // A NUL inside a counted text is refused too.
    EXPECT_FALSE(IsValidUtf8("a\0b", 3));

    QZString out;
    EXPECT_FALSE(DnsSdReadText(nullptr, out));
    std::string longest(size_t(kDnsSdMaxTextBytes), 'x');
    EXPECT_TRUE(DnsSdReadText(longest.c_str(), out));
    EXPECT_EQ(out.GetLength(), kDnsSdMaxTextBytes);
    std::string tooLong = longest + "x";
    EXPECT_FALSE(DnsSdReadText(tooLong.c_str(), out));
    EXPECT_TRUE(out.IsEmpty());
}

}  // namespace

// Caps on what the photo server accepts from peers on the network: every count, length and time-out
// that bounds what a phone or another server can make this process do is named here.
#pragma once

#include <cstdint>

// DNS-SD replies come from any host on the LAN.
// Longest name, host target or domain taken from a reply, in bytes: the published API's own
// bound on a full domain name (kDNSServiceMaxDomainName).
constexpr int32_t kDnsSdMaxTextBytes = 1009;
// Replies one browse keeps at once; more services than this on one network are left out.
constexpr int32_t kDnsSdMaxBrowseReplies = 1024;
// Distinct replies one resolve keeps.
constexpr int32_t kDnsSdMaxResolveReplies = 64;
// Replies one address lookup keeps (a host has a few addresses per interface).
constexpr int32_t kDnsSdMaxAddressReplies = 64;
// Wake-up tokens waiting for a caller; a flood of replies wakes the caller no more often.
constexpr int32_t kDnsSdMaxPendingWakeUps = 64;

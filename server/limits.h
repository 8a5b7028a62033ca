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

// ---- Linking phones ----

// Records a pairing may create; 1024 is the first count refused. Records read from server.cfg
// are not limited: they were paired on this computer.
constexpr int32_t kMaxPairedClients = 1024;
// How long a phone that has not proved who it is may take over each handshake message it owes:
// the first message, the reconnect proof, and its answer to the server's pairing proof. A phone
// answers within a round trip; a silent connection would otherwise hold a thread for ever.
constexpr int32_t kLinkPreAuthReadTimeoutMs = 15000;
// Sessions that have not yet authenticated or started to pair. When one more arrives, the oldest
// of the host holding the most is dropped, so a flood of silent connections cannot keep a real
// phone out.
constexpr int32_t kMaxUnauthenticatedSessions = 32;
// Of those, one host's: a host at its share that opens another drops its own oldest, so one
// address cannot end every other handshake. Half the pool still lets phones behind one NAT or
// one test machine connect side by side.
constexpr int32_t kMaxHandshakesPerHost = 16;
// Pairings waiting for the user's confirmation at once. When all are taken, a new pairing may take
// the place of one the user is not looking at (server/link/link_admission.h); otherwise it is refused.
// A person confirms one phone at a time.
constexpr int32_t kMaxPendingPairings = 4;
// How long a new pairing keeps its place before one that is not on screen may be ended to make
// room: the user interface looks for pairings every 100 to 250 ms and puts the passcode on screen
// at its first look, so a host opening pairings faster than that cannot end the user's phone's
// pairing before its passcode is shown. A pairing the user refused gives way at once.
constexpr int32_t kPairingProtectedMs = 2000;
// How long a host that was turned away for want of room (or whose pairing was ended to make room)
// keeps its standing: its next pairing may take the place of a protected one from a host that has
// none. A phone asks again within seconds; a host cycling through fresh addresses never asks twice
// from one, so it earns none.
constexpr int32_t kPairingStandingMs = 60 * 1000;
// Hosts whose standing is remembered; when full, the oldest quarter goes. Enough for a phone that
// asks once a second to keep its standing while fresh addresses are turned away at a few
// thousand a second.
constexpr int32_t kMaxStandingHosts = 8192;
// Failed reconnect proofs from one address before it is made to wait, the first wait, and the
// longest; the wait doubles with every further failure and a success clears it.
constexpr int32_t kLinkProofFailuresAllowed = 3;
constexpr int32_t kLinkBackOffFirstMs = 1000;
constexpr int32_t kLinkBackOffMaxMs = 5 * 60 * 1000;
// Pairings that reached the user and ended unpaired (refused, not confirmed, or given up) before
// their address is made to wait: four digits can be guessed by trying. The waits are the
// reconnect proofs' (first wait, doubling, longest) and the address's alone, so a host speaking
// from many addresses keeps no one else out; a pairing that finishes clears them.
constexpr int32_t kPairingFailuresAllowed = 3;
// Addresses whose failures are remembered; when full, the one whose wait ends first goes.
constexpr int32_t kMaxBackOffAddresses = 256;
// A record of failures is forgotten this long after its last failure once its wait is over: twice
// the longest wait, so a guesser's waits keep growing, while an address that failed long ago
// (a phone that mistyped, a host that left) starts afresh.
constexpr int32_t kLinkRecordLifetimeMs = 2 * kLinkBackOffMaxMs;
// A linked phone that went away without closing (Wi-Fi lost, frozen) is found by the kernel's
// keep-alive probes: after this long without traffic, a probe at each interval, gone after so
// many unanswered ones (about 25 s in all, where the system's defaults take over two hours).
// The phone itself sends nothing while idle, so silence alone never ends a session.
constexpr int32_t kLinkKeepAliveIdleMs = 10000;
constexpr int32_t kLinkKeepAliveIntervalMs = 5000;
constexpr int32_t kLinkKeepAliveProbes = 3;

// ---- This PC as a client of other servers ----

// How long a server may take over the rest of a handshake message once its first byte arrived;
// the wait for that first byte is the caller's own time-out. A server that stops mid-message
// would otherwise hold the worker.
constexpr int32_t kPeerMessageReadTimeoutMs = 15000;

// ---- The photo service ----

// A preview or rendition is made only in a size the library renders: its caps (kRenderMaxSide,
// kRenderMaxPixels in library/limits.h) hold for every picture the phone names the size of.
// Requests one pool of one service keeps queued. A phone that asks faster than its answers are
// made waits in its call until there is room, which holds up its connection's requests and, in
// the end, its socket: memory is bounded by this, not by the phone.
constexpr int32_t kPhotoMaxQueuedRequests = 64;
// Reply bytes waiting on a connection's send queue past which the workers of its pools make no
// further reply until the phone has read some: a phone that reads slower than it asks is slowed
// rather than cut off when the send queue's own cap is reached.
constexpr int32_t kPhotoMaxUnsentReplyBytes = 8 * 1024 * 1024;
// How often a waiting call or worker looks again whether there is room or it must stop.
constexpr int32_t kPhotoQueueWaitSliceMs = 50;

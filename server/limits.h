// Caps on what the photo server accepts from peers on the network: every count, length and time-out
// that bounds what a phone or another server can make this process do is named here.
#pragma once

#include <cstdint>

// ---- Linking phones ----

// Records a pairing may create; 1024 is the first count refused. Records read from server.cfg
// are not limited: they were paired on this computer.
inline constexpr int32_t kMaxPairedClients = 1024;
// How long a phone that has not proved who it is may take over each handshake message it owes:
// the first message, the reconnect proof, and its answer to the server's pairing proof. A phone
// answers within a round trip; a silent connection would otherwise hold a thread for ever.
inline constexpr int32_t kLinkPreAuthReadTimeoutMs = 15000;
// Sessions that have not yet authenticated or started to pair. When one more arrives, the oldest
// is dropped, so a flood of silent connections cannot keep a real phone out.
inline constexpr int32_t kMaxUnauthenticatedSessions = 32;
// Pairings waiting for the user's confirmation at once; one more is answered with a refusal. A
// person confirms one phone at a time.
inline constexpr int32_t kMaxPendingPairings = 4;
// Failed reconnect proofs from one address before it is made to wait, the first wait, and the
// longest; the wait doubles with every further failure and a success clears it.
inline constexpr int32_t kLinkProofFailuresAllowed = 3;
inline constexpr int32_t kLinkBackOffFirstMs = 1000;
inline constexpr int32_t kLinkBackOffMaxMs = 5 * 60 * 1000;
// Addresses whose failures are remembered; when full, the one whose wait ends first goes.
inline constexpr int32_t kMaxBackOffAddresses = 256;

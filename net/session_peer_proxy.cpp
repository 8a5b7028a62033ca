/*
 * Builds the proxy's class id once from a fixed sixteen-byte table, and lets the factory make a
 * fresh SessionPeerProxy for each request.
 */
#include "net/session_peer_proxy.h"

namespace {
const uint8_t kSessionPeerProxyBytes[QZUuid::kSize] = {0xbd, 0x49, 0x2a, 0xe0, 0xfe, 0x8f, 0x5c, 0x43,
                                                       0x92, 0x41, 0x91, 0x0d, 0x5b, 0xdd, 0xdd, 0xd0};
}  // namespace

const QZUuid kSessionPeerProxyClassId = QZUuid::FromBytes(kSessionPeerProxyBytes);

QZRefPtr<QZRemoteObject> SessionPeerProxyFactory::CreateInstance() { return QZMakeRef<SessionPeerProxy>(); }

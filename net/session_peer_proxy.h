// The proxy class that every link session registers on its connection for the phone's session
// object. The phone never lets this side create it: a create request for the class finds no
// class factory and is answered "no class"; the proxy table only knows how to stand for it.
#pragma once

#include "foundation/uuid.h"
#include "net/rpc_calls.h"

// e02a49bd-8ffe-435c-9241-910d5bddddd0, in wire order.
extern const QZUuid kSessionPeerProxyClassId;

class SessionPeerProxy : public QZRemoteObject {};

class SessionPeerProxyFactory : public QZProxyFactory {
public:
    SessionPeerProxyFactory() : QZProxyFactory(kSessionPeerProxyClassId) {}
    QZRefPtr<QZRemoteObject> CreateInstance() override;
};

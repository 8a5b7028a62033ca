// QZRemotableObject: the base of objects that a peer creates with a kind-2 request and calls
// with kind-5 requests. A subclass implements its methods in Invoke by method id; the base turns
// each outcome into the reply, keeps the object's handle and its way back to the connection.
//
// Contract for subclasses:
// - Open runs once on the connection's worker thread, right after the factory made the object
//   and before it has a handle; a non-zero code refuses the creation and is answered to the peer.
// - Invoke runs on the worker thread without the object's lock. It answers 0 with a result (or
//   none), an error code, or QZRPC_S_REPLY_LATER; in that last case it later sends exactly one
//   reply with the same call id through GetConnection()->SendReply or SendErrorReply, from any
//   thread. It may change the compression setting (starting at 1) its result is sent with.
// - OnClosing is where work run for the peer stops; it may wait for the object's own threads,
//   which may call GetConnection meanwhile. After Close, GetConnection answers null.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/hash_map.h"
#include "net/rpc_server.h"

class QZRemotableObject : public QZRpcObject {
public:
    // Whether a declared event is subscribed to.
    class EventEntry : public QZMTRefClass {
    public:
        bool IsEnabled() const { return m_enabled.load() != 0; }
        void SetEnabled(bool on) { m_enabled.store(on ? 1 : 0); }

    private:
        std::atomic<uint8_t> m_enabled{0};
    };

    QZRemotableObject() = default;
    ~QZRemotableObject() override = default;

    // Forgets the subscriptions, the owner and the handle (under the object's lock).
    void Close() override;
    uint32_t CallMethod(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZMessage>* reply) override;
    // QZRPC_E_NOT_OPEN when closed, QZRPC_E_NO_SUBSCRIPTION for an undeclared event.
    uint32_t Subscribe(const QZUuid& eventId, bool on) override;
    // Called once before the object is entered; 0 accepts.
    virtual uint32_t Open(QZRpcConnection* connection, QZRpcArguments* args) { return 0; }
    // The methods; the base implements none.
    virtual uint32_t Invoke(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZValue>* result,
                            int32_t* compression);

    // The connection the object was created on; null when closed or once the connection ended.
    QZRefPtr<QZRpcConnection> GetConnection();
    QZRefPtr<EventEntry> FindSubscription(const QZUuid& eventId);

protected:
    // Declares an event that the peer may subscribe to.
    bool DeclareEvent(const QZUuid& eventId);

private:
    QZHashMap<QZUuid, QZRefPtr<EventEntry>> m_events;  // under m_lock
};

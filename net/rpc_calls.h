// The calling side of the RPC layer as far as the receive loop needs it: the table in which
// outgoing calls wait for their replies, and the table of the proxies of the peer's objects.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>

#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "net/message.h"

class QZPacketSender;
class QZRpcConnection;

// Asked repeatedly while a call waits; true gives up.
class QZRpcCancelCheck {
public:
    virtual ~QZRpcCancelCheck() = default;
    virtual bool IsCancelled() = 0;
};

// How long the end of a connection waits for the calls it woke to take their closing replies.
constexpr int32_t kQZCallTableDrainMs = 3000;
// A waiting call looks at its cancel check, and a draining close at the waiters, this often.
constexpr int32_t kQZCallPollMs = 50;

// Outgoing calls by call id, each with a slot that its reply is put into.
class QZPendingCallTable : public QZMTRefClass {
public:
    QZPendingCallTable();
    ~QZPendingCallTable() override;

    // A new call id with a waiting slot: 0 and the id, QZRPC_E_DISCONNECTED when closed,
    // QZRPC_E_BAD_MESSAGE when the id still has a waiting call.
    uint32_t NewCall(uint32_t* callId);
    // A call id from the same counter without a slot (one-way calls, releases).
    uint32_t NewOneWayId(uint32_t* callId);
    // Gives up the slot of a request that could not be queued.
    bool Forget(uint32_t callId);
    // Hands a reply to its waiting call: 0; QZRPC_E_BAD_MESSAGE for call id 0; QZRPC_E_CANCELLED
    // when nobody waits for it (the reply is dropped).
    uint32_t OnReply(QZMessage* reply);
    // Waits for the reply of the call: 0 with the reply, QZRPC_E_CANCELLED (the request is
    // withdrawn from the sender when still queued), QZRPC_E_NO_REPLY when the table closed.
    uint32_t Wait(uint32_t callId, QZRpcCancelCheck* cancel, QZPacketSender* sender, QZRefPtr<QZMessage>* reply);
    // Wakes every waiting call with QZRPC_E_NO_REPLY and waits up to drainMs (below 1: for ever)
    // for them to leave; true when they did. Later calls fail.
    bool Close(int32_t drainMs);

    bool IsClosed();
    int32_t GetWaitingCount();

private:
    struct Slot : QZAllocClass {
        boost::mutex lock;
        boost::condition_variable cond;
        bool done = false;
        QZRefPtr<QZMessage> reply;
    };
    Slot* TakeSpare();
    void FreeSpares();
    uint32_t NextId();

    boost::mutex m_lock;
    bool m_closed = false;
    QZHashMap<uint32_t, Slot*> m_waiting;
    Slot* m_spares[16] = {};
    int32_t m_spareCount = 0;
    uint32_t m_counter = 0;
    // Handed to every call still waiting when the table closes; known by identity.
    QZRefPtr<QZMessage> m_closingReply;
};

// The proxies of the peer's objects on one connection. This side only keeps the connection
// and lets go of everything on Close.
class QZProxyTable : public QZMTRefClass {
public:
    explicit QZProxyTable(QZRpcConnection* connection);
    ~QZProxyTable() override;

    QZRefPtr<QZRpcConnection> GetConnection();
    // Detaches every proxy and drops the connection; later calls through them fail.
    void Close();
    bool IsClosed();

private:
    boost::mutex m_lock;
    QZRefPtr<QZRpcConnection> m_connection;
};

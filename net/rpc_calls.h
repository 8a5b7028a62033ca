// The calling side of the RPC layer: the table in which outgoing calls wait for their replies by
// call id, the handles of pending calls, and the local proxies of the peer's objects. Replies are
// put into their slots on the receive loop's thread; callers wait on any thread.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/uuid.h"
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
    // The first call id is counter + 1 (tests start near the wrap).
    explicit QZPendingCallTable(uint32_t counter = 0);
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
    // A waiting call's slot. The table holds one reference while the slot is entered or spare;
    // a reply being handed over holds another until its waiter is woken, so the wake-up can
    // happen after the table's lock is let go. The waiter sleeps on a semaphore rather than a
    // condition variable: it wakes without taking back a mutex that the waker may still hold,
    // and its lock below is then free (one system call less per reply).
    struct Slot : QZAllocClass {
        Slot() { sem_init(&wake, 0, 0); }
        ~Slot() { sem_destroy(&wake); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        std::mutex lock;  // done and reply
        bool done = false;
        QZRefPtr<QZMessage> reply;
        sem_t wake;  // posted after each fill; a wake left over from a withdrawn call is harmless
        std::atomic<int32_t> refs{1};
    };
    Slot* TakeSpare();
    void FreeSpares();
    // Lets go of the table's reference on a slot that left m_waiting (under m_lock): kept as a
    // spare when nobody else holds it, else freed by the last holder.
    void RetireSlot(Slot* slot);
    static void ReleaseSlot(Slot* slot);
    uint32_t NextId();

    std::mutex m_lock;
    bool m_closed = false;
    QZHashMap<uint32_t, Slot*> m_waiting;
    Slot* m_spares[16] = {};
    int32_t m_spareCount = 0;
    uint32_t m_counter = 0;
    // Handed to every call still waiting when the table closes; known by identity.
    QZRefPtr<QZMessage> m_closingReply;
};

class QZRemoteObject;

// One outgoing call whose reply is awaited. Dropping it without waiting gives its slot up at once.
class QZPendingCall : public QZMTRefClass {
public:
    QZPendingCall(QZRpcConnection* connection, uint32_t callId);
    ~QZPendingCall() override;

    uint32_t GetCallId() const { return m_callId; }
    // The result (key 3, null when absent) of a successful reply; the reply's code for an error
    // reply; QZRPC_E_CANCELLED, QZRPC_E_NO_REPLY or QZRPC_E_DISCONNECTED when no reply came.
    uint32_t WaitResult(QZRefPtr<QZValue>* result, QZRpcCancelCheck* cancel);
    // The same wait, giving the reply itself.
    uint32_t WaitReply(QZRefPtr<QZMessage>* reply, QZRpcCancelCheck* cancel);

private:
    QZRefPtr<QZRpcConnection> m_connection;
    uint32_t m_callId;
    std::atomic<bool> m_waited{false};
};

// Makes the local proxies of one class of the peer's objects.
class QZProxyFactory : public QZMTRefClass {
public:
    explicit QZProxyFactory(const QZUuid& classId) : m_classId(classId) {}
    ~QZProxyFactory() override = default;

    const QZUuid& GetClassId() const { return m_classId; }
    virtual QZRefPtr<QZRemoteObject> CreateInstance() = 0;

private:
    QZUuid m_classId;
};

// The proxies of the peer's objects on one connection, by handle, and the proxy factories by
// class id. Lock order: a proxy's lock, then the table's; the table never calls into a proxy
// while it holds its own lock.
class QZProxyTable : public QZMTRefClass {
public:
    explicit QZProxyTable(QZRpcConnection* connection);
    ~QZProxyTable() override;

    // False when closed or when the class id already has a factory (the first one stays).
    bool RegisterProxyFactory(QZProxyFactory* factory);
    // A new proxy of the class for the peer's handle, attached to this table: 0;
    // QZRPC_E_NO_CLASS without a factory; QZRPC_E_DISCONNECTED when closed.
    uint32_t CreateProxy(const QZUuid& classId, uint32_t handle, QZRefPtr<QZRemoteObject>* proxy);
    // QZRPC_E_DISCONNECTED when closed, QZRPC_E_NO_OBJECT when nothing is under the handle.
    uint32_t FindProxy(uint32_t handle, QZRefPtr<QZRemoteObject>* proxy);
    // Forgets the proxy entered under the handle and releases the peer's object, unless the
    // handle is a published one (those are never released). Nothing once closed.
    void RemoveProxy(QZRemoteObject* proxy, uint32_t handle);
    // A kind-6 event to the proxy it names; dropped when there is none.
    void DeliverEvent(const QZMessage* event);

    QZRefPtr<QZRpcConnection> GetConnection();
    // Detaches every proxy (no release is sent) and drops the connection; calls through the
    // proxies then fail with QZRPC_E_NOT_OPEN.
    void Close();
    bool IsClosed();

private:
    std::mutex m_lock;
    QZRefPtr<QZRpcConnection> m_connection;
    QZHashMap<QZUuid, QZRefPtr<QZProxyFactory>> m_factories;
    QZHashMap<uint32_t, QZRefPtr<QZRemoteObject>> m_proxies;
};

// The base of local proxies of the peer's objects.
class QZRemoteObject : public QZMTRefClass {
public:
    QZRemoteObject() = default;
    ~QZRemoteObject() override;

    // Calls the method and waits for its result; with flags bit 0 (one-way) answers 0 and no
    // result as soon as the request is queued. QZRPC_E_CANCELLED when the cancel check answers
    // true before the send or during the wait; QZRPC_E_NOT_OPEN when detached.
    uint32_t Call(uint32_t methodId, QZRpcArguments* args, uint8_t flags, QZRefPtr<QZValue>* result,
                  QZRpcCancelCheck* cancel);
    // Sends the call; the pending call (when asked for and not one-way) waits for it later.
    uint32_t PostCall(uint32_t methodId, QZRpcArguments* args, uint8_t flags, QZRefPtr<QZPendingCall>* pending);

    // Leaves the table and releases the peer's object.
    virtual void Detach();
    // A kind-6 event about this object; nothing in the base.
    virtual void OnEvent(const QZUuid& eventId, QZRpcArguments* args, uint8_t value) {}

    uint32_t GetHandle();
    bool IsAttached();
    // The table enters the proxy.
    void Attach(QZProxyTable* table, uint32_t handle);

private:
    // The connection and handle calls go to: 0, QZRPC_E_NOT_OPEN or QZRPC_E_DISCONNECTED.
    uint32_t GetTarget(QZRefPtr<QZRpcConnection>* connection, uint32_t* handle);

    std::mutex m_lock;
    QZRefPtr<QZProxyTable> m_table;
    uint32_t m_handle = 0;
};

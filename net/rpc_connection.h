// One established TCP connection as an RPC endpoint. The receive loop reads one message at a
// time, sends keep-alives on silence, puts fragments back together, hands replies to the calls
// waiting for them and requests to the dispatcher; when the connection ends it shuts every part
// down in a fixed order and fires the closed event. When the peer ends its side of the stream,
// the requests that came before the end are still answered before the parts shut down.
//
// Server side, a session runs the loop on its own connection thread (Run); client side, the
// connection runs it on a receive thread of its own (Start, Stop). A connection stopped by this
// side (Stop) fires no closed event; one the peer or the network ended does.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/spin_lock.h"
#include "foundation/thread.h"
#include "net/message.h"
#include "net/packet_sender.h"
#include "net/rpc_calls.h"
#include "net/rpc_dispatcher.h"
#include "net/rpc_server.h"
#include "net/socket_streams.h"

// How long the loop waits for the socket before it looks at its stop request and keep-alive duty.
constexpr int32_t kQZRpcReadableWaitMs = 50;
// The receive loop's read buffer; a larger message is read straight into its own block.
constexpr int32_t kQZRpcReceiveBuffer = 16384;

// Puts a message cut into fragments back together, piece by piece in arrival order. A first
// piece (one with a total) starts over; a piece that does not fit the total, or one that comes
// without a first, is dropped with what was gathered. The buffer grows with the bytes that
// arrive, so an announced total costs nothing until the pieces are really there.
class QZFragmentAssembler {
public:
    QZFragmentAssembler() = default;
    QZFragmentAssembler(const QZFragmentAssembler&) = delete;
    QZFragmentAssembler& operator=(const QZFragmentAssembler&) = delete;

    // The whole message when this piece completed one (a buffer that does not read as a message
    // gives null), else null.
    QZRefPtr<QZMessage> Take(const QZMessage* fragment);
    void Discard();
    bool IsActive() const { return m_active; }

private:
    QZByteBuffer m_buffer;
    int64_t m_total = 0;
    bool m_active = false;
};

// What the loop and every call of one attached connection share.
class QZRpcChannel : public QZMTRefClass {
public:
    QZRpcChannel(QZSocketInputStream* input, QZPacketSender* sender, QZRpcDispatcher* dispatcher,
                 QZProxyTable* proxies, QZClassTable* classes);

    QZSocketInputStream* GetInput() const { return m_input.Get(); }
    QZPacketSender* GetSender() const { return m_sender.Get(); }
    QZRpcDispatcher* GetDispatcher() const { return m_dispatcher.Get(); }
    QZPendingCallTable* GetCallTable() const { return m_calls.Get(); }
    QZRefPtr<QZProxyTable> GetProxyTable();
    QZRefPtr<QZClassTable> GetClassTable();

    void SetClosedEvent(const QZEvent& event);
    void ClearClosedEvent();
    QZEvent GetClosedEvent();

    // The peer has sent its last: answers the requests it sent before and puts the replies on
    // the wire, each step within its part's stop time-out, so that a peer that closed only its
    // sending side still gets them.
    void FinishAnswers();
    // Stops the dispatcher and the sender, closes the call table (waking its calls with
    // QZRPC_E_NO_REPLY) and closes and drops both object tables. Repeating it does nothing new.
    void ShutDownParts();

private:
    // Counted: a receive thread that did not stop within its stop time-out still reads through it
    // after its owner has let go.
    QZRefPtr<QZSocketInputStream> m_input;
    QZRefPtr<QZPacketSender> m_sender;
    QZRefPtr<QZRpcDispatcher> m_dispatcher;
    QZRefPtr<QZPendingCallTable> m_calls;
    QZSpinLock m_lock;  // the two tables and the closed event
    QZRefPtr<QZProxyTable> m_proxies;
    QZRefPtr<QZClassTable> m_classes;
    QZEvent m_closed;
};

class QZRpcReceiveThread;

class QZRpcConnection : public QZMTRefClass {
public:
    QZRpcConnection();
    ~QZRpcConnection() override;

    // Makes the two object tables and the channel; false when already attached.
    bool Attach(QZSocketInputStream* input, QZPacketSender* sender, QZRpcDispatcher* dispatcher);
    // Server side: the loop on the calling thread until the connection ends or the owner (may be
    // null) is asked to stop.
    void Run(QZThread* owner);
    // Client side: the loop on a receive thread; true when it runs.
    bool Start();
    // Ends a started loop without firing the closed event; the result of the thread's stop.
    bool Stop();
    // Stop, then lets go of everything, the closed event's subscribers too.
    void Close();

    // Sends a ready message with its own compression setting.
    uint32_t SendMessage(QZMessage* message);
    // Replies sent later by methods that answered QZRPC_S_REPLY_LATER; any thread.
    uint32_t SendReply(uint32_t callId, QZValue* result, int32_t setting);
    uint32_t SendErrorReply(uint32_t callId, uint32_t code);
    // Withdraws a queued packet of the call id (a reply nobody wants any more).
    bool DropQueuedPacket(uint32_t callId);

    // ---- Calls to the peer's objects ----
    // Creates an object of the class on the peer and a proxy for it from this connection's proxy
    // factory: 0 and the proxy; the peer's error code; QZRPC_E_BAD_MESSAGE for a reply without a
    // handle; QZRPC_E_NO_CLASS without a proxy factory (the peer's object is released again);
    // QZRPC_E_CANCELLED; QZRPC_E_NO_REPLY; QZRPC_E_DISCONNECTED.
    uint32_t CreateRemoteObject(const QZUuid& classId, QZRpcArguments* args, QZRefPtr<QZRemoteObject>* proxy,
                                QZRpcCancelCheck* cancel);
    // The same; the name the session and the link client use.
    uint32_t CallSync(const QZUuid& classId, QZRpcArguments* args, QZRefPtr<QZRemoteObject>* proxy,
                      QZRpcCancelCheck* cancel) {
        return CreateRemoteObject(classId, args, proxy, cancel);
    }
    // Queues an invoke; a pending call comes back when one is asked for and the call is not
    // one-way. QZRPC_E_NO_REPLY when the request cannot be queued.
    uint32_t SendInvoke(uint32_t handle, uint32_t methodId, QZRpcArguments* args, uint8_t flags,
                        QZRefPtr<QZPendingCall>* pending);
    // Sends an invoke that wants its reply and waits for it on the calling thread, as a pending
    // call's WaitResult would, without making one.
    uint32_t CallInvoke(uint32_t handle, uint32_t methodId, QZRpcArguments* args, uint8_t flags,
                        QZRpcCancelCheck* cancel, QZRefPtr<QZValue>* result);
    uint32_t SendRelease(uint32_t handle);
    uint32_t WaitReply(uint32_t callId, QZRpcCancelCheck* cancel, QZRefPtr<QZMessage>* reply);
    // Gives up the waiting slot of a call nobody will wait for.
    void ForgetCall(uint32_t callId);
    // Factories of the proxies of the peer's classes; false when the class id has one already.
    bool RegisterProxyFactory(QZProxyFactory* factory);
    // Factories of this side's classes for the peer's create requests.
    bool RegisterClassFactory(QZClassFactory* factory);

    // The closed event's subscribers, called with (connection owner, null) on the loop's thread.
    void AddClosedHandler(QZDelegate* handler);
    void RemoveClosedHandler(QZDelegate* handler);

    // One object of the connection's owner that travels with the connection, so that code reached
    // only through the connection (a closed handler, an object's method) can find its owner again.
    QZRefPtr<QZMTRefClass> GetContext();
    void SetContext(QZMTRefClass* context);

    QZRefPtr<QZRpcChannel> GetChannel();
    QZRefPtr<QZProxyTable> GetProxyTable();
    QZRefPtr<QZClassTable> GetClassTable();
    bool IsRunning() const { return m_running.load() != 0; }

    // The loop itself; the receive thread and Run call it.
    static void ReceiveLoop(QZRpcChannel* channel, QZThread* owner);

private:
    QZSpinLock m_lock;  // channel, receive thread, tables, context, closed event
    QZRefPtr<QZRpcReceiveThread> m_thread;
    QZRefPtr<QZRpcChannel> m_channel;
    QZRefPtr<QZProxyTable> m_proxies;
    QZRefPtr<QZClassTable> m_classes;
    QZRefPtr<QZMTRefClass> m_context;
    std::atomic<uint8_t> m_running{0};
    QZEvent m_closed;
};

/*
 * Runs one RPC connection over a socket. Each connection holds a channel that bundles the input
 * stream, the packet sender, the dispatcher, a call table of its own, and the proxy and class
 * tables. Attach builds these once; then either Run drives ReceiveLoop on the caller's thread or
 * Start runs it on a QZRpcReceiveThread. The loop reads framed messages and joins fragments,
 * handing replies to the call table and requests of the kinds from create to subscribe to the
 * dispatcher, and it sends keep-alives when idle. When the loop ends, or when Stop or Close run,
 * ShutDownParts stops the parts, wakes the waiting calls and closes the tables. Outgoing requests
 * take their call ids from the channel's call table through QueueRequest.
 */
#include "net/rpc_connection.h"

#include <boost/thread/thread.hpp>
#include <cerrno>

#include "foundation/clock.h"
#include "net/rpc_message.h"

// ---- Channel ----

QZRpcChannel::QZRpcChannel(QZSocketInputStream* input, QZPacketSender* sender, QZRpcDispatcher* dispatcher,
                           QZProxyTable* proxies, QZClassTable* classes)
    : m_input(input), m_sender(sender), m_dispatcher(dispatcher), m_calls(new QZPendingCallTable()),
      m_proxies(proxies), m_classes(classes) {}

// Copied under the spin lock; null once ShutDownParts has taken the table.
QZRefPtr<QZProxyTable> QZRpcChannel::GetProxyTable() { return QZCopyUnderLock(m_lock, m_proxies); }

QZRefPtr<QZClassTable> QZRpcChannel::GetClassTable() { return QZCopyUnderLock(m_lock, m_classes); }

void QZRpcChannel::SetClosedEvent(const QZEvent& event) {
    QZSpinLockHolder hold(m_lock);
    m_closed = event;
}

// old is declared before the lock holder, so the handlers' reference is dropped only after the
// spin lock is let go.
void QZRpcChannel::ClearClosedEvent() {
    QZEvent old;
    QZSpinLockHolder hold(m_lock);
    old = m_closed;
    m_closed.Clear();
}

QZEvent QZRpcChannel::GetClosedEvent() { return QZCopyUnderLock(m_lock, m_closed); }

// The dispatcher finishes first, so the answers it produces are queued before the sender flushes
// them.
void QZRpcChannel::FinishAnswers() {
    if (m_dispatcher) m_dispatcher->Finish();
    if (m_sender) m_sender->Flush();
}

void QZRpcChannel::ShutDownParts() {
    if (m_dispatcher) m_dispatcher->Stop();
    if (m_sender) m_sender->Stop();
    // Runs after the sender has stopped. Calls still waiting get QZRPC_E_NO_REPLY, and this waits
    // up to kQZCallTableDrainMs for them to leave.
    m_calls->Close(kQZCallTableDrainMs);
    QZRefPtr<QZProxyTable> proxies;
    QZRefPtr<QZClassTable> classes;
    {
        QZSpinLockHolder hold(m_lock);
        // Each table is taken out under the spin lock and closed outside it; a repeated
        // ShutDownParts finds both null and the call table already closed.
        proxies = std::move(m_proxies);
    }
    if (proxies) proxies->Close();
    {
        QZSpinLockHolder hold(m_lock);
        classes = std::move(m_classes);
    }
    if (classes) classes->Close();
}

// ---- The receive loop ----

// ---- Fragments ----

void QZFragmentAssembler::Discard() {
    m_buffer.Free();
    m_active = false;
    m_total = 0;
}

QZRefPtr<QZMessage> QZFragmentAssembler::Take(const QZMessage* fragment) {
    // Only the first fragment carries the total; it starts a new message and discards any
    // unfinished one.
    if (fragment->HasUInt32(kQZRpcKeyTotal)) {
        int32_t total = int32_t(fragment->GetUInt32(kQZRpcKeyTotal));
        Discard();
        // A total above kQZMaxRpcMessageBytes, or one that turned negative in the int32 cast,
        // drops the message.
        if (total < 0 || total > kQZMaxRpcMessageBytes) return nullptr;
        m_total = total;
        m_active = true;
    } else if (!m_active) {
        // Fragments that arrive with no message begun are ignored.
        return nullptr;
    }
    const QZBlob* piece = fragment->GetBlob(kQZRpcKeyPiece);
    // A missing piece, or one that would overrun the total, drops the whole message: with a total
    // of 100 and 60 bytes held, a 50-byte piece makes 110 and is discarded.
    if (!piece || int64_t(m_buffer.GetSize()) + piece->GetSize() > m_total) {
        Discard();
        return nullptr;
    }
    // Empty pieces are accepted and add nothing.
    if (piece->GetSize() > 0 && !m_buffer.Append(piece->GetData(), piece->GetSize())) {
        Discard();
        return nullptr;
    }
    // With a total of 100 and pieces of 60 and 40, the buffer holds 100 after the second piece and
    // the message is parsed from it.
    if (m_buffer.GetSize() < m_total) return nullptr;
    QZRefPtr<QZMessage> whole = QZMessage::FromBuffer(m_buffer);
    Discard();
    return whole;
}

namespace {
// The receive loop's buffer over its socket. With a receive time-out on the socket, waiting for
// the next bytes and taking them is one receive rather than a readiness wait and then a receive.
class ReceiveBuffer : public QZBufferedStream {
public:
    ReceiveBuffer(QZSocketInputStream* input, int32_t size) : QZBufferedStream(input, size), m_input(input) {}

    enum Wait { kBytes, kNothing, kEnded, kFailed };
    // Bytes at hand (buffered, or received within the socket's receive time-out), nothing came,
    // the peer ended its side or the stream broke (kEnded), or the socket cannot be waited on.
    Wait WaitForBytes() {
        // Unread buffered bytes are served without a receive.
        if (Unread() > 0) return kBytes;
        QZSocket socket = m_input ? m_input->GetSocket() : kQZNoSocket;
        if (socket == kQZNoSocket) return kFailed;
        // Everything buffered has been read, so the buffer is refilled from its start.
        ForgetBuffered();
        if (!EnsureBuffer()) {
            // A buffer that cannot be allocated ends the stream as a broken one would, with
            // kQZStreamNoMemory as the status.
            m_status = kQZStreamNoMemory;
            return kEnded;
        }
        int got = QZSocketReceive(socket, m_buffer.GetData(), m_bufferSize, 0);
        if (got > 0) {
            m_filled = got;
            return kBytes;
        }
        // A receive of 0 is the peer's orderly shutdown.
        if (got == 0) return kEnded;
        int error = QZSocketLastError();
        // With a receive time-out on the socket, these errors mean the time-out passed with
        // nothing, and the loop goes round again.
        if (error == EAGAIN || error == EWOULDBLOCK) return kNothing;
        // A bad descriptor or a non-socket cannot be waited on; any other error counts as the
        // stream breaking.
        return error == EBADF || error == ENOTSOCK ? kFailed : kEnded;
    }

private:
    QZSocketInputStream* m_input;
};
}  // namespace

void QZRpcConnection::ReceiveLoop(QZRpcChannel* channel, QZThread* owner) {
    // hold keeps the channel alive for the whole loop, including the shutdown at its end.
    QZRefPtr<QZRpcChannel> hold(channel);
    QZSocketInputStream* input = channel->GetInput();
    // Each receive takes what has arrived, up to the buffer: a small message then costs one
    // receive instead of one per framing field, and messages that came together are read
    // without waiting on the socket again. The loop is the stream's only reader meanwhile.
    const bool fullReads = input ? input->fullReadMode : true;
    if (input) input->fullReadMode = false;
    ReceiveBuffer received(input, kQZRpcReceiveBuffer);
    // A blocking socket waits in its receives, up to the loop's wait; any other is waited on
    // for readiness first. The socket's own time-out comes back at the end.
    QZSocket socket = input ? input->GetSocket() : kQZNoSocket;
    int32_t savedTimeoutMs = 0;
    const bool timedReceives =
        socket != kQZNoSocket && QZSocketSetReceiveTimeout(socket, kQZRpcReadableWaitMs, &savedTimeoutMs);
    const bool waitedThrough = input ? input->waitThroughTimeOuts : false;
    // Set for as long as the loop runs and restored at its end, together with fullReadMode.
    if (input) input->waitThroughTimeOuts = true;
    QZFragmentAssembler reassembly;
    int64_t lastActivity = QZGetElapsedMs();
    bool streamEnded = false;  // the peer closed its side, or the stream broke
    for (;;) {
        int64_t now = QZGetElapsedMs();
        // After more than kQZRpcKeepAliveMs with nothing received and no keep-alive sent, one is
        // sent; if it cannot be written, the loop ends without marking the stream ended.
        if (now - lastActivity > kQZRpcKeepAliveMs) {
            QZRefPtr<QZMessage> keepAlive = QZMessage::CreateKeepAlive();
            if (!keepAlive || !keepAlive->WriteBlock(channel->GetSender(), kQZRpcDefaultCompression)) break;
            lastActivity = now;
        }
        // A stop request is checked on each turn and again after every wait.
        if (owner && owner->IsStopRequested()) break;
        QZRpcDispatcher* dispatcher = channel->GetDispatcher();
        if (dispatcher && dispatcher->IsBacklogged()) {
            // The peer sends faster than its requests are answered: what it sends waits in the
            // socket until the worker has caught up.
            if (owner)
                owner->WaitForStop(kQZRpcReadableWaitMs);
            else
                boost::this_thread::sleep(boost::posix_time::milliseconds(kQZRpcReadableWaitMs));
            continue;
        }
        if (timedReceives && received.GetBufferedCount() == 0) {
            ReceiveBuffer::Wait wait = received.WaitForBytes();
            // kFailed ends the loop without setting streamEnded, so no answers are finished.
            if ((owner && owner->IsStopRequested()) || wait == ReceiveBuffer::kFailed) break;
            if (wait == ReceiveBuffer::kNothing) continue;
            if (wait == ReceiveBuffer::kEnded) {
                streamEnded = true;
                break;
            }
        } else if (received.GetBufferedCount() == 0) {
            int ready = QZSocketWaitReadable(socket, kQZRpcReadableWaitMs);
            if ((owner && owner->IsStopRequested()) || ready < 0) break;
            if (ready == 0) continue;
        }

        // A null block counts as the stream ending.
        QZRefPtr<QZMessage> message = QZMessage::ReadBlock(&received);
        if (!message) {
            streamEnded = true;
            break;
        }
        // Only a whole block counts as activity for the keep-alive timer.
        lastActivity = QZGetElapsedMs();
        uint8_t kind = message->GetKind();
        if (kind == kQZRpcFragment) {
            message = reassembly.Take(message.Get());
            if (!message) continue;
            kind = message->GetKind();
        } else {
            // Any other message arriving between fragments drops the partial one.
            reassembly.Discard();
        }
        // Requests are posted only when there is a dispatcher; without one they are dropped, like
        // keep-alives.
        if (kind == kQZRpcReply)
            channel->GetCallTable()->OnReply(message.Get());
        else if (kind >= kQZRpcCreate && kind <= kQZRpcSubscribe && channel->GetDispatcher())
            channel->GetDispatcher()->Post(message.Get());
        // Keep-alives, and fragments inside a reassembled message, need nothing more.
    }
    // The stream's settings come back before the shutdown, so the stream is left as it was found.
    if (input) {
        input->fullReadMode = fullReads;
        input->waitThroughTimeOuts = waitedThrough;
    }
    if (timedReceives) QZSocketSetReceiveTimeout(socket, savedTimeoutMs, nullptr);
    // Answers already in work are finished and flushed only when the peer ended the stream; a stop
    // request or a failure skips this and shuts down at once.
    if (streamEnded && !(owner && owner->IsStopRequested())) channel->FinishAnswers();
    channel->ShutDownParts();
    // The event is empty when Stop cleared it first, so a requested stop fires no closed handlers.
    QZEvent closed = channel->GetClosedEvent();
    if (!closed.IsEmpty()) closed.Fire(owner, kQZEmptyEventArg);
}

// ---- Connection ----

class QZRpcReceiveThread : public QZThread {
public:
    explicit QZRpcReceiveThread(QZRpcChannel* channel) : m_channel(channel) {}

protected:
    uint32_t Run() override {
        QZRpcConnection::ReceiveLoop(m_channel.Get(), this);
        return 0;
    }

private:
    QZRefPtr<QZRpcChannel> m_channel;
};

QZRpcConnection::QZRpcConnection() = default;
QZRpcConnection::~QZRpcConnection() = default;

// A quick check before anything is built; it is repeated under the lock below, because another
// Attach may win in between.
bool QZRpcConnection::Attach(QZSocketInputStream* input, QZPacketSender* sender, QZRpcDispatcher* dispatcher) {
    {
        QZSpinLockHolder hold(m_lock);
        if (m_channel) return false;
    }
    // Both tables point back here until they are closed, which breaks the cycle.
    QZRefPtr<QZProxyTable> proxies(new QZProxyTable(this));
    QZRefPtr<QZClassTable> classes(new QZClassTable(this));
    QZRefPtr<QZRpcChannel> channel(new QZRpcChannel(input, sender, dispatcher, proxies.Get(), classes.Get()));
    QZSpinLockHolder hold(m_lock);
    // The losing Attach's channel and tables are freed as its locals go.
    if (m_channel) return false;
    m_channel = channel;
    m_proxies = proxies;
    m_classes = classes;
    return true;
}

// Runs the receive loop on the caller's thread; the closed event is handed to the channel first,
// so the loop can fire it at its end.
void QZRpcConnection::Run(QZThread* owner) {
    QZRefPtr<QZRpcChannel> channel;
    QZEvent closed;
    {
        QZSpinLockHolder hold(m_lock);
        channel = m_channel;
        closed = m_closed;
    }
    if (!channel) return;
    channel->SetClosedEvent(closed);
    m_running.store(1);
    ReceiveLoop(channel.Get(), owner);
    m_running.store(0);
    // Cleared, so a later shutdown of this channel fires nothing.
    channel->ClearClosedEvent();
    // A repeat of the loop's own shutdown, which finds the tables already taken.
    channel->ShutDownParts();
    QZRefPtr<QZProxyTable> proxies;
    QZRefPtr<QZClassTable> classes;
    // proxies and classes are declared before the lock holder, so the connection's references on
    // the tables are dropped after the spin lock is let go.
    QZSpinLockHolder hold(m_lock);
    proxies = std::move(m_proxies);
    classes = std::move(m_classes);
    // Only the channel that ran is dropped; a different channel set meanwhile stays.
    if (m_channel == channel) m_channel.Reset();
}

bool QZRpcConnection::Start() {
    QZRefPtr<QZRpcChannel> channel;
    QZEvent closed;
    {
        QZSpinLockHolder hold(m_lock);
        // When a thread is already recorded, a second Start succeeds without making another.
        if (m_thread) return true;
        channel = m_channel;
        closed = m_closed;
    }
    if (!channel) return false;
    m_running.store(0);
    channel->SetClosedEvent(closed);
    QZRefPtr<QZRpcReceiveThread> thread(new QZRpcReceiveThread(channel.Get()));
    // When the start fails, no thread is recorded and the channel stays attached for another try.
    if (!thread->Start(this)) return false;
    QZSpinLockHolder hold(m_lock);
    m_thread = thread;
    return true;
}

bool QZRpcConnection::Stop() {
    QZRefPtr<QZRpcReceiveThread> thread;
    QZRefPtr<QZRpcChannel> channel;
    {
        QZSpinLockHolder hold(m_lock);
        thread = m_thread;
        channel = m_channel;
    }
    if (!thread) return true;
    // Cleared before stopping, so a loop ended on request fires no closed handlers.
    if (channel) channel->ClearClosedEvent();
    // The thread's result is what Stop returns; the shutdown and the releases go on either way.
    bool stopped = thread->Stop();
    if (channel) channel->ShutDownParts();
    QZRefPtr<QZProxyTable> proxies;
    QZRefPtr<QZClassTable> classes;
    QZSpinLockHolder hold(m_lock);
    proxies = std::move(m_proxies);
    classes = std::move(m_classes);
    m_thread.Reset();
    m_channel.Reset();
    return stopped;
}

void QZRpcConnection::Close() {
    // After Stop, any thread, channel and tables that remain are taken out and the closed handlers
    // cleared. The holder is declared last, so all of them are released after the spin lock is let
    // go.
    Stop();
    QZRefPtr<QZProxyTable> proxies;
    QZRefPtr<QZClassTable> classes;
    QZRefPtr<QZRpcReceiveThread> thread;
    QZRefPtr<QZRpcChannel> channel;
    QZEvent closed;
    QZSpinLockHolder hold(m_lock);
    proxies = std::move(m_proxies);
    classes = std::move(m_classes);
    thread = std::move(m_thread);
    channel = std::move(m_channel);
    closed = m_closed;
    m_closed.Clear();
}

uint32_t QZRpcConnection::SendMessage(QZMessage* message) {
    if (!message) return QZRPC_E_BAD_MESSAGE;
    QZRefPtr<QZRpcChannel> channel = GetChannel();
    if (!channel) return QZRPC_E_DISCONNECTED;
    // Written with the message's own send setting; a failed write is answered as a bad message.
    return message->WriteBlock(channel->GetSender(), message->GetSendSetting()) ? 0 : QZRPC_E_BAD_MESSAGE;
}

uint32_t QZRpcConnection::SendReply(uint32_t callId, QZValue* result, int32_t setting) {
    QZRefPtr<QZMessage> reply = QZMessage::CreateReply(callId, result, setting);
    return reply ? SendMessage(reply.Get()) : QZRPC_E_BAD_MESSAGE;
}

uint32_t QZRpcConnection::SendErrorReply(uint32_t callId, uint32_t code) {
    QZRefPtr<QZMessage> reply = QZMessage::CreateErrorReply(callId, code);
    return reply ? SendMessage(reply.Get()) : QZRPC_E_BAD_MESSAGE;
}

bool QZRpcConnection::DropQueuedPacket(uint32_t callId) {
    QZRefPtr<QZRpcChannel> channel = GetChannel();
    // True only when the sender still held the request and dropped it.
    return channel && channel->GetSender() && channel->GetSender()->DropPacket(callId);
}

void QZRpcConnection::AddClosedHandler(QZDelegate* handler) {
    QZSpinLockHolder hold(m_lock);
    m_closed += handler;
}

void QZRpcConnection::RemoveClosedHandler(QZDelegate* handler) {
    QZRefPtr<QZDelegate> old;
    QZSpinLockHolder hold(m_lock);
    // The old chain is kept until after the spin lock is let go, so a handler freed by the removal
    // is released outside it.
    old = m_closed.Chain();
    m_closed -= handler;
}

QZRefPtr<QZMTRefClass> QZRpcConnection::GetContext() { return QZCopyUnderLock(m_lock, m_context); }

void QZRpcConnection::SetContext(QZMTRefClass* context) {
    QZRefPtr<QZMTRefClass> old;
    QZSpinLockHolder hold(m_lock);
    // The previous context is released after the spin lock is let go.
    old = std::move(m_context);
    m_context = context;
}

QZRefPtr<QZRpcChannel> QZRpcConnection::GetChannel() { return QZCopyUnderLock(m_lock, m_channel); }

QZRefPtr<QZProxyTable> QZRpcConnection::GetProxyTable() { return QZCopyUnderLock(m_lock, m_proxies); }

QZRefPtr<QZClassTable> QZRpcConnection::GetClassTable() { return QZCopyUnderLock(m_lock, m_classes); }

// ---- Requests to the peer ----

namespace {
// Queues the request that write(callId, sender) hands to the sender: with a waiting slot (its id
// in *waitingId) when a reply is wanted, under a bare call id otherwise.
template <class Write>
uint32_t QueueRequest(QZRpcConnection* connection, Write&& write, uint32_t* waitingId) {
    QZRefPtr<QZRpcChannel> channel = connection->GetChannel();
    if (!channel) return QZRPC_E_DISCONNECTED;
    QZPendingCallTable* calls = channel->GetCallTable();
    uint32_t callId = 0;
    // A wanted reply gets a waiting slot; otherwise only an id is taken, and OnReply would drop a
    // reply under it.
    uint32_t code = waitingId ? calls->NewCall(&callId) : calls->NewOneWayId(&callId);
    if (code != 0) return code;
    if (!write(callId, channel->GetSender())) {
        // A request that could not be handed to the sender gives its slot up at once instead of
        // leaving it to wait.
        if (waitingId) calls->Forget(callId);
        return QZRPC_E_NO_REPLY;
    }
    if (waitingId) *waitingId = callId;
    return 0;
}

// A request writer from a builder of the whole message.
template <class Build>
auto Built(Build&& build) {
    // build is captured by reference; the writer is used only during the QueueRequest call of the
    // same expression.
    return [&build](uint32_t callId, QZPacketSender* sender) {
        QZRefPtr<QZMessage> message = build(callId);
        return message && message->WriteBlock(sender, message->GetSendSetting());
    };
}

// The same as QueueRequest, with a pending call when a reply is wanted.
template <class Write>
uint32_t SendRequest(QZRpcConnection* connection, bool wantReply, Write&& write, QZRefPtr<QZPendingCall>* pending) {
    uint32_t callId = 0;
    uint32_t code = QueueRequest(connection, std::forward<Write>(write), wantReply ? &callId : nullptr);
    // The pending call is made only after the request is queued, so dropping it unwaited withdraws
    // a slot that exists.
    if (code == 0 && wantReply) *pending = QZMakeRef<QZPendingCall>(connection, callId);
    return code;
}
}  // namespace

uint32_t QZRpcConnection::CreateRemoteObject(const QZUuid& classId, QZRpcArguments* args,
                                             QZRefPtr<QZRemoteObject>* proxy, QZRpcCancelCheck* cancel) {
    proxy->Reset();
    // Checked before sending, so a cancelled caller queues nothing.
    if (cancel && cancel->IsCancelled()) return QZRPC_E_CANCELLED;
    QZRefPtr<QZPendingCall> pending;
    uint32_t code = SendRequest(
        this, true, Built([&](uint32_t callId) { return QZMessage::CreateObjectRequest(callId, classId, args); }),
        &pending);
    if (code != 0) return code;
    QZRefPtr<QZMessage> reply;
    code = pending->WaitReply(&reply, cancel);
    if (code == 0) code = reply->GetResultCode();
    if (code != 0) return code;
    uint32_t handle = reply->GetUInt32(kQZRpcKeyResult);
    // The reply's result is the peer's handle for the new object; 0 is no handle.
    if (handle == 0) return QZRPC_E_BAD_MESSAGE;
    QZRefPtr<QZProxyTable> proxies = GetProxyTable();
    // The connection may have shut down during the wait, and then no proxy can be made.
    if (!GetChannel() || !proxies) return QZRPC_E_DISCONNECTED;
    code = proxies->CreateProxy(classId, handle, proxy);
    // Without a proxy nobody would ever release the peer's object.
    if (code != 0) SendRelease(handle);
    return code;
}

uint32_t QZRpcConnection::SendInvoke(uint32_t handle, uint32_t methodId, QZRpcArguments* args, uint8_t flags,
                                     QZRefPtr<QZPendingCall>* pending) {
    if (pending) pending->Reset();
    // A reply is awaited only when a pending call is asked for and the call is not one-way;
    // otherwise the request takes a bare id.
    bool wantReply = pending && (flags & kQZRpcFlagOneWay) == 0;
    auto write = [&](uint32_t callId, QZPacketSender* sender) {
        return QZMessage::WriteInvokeRequest(sender, callId, handle, methodId, args, flags);
    };
    return SendRequest(this, wantReply, write, pending);
}

uint32_t QZRpcConnection::CallInvoke(uint32_t handle, uint32_t methodId, QZRpcArguments* args, uint8_t flags,
                                     QZRpcCancelCheck* cancel, QZRefPtr<QZValue>* result) {
    result->Reset();
    uint32_t callId = 0;
    auto write = [&](uint32_t id, QZPacketSender* sender) {
        return QZMessage::WriteInvokeRequest(sender, id, handle, methodId, args, flags);
    };
    // The slot is made here and waited on by id below, with no QZPendingCall.
    uint32_t code = QueueRequest(this, write, &callId);
    if (code != 0) return code;
    QZRefPtr<QZMessage> reply;
    // The wait withdraws the slot on every outcome, so nothing of this call stays in the table.
    code = WaitReply(callId, cancel, &reply);
    if (code == 0) code = reply->GetResultCode();
    if (code == 0) *result = reply->GetResult();
    return code;
}

uint32_t QZRpcConnection::SendRelease(uint32_t handle) {
    return SendRequest(
        this, false, Built([&](uint32_t callId) { return QZMessage::CreateReleaseRequest(callId, handle); }), nullptr);
}

uint32_t QZRpcConnection::WaitReply(uint32_t callId, QZRpcCancelCheck* cancel, QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    QZRefPtr<QZRpcChannel> channel = GetChannel();
    if (!channel) return QZRPC_E_DISCONNECTED;
    // The sender is passed in, so a cancelled wait can take its request back out of the queue.
    return channel->GetCallTable()->Wait(callId, cancel, channel->GetSender(), reply);
}

void QZRpcConnection::ForgetCall(uint32_t callId) {
    // When the connection has no channel left, nothing happens.
    if (QZRefPtr<QZRpcChannel> channel = GetChannel()) channel->GetCallTable()->Forget(callId);
}

bool QZRpcConnection::RegisterProxyFactory(QZProxyFactory* factory) {
    QZRefPtr<QZProxyFactory> keep(factory);  // freed when refused, unless the caller holds it
    QZRefPtr<QZProxyTable> proxies = GetProxyTable();
    // False when the connection has no proxy table, whether never attached or already shut down.
    return proxies && proxies->RegisterProxyFactory(factory);
}

bool QZRpcConnection::RegisterClassFactory(QZClassFactory* factory) {
    QZRefPtr<QZClassFactory> keep(factory);  // freed when refused, unless the caller holds it
    QZRefPtr<QZClassTable> classes = GetClassTable();
    // False when the connection has no class table, or when the table does not add the factory.
    return classes && classes->AddIfAbsent(factory);
}

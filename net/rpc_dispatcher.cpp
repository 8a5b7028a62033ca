/*
 * Answers the requests a connection received and queues the replies on its packet sender.
 * HandleMessage picks a class-table or proxy-table step by message kind and queues either the
 * reply that step produced or an error reply; release, event and deferred invoke requests get no
 * reply here. The base dispatcher's Attach and Stop wrap the subclass steps and set or clear the
 * shared context. The worker dispatcher queues requests for one worker thread, which keeps a count
 * and a byte total of unanswered requests that back IsBacklogged and Finish. The direct dispatcher
 * calls its owner on the posting thread, under the owner's lock.
 */
#include "net/rpc_dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "foundation/thread.h"
#include "foundation/value_codec.h"
#include "net/rpc_message.h"

// ---- Answering one request ----

void QZRpcDispatchContext::HandleMessage(QZMessage* message, bool moreWaiting) {
    if (!message) return;
    uint32_t callId = message->GetCallId();
    uint8_t kind = message->GetKind();
    // Starting from this code, an unknown kind falls through the default case and is answered with
    // QZRPC_E_BAD_MESSAGE.
    uint32_t code = QZRPC_E_BAD_MESSAGE;
    QZRefPtr<QZMessage> reply;
    QZClassTable* classes = m_classes.Get();
    switch (kind) {
    case kQZRpcCreate:
        // Without a class table, every answered kind below gets QZRPC_E_DISCONNECTED.
        code = classes ? classes->CreateObject(message, &reply) : QZRPC_E_DISCONNECTED;
        break;
    case kQZRpcOpen:
        code = classes ? classes->OpenPublished(m_registry.Get(), message, &reply) : QZRPC_E_DISCONNECTED;
        break;
    case kQZRpcInvoke:
        code = classes ? classes->Invoke(message, &reply) : QZRPC_E_DISCONNECTED;
        // The object answers later through the connection, from a thread of its own.
        if (code == QZRPC_S_REPLY_LATER) return;
        break;
    case kQZRpcSubscribe:
        code = classes ? classes->Subscribe(message, &reply) : QZRPC_E_DISCONNECTED;
        break;
    case kQZRpcRelease:
        // Field 3 holds the handle to release; a release is never answered.
        if (classes) classes->ReleaseObject(message->GetUInt32(3));
        return;
    case kQZRpcEvent:
        // An event about one of this side's proxies; nothing is answered.
        if (m_proxies) m_proxies->DeliverEvent(message);
        return;
    default:
        break;
    }
    // A step that made no reply gets an error reply; a zero code here (success without a body) is
    // turned into QZRPC_E_BAD_MESSAGE.
    if (!reply) reply = QZMessage::CreateErrorReply(callId, code == 0 ? QZRPC_E_BAD_MESSAGE : code);
    // A reply that cannot be queued is lost; the caller's side ends its wait with its connection.
    if (reply) reply->WriteBlock(m_sender.Get(), reply->GetSendSetting(), moreWaiting);
}

// ---- Dispatcher ----

bool QZRpcDispatcher::Attach(QZRpcServer* server, QZPacketSender* sender, QZProxyTable* proxies,
                             QZClassTable* classes) {
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // Attach is refused while a context exists, so a second Attach fails until Stop clears it.
        if (m_context || !server) return false;
    }
    QZRefPtr<QZObjectRegistry> registry = server->GetRegistry();
    return AttachStep(server, sender, registry.Get(), proxies, classes);
}

bool QZRpcDispatcher::Stop() {
    std::unique_lock<std::mutex> hold(m_lock);
    bool ok = StopStep();
    // The context is cleared after StopStep, which lets a later Attach succeed.
    m_context.Reset();
    return ok;
}

// ---- Worker dispatcher ----

class QZRpcWorkerThread : public QZThread {
public:
    explicit QZRpcWorkerThread(QZRpcDispatchContext* context) : m_context(context) {}

    bool Push(QZMessage* message) {
        int64_t size = SizeOf(message);
        // The request is counted before it is queued, so the worker's Settle after handling it can
        // never take the count below zero; a failed push takes back only its own share.
        m_count.fetch_add(1);
        m_bytes.fetch_add(size);
        if (m_queue.PushBack(message)) return true;
        Settle(size);
        return false;
    }
    void Clear() {
        m_queue.Clear();
        m_count.store(0);
        m_bytes.store(0);
        // Clearing zeroes the count, and the wake lets a waiting Finish return true at once.
        WakeFinish();
    }
    // Waits up to the stop time-out until no request waits or is in the worker's hands.
    bool WaitUntilAnswered() {
        std::unique_lock<std::mutex> hold(m_answeredLock);
        // The wait also ends when the worker stops; the last count check makes that case false if
        // requests are left.
        return m_answered.wait_for(hold, std::chrono::milliseconds(GetStopTimeout()),
                                   [this] { return m_count.load() <= 0 || !IsRunning(); }) &&
               m_count.load() <= 0;
    }
    bool IsBacklogged() const {
        // Either limit is enough: 256 small requests, or a single request of 64 MiB.
        return m_count.load() >= kQZRpcMaxQueuedRequests || m_bytes.load() >= kQZRpcMaxQueuedRequestBytes;
    }
    int32_t GetCount() const { return m_count.load(); }

protected:
    uint32_t Run() override {
        for (;;) {
            QZRefPtr<QZMessage> message;
            m_queue.Pop(message);
            // The null item that OnStop puts at the front ends the thread before any request still
            // queued.
            if (!message) return 0;
            // The count still holds this request.
            m_context->HandleMessage(message.Get(), m_count.load() > 1);
            Settle(SizeOf(message.Get()));
        }
    }
    // A null item wakes the worker and ends it.
    void OnStop() override { m_queue.PushFront(nullptr); }

private:
    // What a request holds on to while it waits: its encoded size is near enough.
    static int64_t SizeOf(QZMessage* message) {
        int64_t size = QZGetEncodedDictionarySize(message->GetDictionary());
        // A negative size is counted as 0, so m_bytes stays the sum of sizes added.
        return size > 0 ? size : 0;
    }
    void Settle(int64_t size) {
        m_bytes.fetch_sub(size);
        // fetch_sub gives the old value, so 1 means this was the last unanswered request.
        if (m_count.fetch_sub(1) == 1) WakeFinish();
    }
    void WakeFinish() {
        std::unique_lock<std::mutex> hold(m_answeredLock);
        m_answered.notify_all();
    }

    QZRefPtr<QZRpcDispatchContext> m_context;
    QZBlockingQueue<QZMessage> m_queue;
    std::atomic<int32_t> m_count{0};
    std::atomic<int64_t> m_bytes{0};
    std::mutex m_answeredLock;
    std::condition_variable m_answered;  // the count came down to 0
};

QZRpcWorkerDispatcher::QZRpcWorkerDispatcher() = default;

QZRpcWorkerDispatcher::~QZRpcWorkerDispatcher() {
    if (m_worker) m_worker->Stop();
}

bool QZRpcWorkerDispatcher::AttachStep(QZRpcServer*, QZPacketSender* sender, QZObjectRegistry* registry,
                                       QZProxyTable* proxies, QZClassTable* classes) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_context = new QZRpcDispatchContext(sender, registry, proxies, classes);
    return true;
}

bool QZRpcWorkerDispatcher::StartStep() {
    std::unique_lock<std::mutex> hold(m_lock);
    // A second start keeps the running worker; Attach must have made the context first.
    if (m_worker) return true;
    if (!m_context) return false;
    QZRefPtr<QZRpcWorkerThread> worker(new QZRpcWorkerThread(m_context.Get()));
    if (!worker->Start(this)) return false;
    // The worker is kept only once its thread has started, so Post refuses rather than queueing
    // for a thread that never runs.
    m_worker = worker;
    return true;
}

bool QZRpcWorkerDispatcher::Post(QZMessage* message) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_worker || !message) return false;
    // Pushing under the dispatcher's lock keeps StopStep, which runs under the same lock from
    // Stop, from taking the worker in the middle of a push.
    return m_worker->Push(message);
}

bool QZRpcWorkerDispatcher::IsBacklogged() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_worker && m_worker->IsBacklogged();
}

int32_t QZRpcWorkerDispatcher::GetQueuedCount() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_worker ? m_worker->GetCount() : 0;
}

bool QZRpcWorkerDispatcher::Finish() {
    QZRefPtr<QZRpcWorkerThread> worker;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        worker = m_worker;
    }
    // Without the dispatcher's lock: the worker's answers may need it.
    return !worker || worker->WaitUntilAnswered();
}

bool QZRpcWorkerDispatcher::StopStep() {
    // Once the worker is moved out, Post and IsBacklogged see no worker.
    QZRefPtr<QZRpcWorkerThread> worker = std::move(m_worker);
    if (!worker) return true;
    bool ok = worker->Stop();
    // Requests the worker never reached go unanswered.
    worker->Clear();
    return ok;
}

// ---- Direct dispatcher ----

bool QZRpcDirectDispatcher::AttachStep(QZRpcServer*, QZPacketSender* sender, QZObjectRegistry* registry,
                                       QZProxyTable* proxies, QZClassTable* classes) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_context = new QZRpcDispatchContext(sender, registry, proxies, classes);
    return true;
}

bool QZRpcDirectDispatcher::Post(QZMessage* message) {
    QZRefPtr<QZRpcDirectOwner> owner;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // The copy keeps the owner alive after the lock is released, even if StopStep drops it
        // meanwhile.
        owner = m_owner;
    }
    if (!owner || !message) return false;
    std::unique_lock<std::mutex> ownerHold(owner->GetLock());
    return owner->HandleMessage(this, message) != 0;
}

bool QZRpcDirectDispatcher::StopStep() {
    // With the owner gone, a later Post returns false.
    QZRefPtr<QZRpcDirectOwner> owner = std::move(m_owner);
    if (owner) owner->RemoveDispatcher(this);
    return true;
}

/*
 * Keeps the outgoing calls and the local proxies of the peer's objects. A call takes an id and a
 * slot from QZPendingCallTable and its request goes out. The receive loop's OnReply then fills the
 * slot and posts its semaphore, and Wait polls that semaphore and the cancel check until the reply
 * or the table's closing reply arrives, then withdraws the slot. QZProxyTable maps handles to
 * QZRemoteObject proxies that a QZProxyFactory makes by class id; each proxy holds the table and
 * reaches the connection through it. Detaching a proxy removes it from the table and releases the
 * peer's object, while closing the table detaches every proxy without a release.
 */
#include "net/rpc_calls.h"

#include <boost/thread/thread.hpp>
#include <ctime>

#include "foundation/clock.h"
#include "net/packet_sender.h"
#include "net/rpc_connection.h"
#include "net/rpc_message.h"
#include "net/rpc_server.h"

// ---- Pending-call table ----

QZPendingCallTable::QZPendingCallTable(uint32_t counter)
    : m_counter(counter), m_closingReply(QZMessage::CreateErrorReply(0, QZRPC_E_NO_REPLY)) {}

// Slots still entered lose the table's reference here; a slot that a reply is being handed to is
// freed by that handler's ReleaseSlot instead.
QZPendingCallTable::~QZPendingCallTable() {
    m_waiting.ForEach([](auto* node) { ReleaseSlot(node->value); });
    m_waiting.Clear();
    FreeSpares();
}

// A spare is reused before a new slot is allocated; a failed allocation gives null, which NewCall
// answers with QZRPC_E_NO_REPLY.
QZPendingCallTable::Slot* QZPendingCallTable::TakeSpare() {
    if (m_spareCount > 0) return m_spares[--m_spareCount];
    return new (std::nothrow) Slot();
}

void QZPendingCallTable::FreeSpares() {
    while (m_spareCount > 0) ReleaseSlot(m_spares[--m_spareCount]);
}

// Id 0 is never handed out, since OnReply and Wait refuse it: a counter of 0xFFFFFFFF increments
// to 0 and is moved on to 1.
uint32_t QZPendingCallTable::NextId() {
    if (++m_counter == 0) m_counter = 1;
    return m_counter;
}

uint32_t QZPendingCallTable::NewCall(uint32_t* callId) {
    *callId = 0;
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_closed) return QZRPC_E_DISCONNECTED;
    uint32_t id = NextId();
    // After a wrap the counter can come back to an id whose call still waits; that id is refused
    // rather than given a second slot.
    if (m_waiting.Find(id)) return QZRPC_E_BAD_MESSAGE;
    Slot* slot = TakeSpare();
    if (!slot) return QZRPC_E_NO_REPLY;
    slot->done = false;
    slot->reply.Reset();
    // A reused slot may still hold a post from its earlier call; draining it keeps the next Wait
    // from waking before its own reply.
    while (sem_trywait(&slot->wake) == 0) {
    }
    // When the insert fails, the slot goes back to the spares or is freed, so nothing leaks.
    if (!m_waiting.Set(id, slot)) {
        RetireSlot(slot);
        return QZRPC_E_NO_REPLY;
    }
    *callId = id;
    return 0;
}

uint32_t QZPendingCallTable::NewOneWayId(uint32_t* callId) {
    *callId = 0;
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_closed) return QZRPC_E_DISCONNECTED;
    *callId = NextId();
    return 0;
}

void QZPendingCallTable::ReleaseSlot(Slot* slot) {
    // acq_rel lets the last releaser see every write other holders made before it deletes the
    // slot.
    if (slot->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete slot;
}

void QZPendingCallTable::RetireSlot(Slot* slot) {
    // A reply still being handed over keeps the slot; its holder frees it. Only the table's lock
    // adds references, and it is held here, so a count of one cannot grow behind this check.
    if (slot->refs.load(std::memory_order_acquire) != 1 ||
        m_spareCount >= int32_t(sizeof(m_spares) / sizeof(m_spares[0]))) {
        ReleaseSlot(slot);
        return;
    }
    // The reply is dropped now, so a spare holds no message until it is reused.
    slot->reply.Reset();
    m_spares[m_spareCount++] = slot;
}

bool QZPendingCallTable::Forget(uint32_t callId) {
    std::unique_lock<std::mutex> hold(m_lock);
    Slot* slot = nullptr;
    // Unknown ids, such as a call already withdrawn, answer false and change nothing.
    if (!m_waiting.Remove(callId, &slot)) return false;
    RetireSlot(slot);
    return true;
}

uint32_t QZPendingCallTable::OnReply(QZMessage* reply) {
    uint32_t callId = reply ? reply->GetCallId() : 0;
    if (callId == 0) return QZRPC_E_BAD_MESSAGE;
    Slot* slot;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        slot = m_waiting.Lookup(callId);
        // A reply for a call that was withdrawn, or that never had a slot (one-way), is dropped
        // here.
        if (!slot) return QZRPC_E_CANCELLED;
        // Filled under the table's lock, so a call that was withdrawn (Forget) meanwhile is
        // never filled, and a slot being reused never receives an old call's reply.
        {
            std::lock_guard<std::mutex> slotHold(slot->lock);
            slot->reply = reply;
            slot->done = true;
        }
        slot->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // Woken with no lock held, so the caller neither blocks on the slot's lock nor, on its way
    // out, on the table's; the reference taken keeps the slot alive until then.
    sem_post(&slot->wake);
    ReleaseSlot(slot);
    return 0;
}

uint32_t QZPendingCallTable::Wait(uint32_t callId, QZRpcCancelCheck* cancel, QZPacketSender* sender,
                                  QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    if (callId == 0) return QZRPC_E_BAD_MESSAGE;
    Slot* slot;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_closed && m_waiting.Count() == 0) return QZRPC_E_NO_REPLY;
        slot = m_waiting.Lookup(callId);
        // An id that is not entered is a call that never had a slot or was already withdrawn; once
        // closed, that reads as no reply.
        if (!slot) return m_closed ? QZRPC_E_NO_REPLY : QZRPC_E_BAD_MESSAGE;
    }
    QZRefPtr<QZMessage> got;
    // Taking clears done, so each fill is consumed once, and the reply is moved out so the slot
    // keeps no reference to it.
    auto takeReply = [slot, &got] {
        std::lock_guard<std::mutex> slotHold(slot->lock);
        if (!slot->done) return false;
        slot->done = false;
        got = std::move(slot->reply);
        return true;
    };
    bool cancelled = false;
    // Cancel is checked on every turn, so it is seen within about kQZCallPollMs even when no reply
    // ever comes.
    for (;;) {
        if (cancel && cancel->IsCancelled()) {
            cancelled = true;
            break;
        }
        if (takeReply()) break;
        // The deadline is absolute on the monotonic clock: tv_nsec 980000000 plus 50 ms gives
        // 1030000000, carried as one more second and 30000000 ns.
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += kQZCallPollMs * 1000000L;
        until.tv_sec += until.tv_nsec / 1000000000L;
        until.tv_nsec %= 1000000000L;
        // The wait's own result is ignored: a time-out or an interruption just loops, and done
        // alone decides, which is why takeReply runs again here.
        sem_clockwait(&slot->wake, CLOCK_MONOTONIC, &until);
        if (takeReply()) break;
    }
    if (cancelled && sender) sender->DropPacket(callId);
    // Every way out withdraws the slot, which is also what lets a draining Close count this waiter
    // as gone.
    Forget(callId);
    if (cancelled) return QZRPC_E_CANCELLED;
    // The closing reply is recognised by identity, so no reply from the peer is taken for it.
    if (!got || got == m_closingReply) return QZRPC_E_NO_REPLY;
    *reply = std::move(got);
    return 0;
}

bool QZPendingCallTable::Close(int32_t drainMs) {
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // A second Close returns at once, without draining again.
        if (m_closed) return true;
        m_closed = true;
        m_waiting.ForEach([this](auto* node) {
            Slot* slot = node->value;
            {
                std::lock_guard<std::mutex> slotHold(slot->lock);
                slot->reply = m_closingReply;
                slot->done = true;
            }
            sem_post(&slot->wake);
        });
    }
    int64_t start = QZMonotonicNowMs();
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(m_lock);
            if (m_waiting.Count() == 0) {
                // Spares are freed only once every waiter has left; after a drain that timed out,
                // the destructor frees them.
                FreeSpares();
                return true;
            }
        }
        // With drainMs 3000 and a waiter that never leaves, this gives up after just over three
        // seconds; drainMs 0 or below keeps polling.
        if (drainMs > 0 && QZMonotonicNowMs() - start > drainMs) return false;
        boost::this_thread::sleep(boost::posix_time::milliseconds(kQZCallPollMs));
    }
}

bool QZPendingCallTable::IsClosed() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_closed;
}

int32_t QZPendingCallTable::GetWaitingCount() {
    std::unique_lock<std::mutex> hold(m_lock);
    return int32_t(m_waiting.Count());
}

// ---- Pending calls ----

QZPendingCall::QZPendingCall(QZRpcConnection* connection, uint32_t callId)
    : m_connection(connection), m_callId(callId) {}

QZPendingCall::~QZPendingCall() {
    // Nobody will wait: the slot goes now rather than holding up the table's close.
    if (!m_waited.load()) m_connection->ForgetCall(m_callId);
}

uint32_t QZPendingCall::WaitReply(QZRefPtr<QZMessage>* reply, QZRpcCancelCheck* cancel) {
    // Marked first: once a wait has started, Wait itself withdraws the slot, and the destructor
    // leaves it alone.
    m_waited.store(true);
    return m_connection->WaitReply(m_callId, cancel, reply);
}

uint32_t QZPendingCall::WaitResult(QZRefPtr<QZValue>* result, QZRpcCancelCheck* cancel) {
    result->Reset();
    QZRefPtr<QZMessage> reply;
    uint32_t code = WaitReply(&reply, cancel);
    // A reply came, so its own result code decides whether there is a result to take.
    if (code == 0) code = reply->GetResultCode();
    if (code == 0) *result = reply->GetResult();
    return code;
}

// ---- Proxy table ----

QZProxyTable::QZProxyTable(QZRpcConnection* connection) : m_connection(connection) {}

QZProxyTable::~QZProxyTable() = default;

bool QZProxyTable::RegisterProxyFactory(QZProxyFactory* factory) {
    if (!factory) return false;
    QZRefPtr<QZProxyFactory> keep(factory);  // a refused new factory is freed, a held one stays
    std::unique_lock<std::mutex> hold(m_lock);
    // A class id already registered keeps its first factory, and the new one is refused.
    if (!m_connection || m_factories.Find(factory->GetClassId())) return false;
    return m_factories.Set(factory->GetClassId(), factory);
}

uint32_t QZProxyTable::CreateProxy(const QZUuid& classId, uint32_t handle, QZRefPtr<QZRemoteObject>* proxy) {
    proxy->Reset();
    QZRefPtr<QZProxyFactory> factory;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // Only the lookup runs under the lock; the proxy is made outside it, so CreateInstance may
        // take other locks.
        if (m_connection) factory = m_factories.Lookup(classId);
    }
    if (!factory) return QZRPC_E_NO_CLASS;
    QZRefPtr<QZRemoteObject> created = factory->CreateInstance();
    if (!created) return QZRPC_E_NO_CLASS;
    // The proxy is attached before it is entered, so any lookup that finds it sees its table and
    // handle.
    created->Attach(this, handle);
    QZRefPtr<QZRemoteObject> replaced;
    uint32_t code = QZRPC_E_DISCONNECTED;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // An earlier proxy under the same handle is replaced; replaced holds it until the method
        // returns, so its last release runs outside the lock.
        if (m_connection) code = m_proxies.Set(handle, created, true, &replaced) ? 0 : QZRPC_E_NO_CLASS;
    }
    if (code != 0) {
        // Detach's RemoveProxy finds the table closed or this proxy not entered, so it sends no
        // release; CreateRemoteObject sends that release itself.
        created->Detach();
        return code;
    }
    *proxy = std::move(created);
    return 0;
}

uint32_t QZProxyTable::FindProxy(uint32_t handle, QZRefPtr<QZRemoteObject>* proxy) {
    std::unique_lock<std::mutex> hold(m_lock);
    proxy->Reset();
    if (!m_connection) return QZRPC_E_DISCONNECTED;
    *proxy = m_proxies.Lookup(handle);
    return *proxy ? 0 : QZRPC_E_NO_OBJECT;
}

void QZProxyTable::RemoveProxy(QZRemoteObject* proxy, uint32_t handle) {
    QZRefPtr<QZRpcConnection> connection;
    QZRefPtr<QZRemoteObject> removed;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // Compared without taking a reference: a proxy being destroyed comes here too.
        auto* node = m_proxies.Find(handle);
        // A proxy that was replaced under its handle finds another proxy there and leaves that
        // entry alone.
        if (!m_connection || !node || node->value.Get() != proxy) return;
        // removed keeps the table's reference until the method returns, outside the lock, because
        // it may be the proxy's last.
        m_proxies.Remove(handle, &removed);
        connection = m_connection;
    }
    // Opened published objects are the peer's for good; everything else is released.
    if ((handle & kQZPublishedHandleBit) == 0) connection->SendRelease(handle);
}

void QZProxyTable::DeliverEvent(const QZMessage* event) {
    QZRefPtr<QZRemoteObject> proxy;
    // The event's key 4 is the handle, key 5 the arguments, key 3 the event id and key 6 a byte
    // value. The proxy is found through FindProxy, so OnEvent runs with no table lock held.
    if (FindProxy(event->GetUInt32(4), &proxy) != 0) return;
    QZValueArray* values = event->GetArray(5);
    QZRefPtr<QZRpcArguments> args = values ? QZMakeRef<QZRpcArguments>(values, kQZRpcDefaultCompression) : nullptr;
    proxy->OnEvent(event->GetId(3), args.Get(), event->GetUInt8(6));
}

QZRefPtr<QZRpcConnection> QZProxyTable::GetConnection() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_connection;
}

void QZProxyTable::Close() {
    // Everything is taken out under the lock and dropped after it; the proxies are detached
    // outside the lock, which keeps the lock order.
    QZArray<QZRefPtr<QZRemoteObject>> proxies;
    QZArray<QZRefPtr<QZProxyFactory>> factories;
    QZRefPtr<QZRpcConnection> connection;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_proxies.GetValues(proxies);
        m_proxies.Clear();
        m_factories.GetValues(factories);
        m_factories.Clear();
        connection = std::move(m_connection);
    }
    // The table has no connection any more, so these send no release.
    for (int32_t i = 0; i < proxies.Count(); ++i) proxies[i]->Detach();
}

bool QZProxyTable::IsClosed() {
    std::unique_lock<std::mutex> hold(m_lock);
    return !m_connection;
}

// ---- Proxies ----

QZRemoteObject::~QZRemoteObject() {
    // Qualified: the base's Detach runs, since a subclass's override can no longer be reached from
    // here.
    QZRemoteObject::Detach();
}

void QZRemoteObject::Attach(QZProxyTable* table, uint32_t handle) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_table = table;
    m_handle = handle;
}

void QZRemoteObject::Detach() {
    QZRefPtr<QZProxyTable> table;
    uint32_t handle;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        table = std::move(m_table);
        handle = m_handle;
        // The table is taken and the handle zeroed, so a second Detach finds no table and does
        // nothing.
        m_handle = 0;
    }
    // The table's reference on this proxy may be the last one: nothing of it is touched after.
    if (table) table->RemoveProxy(this, handle);
}

uint32_t QZRemoteObject::GetHandle() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_handle;
}

bool QZRemoteObject::IsAttached() {
    std::unique_lock<std::mutex> hold(m_lock);
    return bool(m_table);
}

uint32_t QZRemoteObject::GetTarget(QZRefPtr<QZRpcConnection>* connection, uint32_t* handle) {
    QZRefPtr<QZProxyTable> table;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // Copied under the proxy's lock; the table's lock is taken only after this one is let go,
        // in GetConnection.
        table = m_table;
        *handle = m_handle;
    }
    if (!table) return QZRPC_E_NOT_OPEN;
    *connection = table->GetConnection();
    return *connection ? 0 : QZRPC_E_DISCONNECTED;
}

uint32_t QZRemoteObject::PostCall(uint32_t methodId, QZRpcArguments* args, uint8_t flags,
                                  QZRefPtr<QZPendingCall>* pending) {
    if (pending) pending->Reset();
    QZRefPtr<QZRpcConnection> connection;
    uint32_t handle;
    uint32_t code = GetTarget(&connection, &handle);
    return code != 0 ? code : connection->SendInvoke(handle, methodId, args, flags, pending);
}

uint32_t QZRemoteObject::Call(uint32_t methodId, QZRpcArguments* args, uint8_t flags, QZRefPtr<QZValue>* result,
                              QZRpcCancelCheck* cancel) {
    result->Reset();
    // Checked before anything is queued, so a cancelled caller sends nothing.
    if (cancel && cancel->IsCancelled()) return QZRPC_E_CANCELLED;
    if ((flags & kQZRpcFlagOneWay) != 0) return PostCall(methodId, args, flags, nullptr);
    // Waited for here, by call id: no pending-call handle is made for a synchronous call.
    QZRefPtr<QZRpcConnection> connection;
    uint32_t handle;
    uint32_t code = GetTarget(&connection, &handle);
    return code != 0 ? code : connection->CallInvoke(handle, methodId, args, flags, cancel, result);
}

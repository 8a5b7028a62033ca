#include "net/rpc_calls.h"

#include <boost/thread/thread.hpp>

#include "foundation/clock.h"
#include "net/packet_sender.h"
#include "net/rpc_connection.h"
#include "net/rpc_message.h"

// ---- Pending-call table ----

QZPendingCallTable::QZPendingCallTable() : m_closingReply(QZMessage::CreateErrorReply(0, QZRPC_E_NO_REPLY)) {}

QZPendingCallTable::~QZPendingCallTable() {
    m_waiting.ForEach([](auto* node) { delete node->value; });
    m_waiting.Clear();
    FreeSpares();
}

QZPendingCallTable::Slot* QZPendingCallTable::TakeSpare() {
    if (m_spareCount > 0) return m_spares[--m_spareCount];
    return new (std::nothrow) Slot();
}

void QZPendingCallTable::FreeSpares() {
    while (m_spareCount > 0) delete m_spares[--m_spareCount];
}

uint32_t QZPendingCallTable::NextId() {
    if (++m_counter == 0) m_counter = 1;
    return m_counter;
}

uint32_t QZPendingCallTable::NewCall(uint32_t* callId) {
    *callId = 0;
    boost::mutex::scoped_lock hold(m_lock);
    if (m_closed) return QZRPC_E_DISCONNECTED;
    uint32_t id = NextId();
    if (m_waiting.Find(id)) return QZRPC_E_BAD_MESSAGE;
    Slot* slot = TakeSpare();
    if (!slot) return QZRPC_E_NO_REPLY;
    slot->done = false;
    slot->reply.Reset();
    if (!m_waiting.Set(id, slot)) {
        delete slot;
        return QZRPC_E_NO_REPLY;
    }
    *callId = id;
    return 0;
}

uint32_t QZPendingCallTable::NewOneWayId(uint32_t* callId) {
    *callId = 0;
    boost::mutex::scoped_lock hold(m_lock);
    if (m_closed) return QZRPC_E_DISCONNECTED;
    *callId = NextId();
    return 0;
}

bool QZPendingCallTable::Forget(uint32_t callId) {
    boost::mutex::scoped_lock hold(m_lock);
    Slot* slot = nullptr;
    if (!m_waiting.Remove(callId, &slot)) return false;
    slot->reply.Reset();
    if (m_spareCount < int32_t(sizeof(m_spares) / sizeof(m_spares[0])))
        m_spares[m_spareCount++] = slot;
    else
        delete slot;
    return true;
}

uint32_t QZPendingCallTable::OnReply(QZMessage* reply) {
    uint32_t callId = reply ? reply->GetCallId() : 0;
    if (callId == 0) return QZRPC_E_BAD_MESSAGE;
    boost::mutex::scoped_lock hold(m_lock);
    Slot* slot = m_waiting.Lookup(callId);
    if (!slot) return QZRPC_E_CANCELLED;
    boost::mutex::scoped_lock slotHold(slot->lock);
    slot->reply = reply;
    slot->done = true;
    slot->cond.notify_all();
    return 0;
}

uint32_t QZPendingCallTable::Wait(uint32_t callId, QZRpcCancelCheck* cancel, QZPacketSender* sender,
                                  QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    if (callId == 0) return QZRPC_E_BAD_MESSAGE;
    Slot* slot;
    {
        boost::mutex::scoped_lock hold(m_lock);
        if (m_closed && m_waiting.Count() == 0) return QZRPC_E_NO_REPLY;
        slot = m_waiting.Lookup(callId);
        if (!slot) return m_closed ? QZRPC_E_NO_REPLY : QZRPC_E_BAD_MESSAGE;
    }
    QZRefPtr<QZMessage> got;
    bool cancelled = false;
    for (;;) {
        if (cancel && cancel->IsCancelled()) {
            cancelled = true;
            break;
        }
        boost::mutex::scoped_lock slotHold(slot->lock);
        if (!slot->done) slot->cond.timed_wait(slotHold, boost::posix_time::milliseconds(kQZCallPollMs));
        if (slot->done) {
            slot->done = false;
            got = std::move(slot->reply);
            break;
        }
    }
    if (cancelled && sender) sender->DropPacket(callId);
    Forget(callId);
    if (cancelled) return QZRPC_E_CANCELLED;
    if (!got || got == m_closingReply) return QZRPC_E_NO_REPLY;
    *reply = std::move(got);
    return 0;
}

bool QZPendingCallTable::Close(int32_t drainMs) {
    {
        boost::mutex::scoped_lock hold(m_lock);
        if (m_closed) return true;
        m_closed = true;
        m_waiting.ForEach([this](auto* node) {
            Slot* slot = node->value;
            boost::mutex::scoped_lock slotHold(slot->lock);
            slot->reply = m_closingReply;
            slot->done = true;
            slot->cond.notify_all();
        });
    }
    int64_t start = QZMonotonicNowMs();
    for (;;) {
        {
            boost::mutex::scoped_lock hold(m_lock);
            if (m_waiting.Count() == 0) {
                FreeSpares();
                return true;
            }
        }
        if (drainMs > 0 && QZMonotonicNowMs() - start > drainMs) return false;
        boost::this_thread::sleep(boost::posix_time::milliseconds(kQZCallPollMs));
    }
}

bool QZPendingCallTable::IsClosed() {
    boost::mutex::scoped_lock hold(m_lock);
    return m_closed;
}

int32_t QZPendingCallTable::GetWaitingCount() {
    boost::mutex::scoped_lock hold(m_lock);
    return int32_t(m_waiting.Count());
}

// ---- Proxy table ----

QZProxyTable::QZProxyTable(QZRpcConnection* connection) : m_connection(connection) {}

QZProxyTable::~QZProxyTable() = default;

QZRefPtr<QZRpcConnection> QZProxyTable::GetConnection() {
    boost::mutex::scoped_lock hold(m_lock);
    return m_connection;
}

void QZProxyTable::Close() {
    QZRefPtr<QZRpcConnection> connection;
    {
        boost::mutex::scoped_lock hold(m_lock);
        connection = std::move(m_connection);
    }
}

bool QZProxyTable::IsClosed() {
    boost::mutex::scoped_lock hold(m_lock);
    return !m_connection;
}

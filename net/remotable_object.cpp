#include "net/remotable_object.h"

#include "net/rpc_connection.h"

void QZRemotableObject::Close() {
    m_events.Clear();
    QZRpcObject::Close();
}

uint32_t QZRemotableObject::CallMethod(uint32_t callId, uint32_t methodId, QZRpcArguments* args,
                                       QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    return QZRpcAnswerMethod(callId, reply, [&](QZRefPtr<QZValue>* result, int32_t* compression) {
        {
            std::unique_lock<std::mutex> hold(m_lock);
            if (!m_owner) return QZRPC_E_NOT_OPEN;
        }
        // Without the lock: the method may take its own locks and reach the connection.
        return Invoke(callId, methodId, args, result, compression);
    });
}

uint32_t QZRemotableObject::Subscribe(const QZUuid& eventId, bool on) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_owner) return QZRPC_E_NOT_OPEN;
    EventEntry* entry = m_events.Lookup(eventId).Get();
    if (!entry) return QZRPC_E_NO_SUBSCRIPTION;
    entry->SetEnabled(on);
    return 0;
}

uint32_t QZRemotableObject::Invoke(uint32_t, uint32_t, QZRpcArguments*, QZRefPtr<QZValue>* result, int32_t*) {
    result->Reset();
    return QZRPC_E_NOT_IMPLEMENTED;
}

QZRefPtr<QZRpcConnection> QZRemotableObject::GetConnection() {
    // The table clears the owner under this lock before it goes, and answers under its spin
    // lock only, so a worker of this object never waits for the table's own lock here.
    std::unique_lock<std::mutex> hold(m_lock);
    return m_owner ? m_owner->GetConnection() : nullptr;
}

QZRefPtr<QZRemotableObject::EventEntry> QZRemotableObject::FindSubscription(const QZUuid& eventId) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_events.Lookup(eventId);
}

bool QZRemotableObject::DeclareEvent(const QZUuid& eventId) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_events.Find(eventId)) return true;
    return m_events.Set(eventId, QZMakeRef<EventEntry>());
}

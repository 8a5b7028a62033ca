#include "net/rpc_server.h"

#include "net/rpc_connection.h"
#include "net/rpc_message.h"

// ---- Registry and server ----

uint32_t QZObjectRegistry::Find(const QZUuid&, QZRefPtr<QZMTRefClass>* object) {
    object->Reset();
    return QZRPC_E_NO_OBJECT;
}

void QZObjectRegistry::CloseAll() {}

bool QZRpcServer::Open() {
    boost::mutex::scoped_lock hold(m_lock);
    if (!m_registry) m_registry = new QZObjectRegistry();
    return true;
}

void QZRpcServer::Close() {
    QZRefPtr<QZObjectRegistry> registry;
    {
        boost::mutex::scoped_lock hold(m_lock);
        registry = std::move(m_registry);
    }
    if (registry) registry->CloseAll();
}

QZRefPtr<QZObjectRegistry> QZRpcServer::GetRegistry() {
    boost::mutex::scoped_lock hold(m_lock);
    return m_registry;
}

// ---- Class table ----

QZClassTable::QZClassTable(QZRpcConnection* connection) : m_connection(connection) {}

QZClassTable::~QZClassTable() = default;

QZRefPtr<QZRpcConnection> QZClassTable::GetConnection() {
    QZSpinLockHolder hold(m_connectionLock);
    return m_connection;
}

bool QZClassTable::IsClosed() {
    QZSpinLockHolder hold(m_connectionLock);
    return !m_connection;
}

void QZClassTable::Close() {
    QZRefPtr<QZRpcConnection> connection;
    QZSpinLockHolder hold(m_connectionLock);
    connection = std::move(m_connection);
}

// No class factory is registered on a table yet, so every request names something absent.

uint32_t QZClassTable::CreateObject(const QZMessage*, QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    return IsClosed() ? QZRPC_E_DISCONNECTED : QZRPC_E_NO_CLASS;
}

uint32_t QZClassTable::OpenPublished(QZObjectRegistry* registry, const QZMessage* request, QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    if (IsClosed()) return QZRPC_E_DISCONNECTED;
    QZRefPtr<QZMTRefClass> object;
    if (!registry) return QZRPC_E_NO_OBJECT;
    return registry->Find(request->GetId(3), &object);
}

uint32_t QZClassTable::Invoke(const QZMessage*, QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    return IsClosed() ? QZRPC_E_DISCONNECTED : QZRPC_E_NO_OBJECT;
}

uint32_t QZClassTable::Subscribe(const QZMessage*, QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    return IsClosed() ? QZRPC_E_DISCONNECTED : QZRPC_E_NO_OBJECT;
}

void QZClassTable::ReleaseObject(uint32_t) {}

// The answering side of the RPC layer as far as the dispatcher needs it: the server with its
// registry of published objects, and the connection's table of the objects the peer created
// or opened.
#pragma once

#include <boost/thread/mutex.hpp>
#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/spin_lock.h"
#include "foundation/uuid.h"
#include "net/message.h"

class QZRpcConnection;
class QZRpcArguments;

// The process-wide objects published under 16-byte ids.
class QZObjectRegistry : public QZMTRefClass {
public:
    // QZRPC_E_NO_OBJECT when nothing is published under the id.
    uint32_t Find(const QZUuid& id, QZRefPtr<QZMTRefClass>* object);
    void CloseAll();
};

class QZRpcServer : public QZMTRefClass {
public:
    // Makes the registry when there is none; true.
    bool Open();
    void Close();
    QZRefPtr<QZObjectRegistry> GetRegistry();

private:
    boost::mutex m_lock;
    QZRefPtr<QZObjectRegistry> m_registry;
};

// The objects of one connection by handle.
class QZClassTable : public QZMTRefClass {
public:
    explicit QZClassTable(QZRpcConnection* connection);
    ~QZClassTable() override;

    // The request handlers; each gives a result code and, for kinds 2, 3, 5 and 7, maybe a reply.
    uint32_t CreateObject(const QZMessage* request, QZRefPtr<QZMessage>* reply);
    uint32_t OpenPublished(QZObjectRegistry* registry, const QZMessage* request, QZRefPtr<QZMessage>* reply);
    uint32_t Invoke(const QZMessage* request, QZRefPtr<QZMessage>* reply);
    uint32_t Subscribe(const QZMessage* request, QZRefPtr<QZMessage>* reply);
    // A kind-4 request: the object under the handle is closed; nothing is answered.
    void ReleaseObject(uint32_t handle);

    QZRefPtr<QZRpcConnection> GetConnection();
    // Closes every object and drops the connection.
    void Close();
    bool IsClosed();

private:
    QZSpinLock m_connectionLock;
    QZRefPtr<QZRpcConnection> m_connection;
};

// The answering side of the RPC layer: how a request that the dispatcher takes off a connection
// reaches an object. Objects of a class are made per connection by a class factory and live in
// the connection's class table under a handle of that table (1, 2, 3 ...). Published objects are
// made once by their owner and entered in a server's registry under a 16-byte id; a peer opens
// one with a kind-3 request, which puts a link to it in the class table under the published
// object's own handle (top bit set).
//
// Lock orders: class table, then object; registry, then published object; published object, then
// link. No object's closing hook is called under a table's or registry's lock, so a hook may wait
// for threads of its own that reach their connection meanwhile.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/spin_lock.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "net/message.h"
#include "net/rpc_message.h"

class QZRpcConnection;
class QZClassTable;
class QZObjectRegistry;
class QZPublishedObjectLink;
class QZRemotableObject;

// Published handles carry this bit; created objects' handles never do.
constexpr uint32_t kQZPublishedHandleBit = 0x80000000u;
// The objects one connection's peer may have created and not released; a peer needs a handful,
// and one that creates without end would otherwise take the process's memory.
constexpr int32_t kQZMaxObjectsPerConnection = 1024;

// Runs a method (invoke(&result, &compression) -> code, compression starting at 1) and turns its
// outcome into the reply: 0 a result reply with the compression the method chose,
// QZRPC_S_REPLY_LATER nothing now, any other code an error reply. An exception from the method
// is QZRPC_E_EXCEPTION.
template <class InvokeFn>
uint32_t QZRpcAnswerMethod(uint32_t callId, QZRefPtr<QZMessage>* reply, InvokeFn&& invoke) {
    QZRefPtr<QZValue> result;
    int32_t compression = kQZRpcDefaultCompression;
    uint32_t code;
    try {
        code = invoke(&result, &compression);
    } catch (...) {
        code = QZRPC_E_EXCEPTION;
    }
    if (code == 0)
        *reply = QZMessage::CreateReply(callId, result.Get(), compression);
    else if (code != QZRPC_S_REPLY_LATER)
        *reply = QZMessage::CreateErrorReply(callId, code);
    return code;
}

// What a class table holds: something the peer reaches by handle.
class QZRpcObject : public QZMTRefClass {
public:
    QZRpcObject() = default;
    ~QZRpcObject() override = default;

    // Called without the object's lock before a release or the end of the connection closes it;
    // the place to stop work done for the peer (it may wait for the object's own threads).
    virtual void OnClosing() {}
    // Under the object's lock: the object is no longer open.
    virtual void Close();
    virtual uint32_t CallMethod(uint32_t callId, uint32_t methodId, QZRpcArguments* args,
                                QZRefPtr<QZMessage>* reply) = 0;
    virtual uint32_t Subscribe(const QZUuid& eventId, bool on) = 0;
    // The class table lets the object go: Close under the object's lock.
    virtual void CloseUnderLock();

    uint32_t GetHandle();
    // The class table enters the object (under the object's lock).
    void SetOwner(QZClassTable* owner, uint32_t handle);

protected:
    std::mutex m_lock;
    QZClassTable* m_owner = nullptr;  // not counted: the table clears it when it lets go
    uint32_t m_handle = 0;
};

// Makes the objects of one class for kind-2 requests.
class QZClassFactory : public QZMTRefClass {
public:
    explicit QZClassFactory(const QZUuid& classId) : m_classId(classId) {}
    ~QZClassFactory() override = default;

    const QZUuid& GetClassId() const { return m_classId; }
    // A new object, or null.
    virtual QZRefPtr<QZRemotableObject> CreateInstance() = 0;

private:
    QZUuid m_classId;
};

// An object published once under a 16-byte id for every connection to open.
class QZPublishedObject : public QZMTRefClass {
public:
    QZPublishedObject() = default;
    ~QZPublishedObject() override;

    // Called, without any lock, when the registry closes.
    virtual void OnClosing() {}
    // QZRPC_E_NOT_OPEN when not published; otherwise Invoke, answered as QZRpcAnswerMethod says.
    virtual uint32_t CallMethod(uint32_t callId, uint32_t methodId, QZRpcArguments* args,
                                QZRefPtr<QZMessage>* reply);
    // The methods; the base implements none.
    virtual uint32_t Invoke(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZValue>* result,
                            int32_t* compression);

    uint32_t GetHandle();
    bool IsPublished();
    // Unlinks every connection's link (they answer QZRPC_E_NO_OBJECT from then on), forgets the
    // subscriptions, the handle and the registry.
    void Unpublish();

    // The registry and links call these.
    bool SetRegistration(QZObjectRegistry* registry, uint32_t handle);
    bool AddLink(QZPublishedObjectLink* link);
    // Takes the link out (and out of every subscription) and closes it.
    void DetachLink(QZPublishedObjectLink* link);
    uint32_t Subscribe(QZPublishedObjectLink* link, const QZUuid& eventId, bool on);

protected:
    // Declares an event that links may subscribe to.
    bool DeclareEvent(const QZUuid& eventId);

private:
    using Subscribers = QZArray<QZPublishedObjectLink*>;
    bool HasLinkUnderLock(QZPublishedObjectLink* link) const;

    std::mutex m_lock;
    QZRefPtr<QZObjectRegistry> m_registry;
    uint32_t m_handle = 0;
    QZArray<QZPublishedObjectLink*> m_links;  // not counted: each link takes itself out
    QZHashMap<QZUuid, QZRefPtr<Subscribers>> m_events;
};

// A connection's way to one published object, entered in its class table under the published
// object's handle.
class QZPublishedObjectLink : public QZRpcObject {
public:
    QZPublishedObjectLink(QZObjectRegistry* registry, QZPublishedObject* published);
    ~QZPublishedObjectLink() override;

    // Under the link's lock: forgets the published object and the registry, and is no longer open.
    void Close() override;
    // The link's pointer is read under its lock, which is let go before the published object's
    // lock is taken (that object's lock comes first).
    void CloseUnderLock() override;
    uint32_t CallMethod(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZMessage>* reply) override;
    uint32_t Subscribe(const QZUuid& eventId, bool on) override;

    QZRefPtr<QZPublishedObject> GetPublished();

private:
    friend class QZPublishedObject;
    // Under the link's lock, with the published object's lock held: forgets both (the link stays
    // in its class table and answers QZRPC_E_NO_OBJECT).
    void Unlink();

    QZRefPtr<QZObjectRegistry> m_registry;
    QZRefPtr<QZPublishedObject> m_published;
};

// The process-wide objects published under 16-byte ids.
class QZObjectRegistry : public QZMTRefClass {
public:
    QZObjectRegistry() = default;
    ~QZObjectRegistry() override = default;

    // Publishes the object under the id with the next handle (0x80000001, 0x80000002 ...); false
    // for a null object, an id already taken or an object already published.
    bool RegisterIfAbsent(const QZUuid& id, QZPublishedObject* object);
    // QZRPC_E_NO_OBJECT when nothing is published under the id.
    uint32_t Find(const QZUuid& id, QZRefPtr<QZPublishedObject>* object);
    // Every object's closing hook, then its unpublishing; the registry is empty afterwards.
    void CloseAll();

private:
    std::mutex m_lock;
    QZHashMap<QZUuid, QZRefPtr<QZPublishedObject>> m_objects;
    uint32_t m_counter = 0;
};

class QZRpcServer : public QZMTRefClass {
public:
    QZRpcServer() = default;
    ~QZRpcServer() override = default;

    // Makes the registry when there is none; true.
    bool Open();
    // Closes every published object and drops the registry.
    void Close();
    QZRefPtr<QZObjectRegistry> GetRegistry();

private:
    std::mutex m_lock;
    QZRefPtr<QZObjectRegistry> m_registry;
};

// The objects of one connection by handle, and the class factories its owner registered.
class QZClassTable : public QZMTRefClass {
public:
    explicit QZClassTable(QZRpcConnection* connection);
    ~QZClassTable() override;

    // The table keeps the factory; false for null or a class id already registered.
    bool AddIfAbsent(QZClassFactory* factory);
    // A new object of the class, opened with the arguments (may be null) and entered under the
    // next handle. QZRPC_E_EXCEPTION, with no object made, when kQZMaxObjectsPerConnection are
    // entered already.
    uint32_t CreateObject(const QZUuid& classId, QZRpcArguments* args, QZRefPtr<QZRpcObject>* object);
    // The link to the published object: a second open on this connection gives the same link.
    uint32_t OpenPublished(QZObjectRegistry* registry, const QZUuid& id, QZRefPtr<QZRpcObject>* object);
    uint32_t FindObject(uint32_t handle, QZRefPtr<QZRpcObject>* object);
    // A kind-4 request: the object under the handle is closed and forgotten; an unknown handle
    // changes nothing. Nothing is answered.
    void ReleaseObject(uint32_t handle);

    // The request handlers of kinds 2, 3, 5 and 7: a result code and maybe a reply.
    uint32_t CreateObject(const QZMessage* request, QZRefPtr<QZMessage>* reply);
    uint32_t OpenPublished(QZObjectRegistry* registry, const QZMessage* request, QZRefPtr<QZMessage>* reply);
    uint32_t Invoke(const QZMessage* request, QZRefPtr<QZMessage>* reply);
    uint32_t Subscribe(const QZMessage* request, QZRefPtr<QZMessage>* reply);

    // Under the spin lock only, so that objects' threads reach it while the table is busy.
    QZRefPtr<QZRpcConnection> GetConnection();
    // Closes every object, forgets the factories and drops the connection.
    void Close();
    bool IsClosed();

private:
    // The object is no longer the table's: its closing hook, then Close under its own lock.
    static void LetGo(QZRpcObject* object);

    std::mutex m_lock;
    bool m_closed = false;
    QZHashMap<QZUuid, QZRefPtr<QZClassFactory>> m_factories;
    QZHashMap<uint32_t, QZRefPtr<QZRpcObject>> m_objects;
    uint32_t m_counter = 0;
    QZSpinLock m_connectionLock;
    QZRefPtr<QZRpcConnection> m_connection;
};

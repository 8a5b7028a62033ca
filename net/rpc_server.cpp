/*
 * Dispatches requests taken off a connection to the objects they name, and keeps the objects,
 * links and registry those requests reach. A class table maps handles to objects: objects made by
 * its factories for create requests, and links opened to published objects in a server's registry.
 * A published object knows its links, and drops them when it is unpublished. A link answers
 * QZRPC_E_NO_OBJECT once its published object is gone. State is guarded by one mutex per table,
 * registry, object and link, taken in the orders the header gives. Closing hooks and Close run
 * only after the table's or registry's lock has been let go.
 */
#include "net/rpc_server.h"

#include "net/remotable_object.h"
#include "net/rpc_connection.h"

namespace {
// The argument list under the key of a received request (setting 1), or null.
QZRefPtr<QZRpcArguments> ArgumentsOf(const QZMessage* request, uint32_t key) {
    QZValueArray* values = request->GetArray(key);
    // A received list carries no setting of its own, so it takes setting 1.
    return values ? QZMakeRef<QZRpcArguments>(values, kQZRpcDefaultCompression) : nullptr;
}

// A reply that carries a handle.
QZRefPtr<QZMessage> HandleReply(uint32_t callId, uint32_t handle) {
    QZRefPtr<QZValue> value(QZValue::NewUInt32(handle));
    // A failed value gives no reply.
    return value ? QZMessage::CreateReply(callId, value.Get(), kQZRpcDefaultCompression) : nullptr;
}
}  // namespace

// ---- Objects a class table holds ----

void QZRpcObject::Close() {
    // Clearing the handle makes GetHandle read 0 once the table has let the object go.
    m_owner = nullptr;
    m_handle = 0;
}

void QZRpcObject::CloseUnderLock() {
    std::unique_lock<std::mutex> hold(m_lock);
    Close();
}

uint32_t QZRpcObject::GetHandle() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_handle;
}

void QZRpcObject::SetOwner(QZClassTable* owner, uint32_t handle) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_owner = owner;
    m_handle = handle;
}

// ---- Published objects ----

QZPublishedObject::~QZPublishedObject() = default;

uint32_t QZPublishedObject::CallMethod(uint32_t callId, uint32_t methodId, QZRpcArguments* args,
                                       QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    return QZRpcAnswerMethod(callId, reply, [&](QZRefPtr<QZValue>* result, int32_t* compression) {
        // Publication is checked on every call, so a call that reaches an unpublished object gets
        // an error reply with QZRPC_E_NOT_OPEN.
        return IsPublished() ? Invoke(callId, methodId, args, result, compression) : QZRPC_E_NOT_OPEN;
    });
}

uint32_t QZPublishedObject::Invoke(uint32_t, uint32_t, QZRpcArguments*, QZRefPtr<QZValue>* result, int32_t*) {
    // A subclass that overrides nothing answers every method with an error reply.
    result->Reset();
    return QZRPC_E_NOT_IMPLEMENTED;
}

uint32_t QZPublishedObject::GetHandle() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_handle;
}

bool QZPublishedObject::IsPublished() {
    std::unique_lock<std::mutex> hold(m_lock);
    return bool(m_registry);
}

bool QZPublishedObject::SetRegistration(QZObjectRegistry* registry, uint32_t handle) {
    std::unique_lock<std::mutex> hold(m_lock);
    // An object is registered once: a second registration is refused and keeps the first registry
    // and handle.
    if (m_registry || !registry) return false;
    m_registry = registry;
    m_handle = handle;
    return true;
}

void QZPublishedObject::Unpublish() {
    QZRefPtr<QZPublishedObject> self(this);  // the links' references go below
    // Declared before the lock holder, the registry reference outlives it, so the registry is
    // released only after m_lock is let go.
    QZRefPtr<QZObjectRegistry> registry;
    std::unique_lock<std::mutex> hold(m_lock);
    while (m_links.Count() > 0) {
        // Each link leaves m_links before it is unlinked. Its lock is taken under the object's
        // lock, following the published-object-then-link order.
        QZPublishedObjectLink* link = m_links[m_links.Count() - 1];
        m_links.Remove(link);
        std::unique_lock<std::mutex> linkHold(link->m_lock);
        link->Unlink();
    }
    // Clearing the events also drops every subscriber list, so no list keeps pointers to links
    // that were just unlinked.
    m_events.Clear();
    m_handle = 0;
    registry = std::move(m_registry);
}

bool QZPublishedObject::AddLink(QZPublishedObjectLink* link) {
    std::unique_lock<std::mutex> hold(m_lock);
    // Once unpublished, no new link can be added.
    return m_registry && m_links.Add(link);
}

bool QZPublishedObject::HasLinkUnderLock(QZPublishedObjectLink* link) const {
    for (int32_t i = 0; i < m_links.Count(); ++i)
        if (m_links[i] == link) return true;
    return false;
}

void QZPublishedObject::DetachLink(QZPublishedObjectLink* link) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_links.Remove(link);
    // Links are not counted by the subscriber lists, so the link is taken out of every list before
    // it is closed.
    m_events.ForEach([link](auto* node) { node->value->Remove(link); });
    std::unique_lock<std::mutex> linkHold(link->m_lock);
    link->Close();
}

uint32_t QZPublishedObject::Subscribe(QZPublishedObjectLink* link, const QZUuid& eventId, bool on) {
    std::unique_lock<std::mutex> hold(m_lock);
    // A link unlinked meanwhile is not this object's any more.
    if (!m_registry || !HasLinkUnderLock(link)) return QZRPC_E_NOT_OPEN;
    QZRefPtr<Subscribers> subscribers = m_events.Lookup(eventId);
    if (!subscribers) return QZRPC_E_NO_SUBSCRIPTION;
    // Removing first keeps a link in a list at most once. With on true the link is entered again;
    // with on false it is only taken out.
    subscribers->Remove(link);
    if (on && !subscribers->Add(link)) return QZRPC_E_NO_SUBSCRIPTION;
    return 0;
}

bool QZPublishedObject::DeclareEvent(const QZUuid& eventId) {
    std::unique_lock<std::mutex> hold(m_lock);
    // Declaring an event twice keeps its existing subscribers.
    if (m_events.Find(eventId)) return true;
    return m_events.Set(eventId, QZMakeRef<Subscribers>());
}

// ---- Links to published objects ----

QZPublishedObjectLink::QZPublishedObjectLink(QZObjectRegistry* registry, QZPublishedObject* published)
    : m_registry(registry), m_published(published) {}

QZPublishedObjectLink::~QZPublishedObjectLink() {
    // The published object keeps an uncounted pointer to the link, so a link that is still
    // attached takes itself out before it goes.
    if (QZRefPtr<QZPublishedObject> published = GetPublished()) published->DetachLink(this);
}

QZRefPtr<QZPublishedObject> QZPublishedObjectLink::GetPublished() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_published;
}

// Callers hold references on the published object and the registry, so nothing is destroyed
// under the locks here.
void QZPublishedObjectLink::Unlink() {
    m_published.Reset();
    m_registry.Reset();
}

void QZPublishedObjectLink::Close() {
    Unlink();
    QZRpcObject::Close();
}

void QZPublishedObjectLink::CloseUnderLock() {
    // A link still attached is closed by its published object, which also takes it out of the
    // subscriptions. A link already unlinked only needs its own Close.
    if (QZRefPtr<QZPublishedObject> published = GetPublished()) {
        published->DetachLink(this);
        return;
    }
    std::unique_lock<std::mutex> hold(m_lock);
    Close();
}

uint32_t QZPublishedObjectLink::CallMethod(uint32_t callId, uint32_t methodId, QZRpcArguments* args,
                                           QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    QZRefPtr<QZPublishedObject> published = GetPublished();
    if (!published) {
        *reply = QZMessage::CreateErrorReply(callId, QZRPC_E_NO_OBJECT);
        return 0;
    }
    return published->CallMethod(callId, methodId, args, reply);
}

uint32_t QZPublishedObjectLink::Subscribe(const QZUuid& eventId, bool on) {
    QZRefPtr<QZPublishedObject> published = GetPublished();
    return published ? published->Subscribe(this, eventId, on) : QZRPC_E_NO_OBJECT;
}

// ---- Registry and server ----

bool QZObjectRegistry::RegisterIfAbsent(const QZUuid& id, QZPublishedObject* object) {
    if (!object) return false;
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_objects.Find(id)) return false;
    // The counter's next value, with the top bit forced on. Counter 0 gives 0x80000001. Counter
    // 0x7FFFFFFF gives 0x80000000 & ~bit = 0, then 0x80000000.
    uint32_t handle = ((m_counter + 1) & ~kQZPublishedHandleBit) | kQZPublishedHandleBit;
    if (!m_objects.Set(id, object)) return false;
    if (!object->SetRegistration(this, handle)) {
        // The object belongs to another registry already, so the id entry is undone.
        m_objects.Remove(id);
        return false;
    }
    // The counter moves only on success, so a refused registration uses up no handle.
    ++m_counter;
    return true;
}

uint32_t QZObjectRegistry::Find(const QZUuid& id, QZRefPtr<QZPublishedObject>* object) {
    std::unique_lock<std::mutex> hold(m_lock);
    *object = m_objects.Lookup(id);
    return *object ? 0 : QZRPC_E_NO_OBJECT;
}

void QZObjectRegistry::CloseAll() {
    QZArray<QZRefPtr<QZPublishedObject>> objects;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // The map is copied and emptied under the lock, so Find reports QZRPC_E_NO_OBJECT from
        // here on.
        m_objects.GetValues(objects);
        m_objects.Clear();
    }
    // Outside the lock: a closing hook may wait for threads that use the registry.
    for (int32_t i = 0; i < objects.Count(); ++i) {
        objects[i]->OnClosing();
        objects[i]->Unpublish();
    }
}

bool QZRpcServer::Open() {
    std::unique_lock<std::mutex> hold(m_lock);
    // A second Open keeps the registry that is already there.
    if (!m_registry) m_registry = new QZObjectRegistry();
    return true;
}

void QZRpcServer::Close() {
    QZRefPtr<QZObjectRegistry> registry;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // Moved out under the lock, so GetRegistry gives null from here on while CloseAll runs
        // outside the lock.
        registry = std::move(m_registry);
    }
    if (registry) registry->CloseAll();
}

QZRefPtr<QZObjectRegistry> QZRpcServer::GetRegistry() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_registry;
}

// ---- Class table ----

QZClassTable::QZClassTable(QZRpcConnection* connection) : m_connection(connection) {}

QZClassTable::~QZClassTable() {
    // Objects still entered would keep a pointer to a table that is gone.
    Close();
}

bool QZClassTable::AddIfAbsent(QZClassFactory* factory) {
    if (!factory) return false;
    QZRefPtr<QZClassFactory> keep(factory);  // a refused new factory is freed, a held one stays
    std::unique_lock<std::mutex> hold(m_lock);
    // A closed table takes no factories.
    if (m_closed || m_factories.Find(factory->GetClassId())) return false;
    return m_factories.Set(factory->GetClassId(), factory);
}

void QZClassTable::LetGo(QZRpcObject* object) {
    // The hook runs first and without any lock, then Close runs under the object's own lock.
    object->OnClosing();
    object->CloseUnderLock();
}

uint32_t QZClassTable::CreateObject(const QZUuid& classId, QZRpcArguments* args, QZRefPtr<QZRpcObject>* object) {
    object->Reset();
    // Read under the spin lock before m_lock is taken.
    QZRefPtr<QZRpcConnection> connection = GetConnection();
    QZRefPtr<QZClassFactory> factory;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_closed || !connection) return QZRPC_E_DISCONNECTED;
        factory = m_factories.Lookup(classId);
        if (!factory) return QZRPC_E_NO_CLASS;
        // Refused the way a failed creation is: the table cannot take another object.
        if (int64_t(m_objects.Count()) >= kQZMaxObjectsPerConnection) return QZRPC_E_EXCEPTION;
    }
    // The factory and the object's Open run without the lock.
    QZRefPtr<QZRemotableObject> created;
    uint32_t code;
    try {
        // A null instance counts as an unknown class. An exception from the factory or from Open
        // becomes QZRPC_E_EXCEPTION.
        created = factory->CreateInstance();
        code = created ? created->Open(connection.Get(), args) : QZRPC_E_NO_CLASS;
    } catch (...) {
        code = QZRPC_E_EXCEPTION;
    }
    if (code != 0) return code;

    QZRefPtr<QZRpcObject> replaced;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // The table may have closed while the object was made without the lock; the object is then
        // let go below.
        if (!m_closed) {
            // Created handles stay clear of the published ones and of 0.
            uint32_t handle = (m_counter + 1) & ~kQZPublishedHandleBit;
            if (handle == 0) handle = 1;
            if (m_objects.Set(handle, created.Get(), true, &replaced)) {
                // Storing the handle keeps the next one after it even after a wrap to 1.
                m_counter = handle;
                created->SetOwner(this, handle);
                *object = created.Get();
                code = 0;
            } else {
                code = QZRPC_E_EXCEPTION;
            }
        } else {
            code = QZRPC_E_DISCONNECTED;
        }
    }
    // An object that was already under the handle comes back in replaced and is let go outside the
    // lock, like a failed new one.
    if (replaced) LetGo(replaced.Get());
    if (code != 0) LetGo(created.Get());
    return code;
}

uint32_t QZClassTable::OpenPublished(QZObjectRegistry* registry, const QZUuid& id, QZRefPtr<QZRpcObject>* object) {
    object->Reset();
    QZRefPtr<QZPublishedObjectLink> link;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_closed) return QZRPC_E_DISCONNECTED;
        QZRefPtr<QZPublishedObject> published;
        if (!registry || registry->Find(id, &published) != 0) return QZRPC_E_NO_OBJECT;
        uint32_t handle = published->GetHandle();
        // Handle 0 means the object was unpublished after Find.
        if (handle == 0) return QZRPC_E_NO_OBJECT;
        *object = m_objects.Lookup(handle);
        if (*object) return 0;
        link = new QZPublishedObjectLink(registry, published.Get());
        // AddLink refuses once the object has been unpublished.
        if (!published->AddLink(link.Get())) return QZRPC_E_NO_OBJECT;
        link->SetOwner(this, handle);
        if (m_objects.Set(handle, link.Get())) {
            *object = link.Get();
            return 0;
        }
    }
    // Reached only when the table could not take the link. By then it is in the published object's
    // list, and LetGo detaches it from there.
    LetGo(link.Get());
    return QZRPC_E_EXCEPTION;
}

uint32_t QZClassTable::FindObject(uint32_t handle, QZRefPtr<QZRpcObject>* object) {
    std::unique_lock<std::mutex> hold(m_lock);
    object->Reset();
    if (m_closed) return QZRPC_E_DISCONNECTED;
    *object = m_objects.Lookup(handle);
    return *object ? 0 : QZRPC_E_NO_OBJECT;
}

void QZClassTable::ReleaseObject(uint32_t handle) {
    QZRefPtr<QZRpcObject> object;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // An unknown handle leaves object null, so nothing is closed.
        m_objects.Remove(handle, &object);
    }
    if (object) LetGo(object.Get());
}

uint32_t QZClassTable::CreateObject(const QZMessage* request, QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    // A create request holds the class id under key 3 and any arguments under key 4.
    QZRefPtr<QZRpcArguments> args = ArgumentsOf(request, 4);
    QZRefPtr<QZRpcObject> object;
    uint32_t code = CreateObject(request->GetId(3), args.Get(), &object);
    // The reply's result is the new handle as an unsigned 32-bit value.
    if (code == 0) *reply = HandleReply(request->GetCallId(), object->GetHandle());
    return code;
}

uint32_t QZClassTable::OpenPublished(QZObjectRegistry* registry, const QZMessage* request, QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    QZRefPtr<QZRpcObject> object;
    uint32_t code = OpenPublished(registry, request->GetId(3), &object);
    if (code == 0) *reply = HandleReply(request->GetCallId(), object->GetHandle());
    return code;
}

uint32_t QZClassTable::Invoke(const QZMessage* request, QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    QZRefPtr<QZRpcObject> object;
    // Key 3 is the handle, key 4 the method id and key 5 the arguments.
    uint32_t code = FindObject(request->GetUInt32(3), &object);
    if (code != 0) return code;
    QZRefPtr<QZRpcArguments> args = ArgumentsOf(request, 5);
    return object->CallMethod(request->GetCallId(), request->GetUInt32(4), args.Get(), reply);
}

uint32_t QZClassTable::Subscribe(const QZMessage* request, QZRefPtr<QZMessage>* reply) {
    reply->Reset();
    QZRefPtr<QZRpcObject> object;
    // A subscribe request holds the event id under key 3, the handle under key 4 and on or off
    // under key 5.
    uint32_t code = FindObject(request->GetUInt32(4), &object);
    if (code == 0) code = object->Subscribe(request->GetId(3), request->GetBool(5));
    // Success is a reply with no result.
    if (code == 0) *reply = QZMessage::CreateReply(request->GetCallId(), nullptr, kQZRpcDefaultCompression);
    return code;
}

QZRefPtr<QZRpcConnection> QZClassTable::GetConnection() { return QZCopyUnderLock(m_connectionLock, m_connection); }

bool QZClassTable::IsClosed() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_closed;
}

void QZClassTable::Close() {
    QZArray<QZRefPtr<QZRpcObject>> objects;
    QZArray<QZRefPtr<QZClassFactory>> factories;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // Setting the flag first makes a create or open that is running outside the lock refuse
        // when it comes back to the table.
        m_closed = true;
        m_objects.GetValues(objects);
        m_objects.Clear();
        m_factories.GetValues(factories);
        m_factories.Clear();
    }
    // Outside the lock, so that closing hooks may wait for threads that reach the table.
    for (int32_t i = 0; i < objects.Count(); ++i) LetGo(objects[i].Get());
    // Declared before the spin-lock holder, the connection reference is released only after the
    // spin lock is let go.
    QZRefPtr<QZRpcConnection> connection;
    QZSpinLockHolder hold(m_connectionLock);
    connection = std::move(m_connection);
}

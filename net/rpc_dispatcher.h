// Dispatchers take the requests (kinds 2 to 7) that a connection receives and answer them. The
// worker dispatcher answers on a thread of its own, one request at a time in arrival order, so
// that a slow method never holds up the receive loop; the direct dispatcher hands each request to
// an owner on the receive loop's thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/blocking_queue.h"
#include "foundation/refcount.h"
#include "net/message.h"
#include "net/packet_sender.h"
#include "net/rpc_calls.h"
#include "net/rpc_server.h"

// Requests waiting for the worker, in number or in bytes, past which the receive loop reads no
// more until the worker has caught up: a peer that sends faster than its requests are answered is
// then held back by TCP rather than by this process's memory.
constexpr int32_t kQZRpcMaxQueuedRequests = 256;
constexpr int64_t kQZRpcMaxQueuedRequestBytes = 64 * 1024 * 1024;

// What answering a request needs: where replies go and where the objects are.
class QZRpcDispatchContext : public QZMTRefClass {
public:
    QZRpcDispatchContext(QZPacketSender* sender, QZObjectRegistry* registry, QZProxyTable* proxies,
                         QZClassTable* classes)
        : m_sender(sender), m_registry(registry), m_proxies(proxies), m_classes(classes) {}

    // Runs the request's handler and queues the reply that the outcome calls for; with more
    // requests waiting, the reply is left to the sender's thread so that the next handler starts
    // at once.
    void HandleMessage(QZMessage* message, bool moreWaiting = false);

    QZPacketSender* GetSender() const { return m_sender.Get(); }
    QZObjectRegistry* GetRegistry() const { return m_registry.Get(); }
    QZProxyTable* GetProxyTable() const { return m_proxies.Get(); }
    QZClassTable* GetClassTable() const { return m_classes.Get(); }

private:
    QZRefPtr<QZPacketSender> m_sender;
    QZRefPtr<QZObjectRegistry> m_registry;
    QZRefPtr<QZProxyTable> m_proxies;
    QZRefPtr<QZClassTable> m_classes;
};

class QZRpcDispatcher : public QZMTRefClass {
public:
    // False when already attached or without a server.
    bool Attach(QZRpcServer* server, QZPacketSender* sender, QZProxyTable* proxies, QZClassTable* classes);
    bool Start() { return StartStep(); }
    // Waits until every request handed over so far is answered, at most the worker's stop
    // time-out; true when all were. A direct dispatcher answers as it is handed a request.
    virtual bool Finish() { return true; }
    bool Stop();
    // Hands a received request over; the receive loop ignores the answer.
    virtual bool Post(QZMessage* message) = 0;
    // True while the requests handed over and not yet answered are too many to take more.
    virtual bool IsBacklogged() { return false; }

protected:
    virtual bool AttachStep(QZRpcServer* server, QZPacketSender* sender, QZObjectRegistry* registry,
                            QZProxyTable* proxies, QZClassTable* classes) = 0;
    virtual bool StartStep() = 0;
    virtual bool StopStep() = 0;

    std::mutex m_lock;
    QZRefPtr<QZRpcDispatchContext> m_context;
};

class QZRpcWorkerThread;

class QZRpcWorkerDispatcher : public QZRpcDispatcher {
public:
    QZRpcWorkerDispatcher();
    ~QZRpcWorkerDispatcher() override;

    // Queued for the worker; false (dropped) when no worker runs.
    bool Post(QZMessage* message) override;
    // Past kQZRpcMaxQueuedRequests or kQZRpcMaxQueuedRequestBytes waiting for the worker.
    bool IsBacklogged() override;
    // Requests waiting for the worker, the one in its hands included.
    int32_t GetQueuedCount();
    bool Finish() override;

protected:
    bool AttachStep(QZRpcServer* server, QZPacketSender* sender, QZObjectRegistry* registry,
                    QZProxyTable* proxies, QZClassTable* classes) override;
    bool StartStep() override;
    bool StopStep() override;

private:
    QZRefPtr<QZRpcWorkerThread> m_worker;
};

class QZRpcDirectDispatcher;

// The object a direct dispatcher hands its requests to.
class QZRpcDirectOwner : public QZMTRefClass {
public:
    // Called on the receive loop's thread under the owner's lock; non-zero when handled.
    virtual int32_t HandleMessage(QZRpcDirectDispatcher* dispatcher, QZMessage* message) = 0;
    // The dispatcher is going away: forget what refers to it.
    virtual void RemoveDispatcher(QZRpcDirectDispatcher*) {}
    std::mutex& GetLock() { return m_ownerLock; }

private:
    std::mutex m_ownerLock;
};

class QZRpcDirectDispatcher : public QZRpcDispatcher {
public:
    explicit QZRpcDirectDispatcher(QZRpcDirectOwner* owner) : m_owner(owner) {}

    bool Post(QZMessage* message) override;
    QZRpcDispatchContext* GetContext() const { return m_context.Get(); }

protected:
    bool AttachStep(QZRpcServer* server, QZPacketSender* sender, QZObjectRegistry* registry,
                    QZProxyTable* proxies, QZClassTable* classes) override;
    bool StartStep() override { return true; }
    bool StopStep() override;

private:
    QZRefPtr<QZRpcDirectOwner> m_owner;
};

// The photo service: the object a linked phone creates on its session's RPC connection and calls
// for the version exchange, hello, the library's state and asset list, previews and data items.
// The first four are answered at once; previews and data go to the service's two worker pools
// (photo_worker_pool.h), which answer later with the same call id. While the server's
// configuration is being changed every call but the version exchange is answered
// kPhotoServiceChanging, and once the configuration generation moved since the service recorded
// it, kPhotoServiceStale: the phone then releases the service and creates a new one. The service
// reaches the server through its host (photo_service_host.h), which a session's connection
// carries in its context.
//
// Threads and locks: Invoke runs on the session's RPC worker thread, one call at a time; IsBusy
// is asked from the main thread under the host's lock (the server lock). Lock order: server lock,
// service lock, work-queue lock. The host's generation and change state are read before the
// service lock is taken, and registration happens outside it, so the service never waits for the
// server lock while it holds its own.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/refcount.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "library/photo_service_keys.h"
#include "net/remotable_object.h"
#include "net/rpc_server.h"
#include "server/photos/photo_service_codes.h"
#include "server/photos/photo_service_host.h"

class PhotoWorkerPool;
class QZRpcConnection;

// The class id phones create the service by; wire order of {8FFD292D-20BE-4779-B158-90576361D072}.
extern const QZUuid PhotoServiceClassId;

// The version this server reports in answer to method 1.
constexpr int32_t kPhotoServerVersion[4] = {1, 1, -1, -1};
// What the service assumes of a phone that has not told its version.
constexpr int32_t kPhotoUnknownClientVersion[4] = {0, 0, -1, -1};

// Phones of version 1.0 and older (and those that never said) get file names instead of full
// paths in the asset records. Compared element by element as signed numbers, first element
// first; -1 in the reference matches any value.
bool IsOldPhotoClient(const int32_t version[4]);

// What a linked session's connection gets: the host in its context (under the connection's
// spin lock) and the photo service's factory, unless a factory for that class is there already.
// False when the factory could not be made.
bool AttachPhotoService(QZRpcConnection* connection, PhotoServiceHost* host);

class PhotoService : public QZRemotableObject {
public:
    PhotoService();
    ~PhotoService() override;

    // Registers with the connection's host. 0.
    uint32_t Open(QZRpcConnection* connection, QZRpcArguments* args) override;
    // Stops and drops both pools (their queued requests go unanswered), then unregisters.
    void OnClosing() override;
    uint32_t Invoke(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZValue>* result,
                    int32_t* compression) override;

    // Whether a pool holds a queued or running request; false once the object is closed.
    bool IsBusy();

    // For tests: the version the phone sent and the generation recorded (-1 none).
    void GetClientVersion(int32_t out[4]);
    int32_t GetRecordedGeneration();

private:
    void RecordGeneration(int32_t generation);
    uint32_t AnswerVersion(QZRpcArguments* args, QZRefPtr<QZValue>* result);
    uint32_t AnswerLibrary(PhotoServiceHost* host, int32_t generation, QZRefPtr<QZValue>* result);
    // The generation is the host's as read before the service lock (-1 without a host).
    uint32_t QueuePreview(uint32_t callId, QZRpcArguments* args, int32_t generation);
    uint32_t QueueData(uint32_t callId, QZRpcArguments* args, int32_t generation);
    // The pool of the kind, made and started when missing; null when that failed.
    QZRefPtr<PhotoWorkerPool> GetOrStartPool(bool preview);
    uint32_t Cancel(bool preview, QZRpcArguments* args);

    std::mutex m_serviceLock;
    int32_t m_generation = -1;
    QZRefPtr<PhotoWorkerPool> m_previewPool;
    QZRefPtr<PhotoWorkerPool> m_dataPool;
    int32_t m_clientVersion[4] = {0, 0, -1, -1};
    QZRefPtr<PhotoServiceHost> m_host;  // the one registered with, until closing
};

class PhotoServiceFactory : public QZClassFactory {
public:
    PhotoServiceFactory() : QZClassFactory(PhotoServiceClassId) {}
    QZRefPtr<QZRemotableObject> CreateInstance() override;
};

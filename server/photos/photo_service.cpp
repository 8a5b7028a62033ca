/*
 * Serves the remote photo object a phone opens over an RPC connection, and AttachPhotoService puts
 * the host and this class's factory on that connection. Every call goes through Invoke. Version is
 * answered before any check; other calls are refused while the host is changing, and once the
 * host's generation has moved past the one this service recorded, they are answered as stale.
 * Hello opens the video port, library returns the merged asset records or the indexing progress,
 * and preview and data requests are queued on worker pools started on first use, which reply later
 * under the call id; cancels go to those pools. m_serviceLock guards the pools, host, client
 * version and generation, and every pool wait happens outside it, so IsBusy, asked under the
 * host's lock, never blocks; OnClosing stops both pools and unregisters from the host.
 */
#include "server/photos/photo_service.h"
#include "library/sources/photo_service_proxy.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/value_codec.h"
#include "library/assets/asset_record.h"
#include "library/photo_library.h"
#include "library/indexing/source_handler.h"
#include "net/rpc_connection.h"
#include "server/photos/photo_worker_pool.h"

namespace {

// How long hello waits for the video server to accept connections. It binds at once on its
// own thread, which a busy machine may run late; the bound only keeps a listener that never
// gets to bind from holding the phone for ever.
constexpr int32_t kVideoPortWaitMs = 30000;

// The newest version still counted as an old client; -1 matches any value.
constexpr int32_t kLastOldClient[4] = {1, 0, -1, -1};

// Argument i of the call; null when there are no arguments or no value array.
QZValue* Argument(QZRpcArguments* args, int32_t i) {
    QZValueArray* values = args ? args->GetValues() : nullptr;
    return values ? values->GetAt(i) : nullptr;
}

// A null value, as a failed QZValue::New* call returns, gives false instead of a null entry.
bool SetInt(QZDictionary* dict, uint32_t key, QZValue* value) { return value && dict->SetValue(key, value); }

}  // namespace

// Taken from the proxy's class id, so the served class and the proxy share one id.
const QZUuid PhotoServiceClassId = PhotoServiceProxyClassId();

bool IsOldPhotoClient(const int32_t version[4]) {
    for (int i = 0; i < 4; ++i) {
        if (kLastOldClient[i] == -1) continue;
        if (version[i] != kLastOldClient[i]) return version[i] < kLastOldClient[i];
    }
    return true;
}

// The host becomes the connection's context before the factory is allocated, so it is set even
// when that allocation fails and false is returned.
bool AttachPhotoService(QZRpcConnection* connection, PhotoServiceHost* host) {
    if (!connection) return false;
    connection->SetContext(host);
    QZRefPtr<PhotoServiceFactory> factory(new (std::nothrow) PhotoServiceFactory());
    if (!factory) return false;
    // A factory that was not taken (one for the class is there) is let go with the reference.
    connection->RegisterClassFactory(factory.Get());
    return true;
}

PhotoService::PhotoService() = default;

PhotoService::~PhotoService() = default;

// RegisterService runs before m_serviceLock is taken, because the host's lock comes before a
// service's lock.
uint32_t PhotoService::Open(QZRpcConnection* connection, QZRpcArguments*) {
    QZRefPtr<PhotoServiceHost> host = GetConnectionHost(connection);
    if (host) host->RegisterService(this);
    std::lock_guard<std::mutex> hold(m_serviceLock);
    m_host = host;
    return 0;
}

// Pools and host are moved out under the lock, so IsBusy, Cancel and later calls find none of
// them.
void PhotoService::OnClosing() {
    QZRefPtr<PhotoWorkerPool> preview, data;
    QZRefPtr<PhotoServiceHost> host;
    {
        std::lock_guard<std::mutex> hold(m_serviceLock);
        preview = std::move(m_previewPool);
        data = std::move(m_dataPool);
        host = std::move(m_host);
    }
    // The workers are joined without the service lock: IsBusy, asked under the server lock, must
    // not wait for them.
    if (preview) preview->Stop();
    if (data) data->Stop();
    if (host) host->UnregisterService(this);
}

// A service without a handle counts as idle, and its lock is not taken.
bool PhotoService::IsBusy() {
    if (GetHandle() == 0) return false;
    std::lock_guard<std::mutex> hold(m_serviceLock);
    return (m_previewPool && m_previewPool->GetBusyCount() > 0) || (m_dataPool && m_dataPool->GetBusyCount() > 0);
}

void PhotoService::GetClientVersion(int32_t out[4]) {
    std::lock_guard<std::mutex> hold(m_serviceLock);
    std::memcpy(out, m_clientVersion, sizeof(m_clientVersion));
}

int32_t PhotoService::GetRecordedGeneration() {
    std::lock_guard<std::mutex> hold(m_serviceLock);
    return m_generation;
}

void PhotoService::RecordGeneration(int32_t generation) {
    // Only the first generation is kept; callers hold m_serviceLock. If a service recorded 2 and a
    // change moves the host to 3, every later call except version gets kPhotoServiceStale.
    if (m_generation == -1) m_generation = generation;
}

uint32_t PhotoService::Invoke(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZValue>* result,
                              int32_t*) {
    result->Reset();
    // Version is answered before the changing and stale checks, so a client can always learn the
    // server's version.
    if (methodId == kPhotoMethodVersion) return AnswerVersion(args, result);

    QZRefPtr<PhotoServiceHost> host = GetConnectionHost(GetConnection().Get());
    int32_t generation = -1;
    if (host) {
        if (host->IsChanging()) return kPhotoServiceChanging;
        generation = host->GetGeneration();
        std::lock_guard<std::mutex> hold(m_serviceLock);
        // -1 means this service has recorded nothing yet, so it cannot be stale.
        if (m_generation != -1 && m_generation != generation) return kPhotoServiceStale;
    }

    switch (methodId) {
    case kPhotoMethodHello: {
        QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
        if (!dict) return kPhotoServiceBadArguments;
        uint16_t port = 0;
        if (host) {
            {
                // RecordGeneration expects m_serviceLock to be held; the lock is released before
                // OpenVideoPort, which may wait up to kVideoPortWaitMs.
                std::lock_guard<std::mutex> hold(m_serviceLock);
                RecordGeneration(generation);
            }
            // The phone learns the port even when the video server could not start: it tries and
            // fails there, as it would on a server that stopped meanwhile. A port that is named
            // is one that accepts: the phone may ask for a range at once.
            port = host->OpenVideoPort(kVideoPortWaitMs);
        }
        // Without a host the port stays 0.
        if (!SetInt(dict.Get(), HelloReplyKey::kVideoPort, QZValue::NewUInt32(port))) return kPhotoServiceBadArguments;
        *result = dict;
        return 0;
    }
    case kPhotoMethodLibrary:
        return AnswerLibrary(host.Get(), generation, result);
    // The queue calls answer QZRPC_S_REPLY_LATER; a worker sends the reply under callId.
    case kPhotoMethodPreview:
        return QueuePreview(callId, args, generation);
    case kPhotoMethodCancelPreview:
        return Cancel(true, args);
    case kPhotoMethodData:
        return QueueData(callId, args, generation);
    case kPhotoMethodCancelData:
        return Cancel(false, args);
    default:
        return QZRPC_E_UNKNOWN_METHOD;
    }
}

uint32_t PhotoService::AnswerVersion(QZRpcArguments* args, QZRefPtr<QZValue>* result) {
    // Missing arguments are refused, but any first argument that is not a 16-byte normalized quad
    // is kept as kPhotoUnknownClientVersion. Each call overwrites the stored version.
    if (!args || args->IsEmpty()) return kPhotoServiceBadArguments;
    QZValue* v = Argument(args, 0);
    {
        std::lock_guard<std::mutex> hold(m_serviceLock);
        if (v && v->GetType() == QZType::kNormalizedQuad && v->GetPayloadSize() == 16)
            std::memcpy(m_clientVersion, v->GetPayload(), 16);
        else
            std::memcpy(m_clientVersion, kPhotoUnknownClientVersion, 16);
    }
    QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
    if (!dict || !SetInt(dict.Get(), VersionReplyKey::kServerVersion,
                         QZValue::NewQuad(kPhotoServerVersion[0], kPhotoServerVersion[1], kPhotoServerVersion[2],
                                          kPhotoServerVersion[3])))
        return kPhotoServiceBadArguments;
    *result = dict;
    return 0;
}

uint32_t PhotoService::AnswerLibrary(PhotoServiceHost* host, int32_t generation, QZRefPtr<QZValue>* result) {
    QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
    if (!dict || !SetInt(dict.Get(), LibraryReplyKey::kFormat, QZValue::NewInt32(1))) return kPhotoServiceBadArguments;
    QZRefPtr<PhotoLibrary> library = host ? host->GetLibrary() : nullptr;
    // The service lock is taken before the index lock, and both are held while the records are
    // written, so m_clientVersion and the merged list stay fixed together.
    std::lock_guard<std::mutex> hold(m_serviceLock);
    PhotoLibraryIndexLock indexLock(library.Get());
    // Without a merged list the reply reports indexing progress instead of records.
    const QZArray<Asset*>* merged = library ? library->GetMergedAssets() : nullptr;
    if (merged) {
        RecordGeneration(generation);
        // Clients at or below kLastOldClient get name-only records.
        bool nameOnly = IsOldPhotoClient(m_clientVersion);
        // Room for the whole list at once, and the bytes handed to the blob as they are: a list
        // of 100,000 photos is megabytes, which regrowing and copying would make again and again.
        int64_t most = 4;
        for (int32_t i = 0; i < merged->Count(); ++i)
            most += kAssetRecordMostBytesBesidesName + (*merged)[i]->GetPath().GetLength();
        QZValueWriter writer(int32_t(std::min<int64_t>(most, kQZMaxByteBufferSize)));
        writer.WriteUInt32(uint32_t(merged->Count()));
        for (int32_t i = 0; i < merged->Count(); ++i) (*merged)[i]->WriteRecord(&writer, nameOnly, true);
        QZRefPtr<QZBlob> blob(new (std::nothrow) QZBlob());
        if (writer.GetError() != 0 || !blob || !writer.DetachTo(&blob->GetBytes()) || !dict->SetValue(LibraryReplyKey::kRecords, blob.Get()))
            return kPhotoServiceBadArguments;
    } else {
        SourceHandler* busy = nullptr;
        // Without a library the progress is kIndexingUnknown.
        int32_t progress = library ? library->GetIndexingProgress(&busy) : kIndexingUnknown;
        if (!SetInt(dict.Get(), LibraryReplyKey::kIndexing, QZValue::NewUInt32(1)) ||
            !SetInt(dict.Get(), LibraryReplyKey::kProgress, QZValue::NewInt32(progress)))
            return kPhotoServiceBadArguments;
        if (busy && busy->GetProgress()) {
            int32_t value, index, total;
            busy->GetProgress()->Get(&value, &index, &total);
            // The remaining count is sent only for a positive total that index has not passed; a
            // total of 500 at index 120 gives 380.
            if (total > 0 && total - index >= 0 && !SetInt(dict.Get(), LibraryReplyKey::kRemaining, QZValue::NewInt32(total - index)))
                return kPhotoServiceBadArguments;
        }
    }
    *result = dict;
    return 0;
}

// The caller holds m_serviceLock. One pool is made per kind and kept. A pool whose workers fail to
// start is stopped and not kept, so the next request tries again.
QZRefPtr<PhotoWorkerPool> PhotoService::GetOrStartPool(bool preview) {
    QZRefPtr<PhotoWorkerPool>& slot = preview ? m_previewPool : m_dataPool;
    if (slot) return slot;
    QZRefPtr<PhotoWorkerPool> pool(new (std::nothrow) PhotoWorkerPool());
    QZRefPtr<QZRpcConnection> connection = GetConnection();
    if (!pool || !connection || !pool->SetConnection(connection.Get())) return nullptr;
    if (!(preview ? pool->StartPreviewWorkers() : pool->StartDataWorkers())) {
        pool->Stop();
        return nullptr;
    }
    slot = pool;
    return pool;
}

uint32_t PhotoService::QueuePreview(uint32_t callId, QZRpcArguments* args, int32_t generation) {
    // An id that is not a 16-byte blob becomes a default QZUuid.
    const QZBlob* idBlob = QZValue::AsBlobOfSize(Argument(args, 0), 16);
    QZUuid assetId = idBlob ? QZUuid::FromBytes(idBlob->GetData()) : QZUuid();
    const QZValue* mode = Argument(args, 1);
    // Only a bool argument that is true asks for a thumbnail.
    bool thumbnail = mode && mode->GetType() == QZType::kBool && QZValue::GetBool(mode);
    int32_t width, height;
    QZValue::GetPair(Argument(args, 2), &width, &height);

    QZRefPtr<PhotoWorkerPool> pool;
    {
        std::lock_guard<std::mutex> hold(m_serviceLock);
        RecordGeneration(generation);
        pool = GetOrStartPool(true);
    }
    // A pool that cannot be had is reported as bad arguments.
    if (!pool) return kPhotoServiceBadArguments;
    // Outside the service lock: a full queue makes this call wait, and IsBusy must still answer.
    return pool->QueuePreview(callId, assetId, thumbnail, width, height) ? QZRPC_S_REPLY_LATER
                                                                         : kPhotoServiceBadArguments;
}

uint32_t PhotoService::QueueData(uint32_t callId, QZRpcArguments* args, int32_t generation) {
    QZRefPtr<PhotoWorkerPool> pool;
    {
        std::lock_guard<std::mutex> hold(m_serviceLock);
        RecordGeneration(generation);
        pool = GetOrStartPool(false);
    }
    if (!pool) return kPhotoServiceBadArguments;
    // The argument values go through whole; RunDataRequest reads the items from the first one.
    return pool->QueueData(callId, args ? args->GetValues() : nullptr) ? QZRPC_S_REPLY_LATER
                                                                        : kPhotoServiceBadArguments;
}

uint32_t PhotoService::Cancel(bool preview, QZRpcArguments* args) {
    // The reference is copied under the lock and Cancel runs outside it. The call answers 0 even
    // when no pool of that kind was ever started.
    uint32_t callId = QZValue::GetUInt32(Argument(args, 0));
    QZRefPtr<PhotoWorkerPool> pool;
    {
        std::lock_guard<std::mutex> hold(m_serviceLock);
        pool = preview ? m_previewPool : m_dataPool;
    }
    if (pool) pool->Cancel(callId);
    return 0;
}

// Allocated without throwing: null when memory ran out.
QZRefPtr<QZRemotableObject> PhotoServiceFactory::CreateInstance() {
    return QZRefPtr<QZRemotableObject>(new (std::nothrow) PhotoService());
}

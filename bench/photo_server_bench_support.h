// What the photo service benchmarks share: a photo server as the program runs one, over one
// folder, and the phone's proxy class for the photo service.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <utility>
#include <vector>

#include "bench/bench_layout.h"
#include "foundation/task_queue.h"
#include "imaging/picture.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/app_environment.h"
#include "library/assets/asset.h"
#include "library/photo_library.h"
#include "library/photo_service_keys.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"
#include "net/rpc_calls.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"
#include "server/photo_server.h"
#include "server/photos/photo_service.h"

// Photo i of the folder that MakeBenchPhotos writes under dir.
inline std::string BenchPhotoPath(const std::string& dir, int i) {
    return dir + "/photos/photo" + std::to_string(i) + ".jpg";
}

// count JPEGs of width x height in dir/photos, with photo-like detail of their own (equal files
// would be one photo; shadeStep sets the brightness step between two), dated an hour apart.
inline bool MakeBenchPhotos(const std::string& dir, int count, int32_t width, int32_t height, int shadeStep) {
    if (::mkdir((dir + "/photos").c_str(), 0755) != 0) return false;
    for (int i = 0; i < count; ++i) {
        QZRefPtr<QZPicture> photo = QZCreatePicture(kQZFormatRGB, width, height);
        if (!photo) return false;
        uint32_t seed = 12345u + uint32_t(i);
        for (int32_t y = 0; y < height; ++y) {
            uint8_t* row = photo->GetRow(y);
            for (int32_t x = 0; x < width * 3; ++x) {
                seed = seed * 1664525u + 1013904223u;
                row[x] = uint8_t((x / 3 * 200 / width) + (y * 50 / height) + (seed >> 28) + i * shadeStep);
            }
        }
        std::string jpeg = jpegtest::EncodeToString(photo.Get(), 90);
        std::string path = BenchPhotoPath(dir, i);
        FILE* f = std::fopen(path.c_str(), "wb");
        bool written = f && !jpeg.empty() && std::fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
        if (f) std::fclose(f);
        if (!written) return false;
        struct timeval times[2] = {{1600000000 + i * 3600, 0}, {1600000000 + i * 3600, 0}};
        ::utimes(path.c_str(), times);
    }
    return true;
}

// A server on the environment's data folder (its layout made first), with loopback ports of the
// system's choosing and nothing announced, and a File source of that id over the folder, added
// as the user interface adds one. Null when the server cannot start.
inline QZRefPtr<PhotoServer> StartPhotoServerOn(AppEnvironment* env, const QZString& folder, const QZUuid& sourceId) {
    PhotoServerSettings settings;
    settings.linkPort = 0;
    settings.videoPort = 0;
    settings.announce = false;
    QZRefPtr<PhotoServer> server = BuildBenchLayout(env) ? PhotoServer::Create(env, settings) : nullptr;
    if (!server) return nullptr;
    QZRefPtr<SourceList> sources = server->GetSourceList();
    server->BeginChange(true);
    sources->Add(new FileSource(sources.Get(), sourceId, folder));
    server->GetLibrary()->RebuildHandlers();
    server->EndChange(true);
    return server;
}

// The phone's side of the photo service: calls go out through the proxy's PostCall.
class PhotoServiceTestProxy : public QZRemoteObject {};
class PhotoServiceTestProxyFactory : public QZProxyFactory {
public:
    PhotoServiceTestProxyFactory() : QZProxyFactory(PhotoServiceClassId) {}
    QZRefPtr<QZRemoteObject> CreateInstance() override { return QZMakeRef<PhotoServiceTestProxy>(); }
};

// A photo server over dir/photos (its data in dir/data) and a phone linked to its photo service
// on a loopback RPC connection, as a linked session sets it up, for a whole benchmark run. Ready
// (Ready()) once every one of the folder's photos is indexed, within waitRounds looks waitStepUs
// apart, and the service answers the phone.
class LinkedPhotoService {
public:
    LinkedPhotoService(const std::string& dir, int photos, int waitRounds, useconds_t waitStepUs)
        : m_serverEnd(std::exchange(m_pair.peer, kQZNoSocket)), m_phone(std::exchange(m_pair.local, kQZNoSocket)) {
        m_env = new AppEnvironment();
        m_env->SetDataFolder(QZFromUtf8ByUnit(dir + "/data"));
        m_server = StartPhotoServerOn(m_env.Get(), QZFromUtf8ByUnit(dir + "/photos"), QZUuid::NewRandomVersion4());
        if (!m_server) return;
        for (int round = 0; round < waitRounds && int(m_assets.size()) < photos; ++round) {
            QZTaskQueue::RunPending();
            QZRefPtr<PhotoLibrary> library = m_server->GetLibrary();
            PhotoLibraryIndexLock hold(library.Get());
            const QZArray<Asset*>* merged = library->GetMergedAssets();
            if (merged && merged->Count() == photos)
                for (int32_t i = 0; i < merged->Count(); ++i) m_assets.emplace_back((*merged)[i]);
            else
                usleep(waitStepUs);
        }
        m_ready = int(m_assets.size()) == photos && m_serverEnd.Open() &&
                  AttachPhotoService(m_serverEnd.GetConnection(), m_server) && m_serverEnd.Start() && m_phone.Open() &&
                  m_phone.GetConnection()->RegisterProxyFactory(new PhotoServiceTestProxyFactory()) &&
                  m_phone.Start() &&
                  m_phone.GetConnection()->CallSync(PhotoServiceClassId, nullptr, &m_service, nullptr) == 0;
    }
    ~LinkedPhotoService() {
        m_service.Reset();
        m_phone.Close();
        m_serverEnd.Close();
        m_assets.clear();
        if (m_server) m_server->Shutdown();
        QZTaskQueue::RunPending();
    }

    bool Ready() const { return m_ready; }

    // Asks the service (method 11) for photo i's preview, or its thumbnail, at that size; null
    // when the call could not be posted.
    QZRefPtr<QZPendingCall> PostPreview(size_t i, bool thumbnail, int32_t width, int32_t height) {
        QZRefPtr<QZRpcArguments> args(new QZRpcArguments());
        auto* id = new QZBlob();
        id->SetBytes(m_assets[i]->GetId().Bytes(), 16);
        args->Add(id);
        args->Add(QZValue::NewBool(thumbnail));
        args->Add(QZValue::NewPair(width, height));
        QZRefPtr<QZPendingCall> call;
        m_service->PostCall(kPhotoMethodPreview, args.Get(), 0, &call);
        return call;
    }

    // Whether a preview reply holds a picture.
    static bool IsPicture(QZValue* reply) {
        if (!reply || reply->GetType() != QZType::kDictionary) return false;
        const QZValue* blob = static_cast<QZDictionary*>(reply)->Lookup(0);
        if (!blob) return false;
        if (blob->GetType() == QZType::kBlobRef) return static_cast<const QZBlobRef*>(blob)->GetSize() > 0;
        return blob->GetType() == QZType::kBlob && static_cast<const QZBlob*>(blob)->GetSize() > 0;
    }

protected:
    std::vector<QZRefPtr<Asset>> m_assets;

private:
    LoopbackPair m_pair;
    RpcEndpoint m_serverEnd;
    RpcEndpoint m_phone;
    QZRefPtr<AppEnvironment> m_env;
    QZRefPtr<PhotoServer> m_server;
    QZRefPtr<QZRemoteObject> m_service;
    bool m_ready = false;
};

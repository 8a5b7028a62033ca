// Another server's photo service played in the test: a remotable object on one end of a loopback
// RPC connection, answering hello, the asset list, previews and data from a script the test
// writes, and counting every call; the other end holds the PhotoServiceProxy that the Network
// code under test talks through. Header-only, so that the server's tests can use it too.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "foundation/value_codec.h"
#include "library/assets/asset_list.h"
#include "library/assets/network_assets.h"
#include "library/sources/photo_service_proxy.h"
#include "net/remotable_object.h"
#include "net/rpc_message.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"

// A Network asset whose key the test sets (the other server's records carry one).
class KeyedNetworkAsset : public NetworkAsset {
public:
    explicit KeyedNetworkAsset(AssetList* list) : NetworkAsset(list) {}
    using Asset::m_key;
};

// A list blob as the other server writes it: the count, then the records of assets first to
// first + n - 1, each with a key and an id of its own.
inline std::string RemoteListBlob(uint32_t n, uint32_t first = 0) {
    QZRefPtr<AssetList> scratch(new AssetList(nullptr));
    QZValueWriter writer;
    writer.WriteUInt32(n);
    for (uint32_t i = first; i < first + n; ++i) {
        QZRefPtr<KeyedNetworkAsset> asset(new KeyedNetworkAsset(scratch.Get()));
        uint8_t key[16] = {1, uint8_t(i), uint8_t(i >> 8), 0x4E};
        asset->m_key = QZUuid::FromBytes(key);
        asset->SetId(AssetId::FromWords(1600000000 + i, 0, 0, 0));
        asset->SetOrientation(1);
        asset->WriteRecord(&writer, false);
        asset->Detach();
    }
    return std::string(reinterpret_cast<const char*>(writer.GetData()), size_t(writer.GetSize()));
}

// What the service answers and what it was asked; shared by every object the factory makes.
struct FakePhotoScript : QZMTRefClass {
    // List: this many "still indexing" answers first, then the list blob (a uint32 count and the
    // records), or the error code when it is not 0.
    std::atomic<int32_t> indexingAnswers{0};
    std::atomic<uint32_t> listError{0};
    std::atomic<uint32_t> videoPort{8123};
    // Preview: the bytes (none: an answer without a blob) with their format, orientation and size.
    std::atomic<uint8_t> previewOrientation{1};
    std::atomic<int32_t> previewWidth{160};
    std::atomic<int32_t> previewHeight{120};
    // Data: the remote item's error, or 0 for a whole answer.
    std::atomic<uint32_t> dataError{0};

    std::atomic<int32_t> hellos{0};
    std::atomic<int32_t> lists{0};
    std::atomic<int32_t> previews{0};
    std::atomic<int32_t> data{0};
    // The box and mode of the last preview asked for.
    std::atomic<int32_t> lastBoxWidth{0};
    std::atomic<int32_t> lastBoxHeight{0};
    std::atomic<bool> lastThumbnailMode{false};

    void SetList(const void* bytes, int32_t n) { Put(&listBlob, bytes, n); }
    void SetPreview(const void* bytes, int32_t n) { Put(&preview, bytes, n); }
    std::string ListBlob() { return Take(listBlob); }
    std::string Preview() { return Take(preview); }

private:
    void Put(std::string* to, const void* bytes, int32_t n) {
        boost::lock_guard<boost::mutex> hold(lock);
        to->assign(static_cast<const char*>(bytes), size_t(n));
    }
    std::string Take(const std::string& from) {
        boost::lock_guard<boost::mutex> hold(lock);
        return from;
    }

    boost::mutex lock;
    std::string listBlob;
    std::string preview;
};

class FakePhotoService : public QZRemotableObject {
public:
    explicit FakePhotoService(FakePhotoScript* script) : m_script(script) {}

    uint32_t Invoke(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZValue>* result,
                    int32_t* compression) override {
        QZValueArray* values = args ? args->GetValues() : nullptr;
        QZRefPtr<QZDictionary> dict(new QZDictionary());
        switch (methodId) {
        case 2:
            ++m_script->hellos;
            dict->SetValue(1, QZValue::NewUInt32(m_script->videoPort.load()));
            break;
        case 10: {
            ++m_script->lists;
            if (uint32_t error = m_script->listError.load()) return error;
            dict->SetValue(1, QZValue::NewInt32(1));
            if (m_script->indexingAnswers.fetch_sub(1) > 0) {
                dict->SetValue(3, QZValue::NewUInt32(1));
                dict->SetValue(4, QZValue::NewInt32(5000));
            } else {
                dict->SetValue(2, NewBlob(m_script->ListBlob()));
            }
            break;
        }
        case 11: {
            ++m_script->previews;
            const QZValue* box = values ? values->GetAt(2) : nullptr;
            if (box && box->GetType() == QZType::kInt32PairA) {
                int32_t side[2];
                std::memcpy(side, box->GetPayload(), 8);
                m_script->lastBoxWidth = side[0];
                m_script->lastBoxHeight = side[1];
            }
            const QZValue* mode = values ? values->GetAt(1) : nullptr;
            m_script->lastThumbnailMode = mode && mode->GetType() == QZType::kBool && mode->GetPayload()[0] != 0;
            std::string bytes = m_script->Preview();
            if (!bytes.empty()) dict->SetValue(0, NewBlob(bytes));
            dict->SetValue(1, QZValue::NewUInt8(1));
            dict->SetValue(2, QZValue::NewUInt8(m_script->previewOrientation.load()));
            dict->SetValue(3, QZValue::NewPair(m_script->previewWidth.load(), m_script->previewHeight.load()));
            break;
        }
        case 20: {
            ++m_script->data;
            QZRefPtr<QZValueArray> items(new QZValueArray());
            if (uint32_t error = m_script->dataError.load()) {
                items->Add(QZValue::NewUInt32(error));
            } else {
                dict->SetValue(0, NewBlob(m_script->Preview()));
                dict->SetValue(1, QZValue::NewPair(m_script->previewWidth.load(), m_script->previewHeight.load()));
                items->Add(dict.Get());
            }
            *result = items.Get();
            return 0;
        }
        default:
            return QZRemotableObject::Invoke(callId, methodId, args, result, compression);
        }
        *result = dict.Get();
        return 0;
    }

private:
    static QZValue* NewBlob(const std::string& bytes) {
        auto* blob = new QZBlob();
        blob->SetBytes(bytes.data(), int32_t(bytes.size()));
        return blob;
    }

    QZRefPtr<FakePhotoScript> m_script;
};

class FakePhotoServiceFactory : public QZClassFactory {
public:
    explicit FakePhotoServiceFactory(FakePhotoScript* script)
        : QZClassFactory(PhotoServiceProxyClassId()), m_script(script) {}
    QZRefPtr<QZRemotableObject> CreateInstance() override { return QZMakeRef<FakePhotoService>(m_script.Get()); }

private:
    QZRefPtr<FakePhotoScript> m_script;
};

// The other server's end (serving the fake service) and this PC's end of one loopback
// connection; Connect makes the remote service and answers its proxy.
class FakePeer {
public:
    FakePeer() : script(new FakePhotoScript()) {}
    ~FakePeer() { Close(); }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    // The proxy of a new remote service after hello, over a new connection (an old one is
    // closed first); null when any step failed.
    QZRefPtr<PhotoServiceProxy> Connect() {
        Close();
        LoopbackPair pair;
        if (!pair.IsOpen()) return nullptr;
        m_server.reset(new RpcEndpoint(std::exchange(pair.peer, kQZNoSocket)));
        m_client.reset(new RpcEndpoint(std::exchange(pair.local, kQZNoSocket)));
        if (!m_server->Open() || !m_server->GetConnection()->RegisterClassFactory(new FakePhotoServiceFactory(script.Get())) ||
            !m_server->Start())
            return nullptr;
        if (!m_client->Open() || !m_client->GetConnection()->RegisterProxyFactory(new PhotoServiceProxyFactory()) ||
            !m_client->Start())
            return nullptr;
        QZRefPtr<QZRemoteObject> created;
        if (m_client->GetConnection()->CallSync(PhotoServiceProxyClassId(), nullptr, &created, nullptr) != 0) return nullptr;
        QZRefPtr<PhotoServiceProxy> proxy(dynamic_cast<PhotoServiceProxy*>(created.Get()));
        if (!proxy || proxy->Hello(nullptr) != 0) return nullptr;
        return proxy;
    }
    // The other server goes away: both ends close, every waiting call ends.
    void Close() {
        m_client.reset();
        m_server.reset();
    }

    QZRefPtr<FakePhotoScript> script;

private:
    std::unique_ptr<RpcEndpoint> m_server;
    std::unique_ptr<RpcEndpoint> m_client;
};

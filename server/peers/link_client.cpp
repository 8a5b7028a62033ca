/*
 * Sets up the client side of linking this PC to other servers: its own id, the known-server list
 * read from the configuration file, and an RPC server with a callback object published in it. Init
 * loads the file or, failing that, starts with a fresh id and an empty list. SaveKnownServers
 * writes the list back. Close tears down the RPC server and disconnects every known server. Fields
 * that other threads read are swapped and read under m_lock.
 */
#include "server/peers/link_client.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "foundation/files.h"
#include "foundation/machine_id.h"
#include "foundation/shell.h"
#include "foundation/value_block.h"
#include "server/link/handshake_message.h"

namespace {

enum : uint32_t {
    kFileFormat = 1,
    kFileOwnId = 2,
    kFileServers = 3,
};
constexpr int32_t kFileFormatVersion = 1;
// Raw deflate at level 9, kept only when smaller.
constexpr int32_t kFileCompression = 19;

// Published to servers; has no method of its own, so every call is answered "not implemented".
class QZLinkClientCallback : public QZPublishedObject {
public:
    explicit QZLinkClientCallback(QZLinkClient* client) : m_client(client) {}
    // Drops the reference to the client when the RPC server closes; it is moved out under the lock
    // so the client is released after it.
    void OnClosing() override {
        QZRefPtr<QZLinkClient> client;
        std::lock_guard<std::mutex> hold(m_lock);
        client = std::move(m_client);
    }

private:
    std::mutex m_lock;
    QZRefPtr<QZLinkClient> m_client;
};

constexpr uint8_t kCallbackIdBytes[16] = {0x04, 0x42, 0xD3, 0x1F, 0x92, 0x3B, 0x0B, 0x4C,
                                          0x93, 0x0B, 0x8E, 0x47, 0x2A, 0xA1, 0x48, 0x91};

}  // namespace

QZUuid LinkClientCallbackId() { return QZUuid::FromBytes(kCallbackIdBytes); }

QZLinkClient::QZLinkClient() = default;

QZLinkClient::~QZLinkClient() { Close(); }

bool QZLinkClient::Init(const QZString& configPath, ServiceDescription* service) {
    m_configPath = configPath;
    m_service = service;
    m_computerName = QZGetComputerName();
    m_platformCode = uint32_t(GetPlatformCode());

    if (!LoadKnownServers()) {
        // A file that exists but could not be loaded is remembered, so the next save first sets it
        // aside rather than overwriting it.
        m_keepAside = QZFileExists(configPath);
        m_ownId = QZGetMachineId();
        if (m_ownId.IsNull()) {
            QZUuid::CreateRandom(&m_ownId);
            // The random id is marked as a version-4 UUID with the standard variant bits.
            uint8_t* bytes = m_ownId.Bytes();
            bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
            bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
        }
        m_servers = new QZKnownServerList();
    }

    QZRefPtr<QZRpcServer> server = new QZRpcServer();
    // A failure here returns false with the known-server list already loaded.
    if (!server->Open()) {
        server->Close();
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_rpcServer = server;
    }
    QZRefPtr<QZObjectRegistry> registry = server->GetRegistry();
    QZRefPtr<QZLinkClientCallback> callback = new QZLinkClientCallback(this);
    if (registry) registry->RegisterIfAbsent(LinkClientCallbackId(), callback.Get());
    return true;
}

void QZLinkClient::Close() {
    QZRefPtr<QZRpcServer> server;
    QZRefPtr<QZKnownServerList> servers;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        server = std::move(m_rpcServer);
        servers = std::move(m_servers);
        m_service.Reset();
    }
    // Outside the lock: closing runs the callback's hook and every connection's close.
    if (server) server->Close();
    if (servers) servers->Clear();
}

bool QZLinkClient::LoadKnownServers() {
    if (m_configPath.IsEmpty() || !QZFileExists(m_configPath)) return false;
    QZByteBuffer content;
    if (!QZReadFile(m_configPath, &content)) return false;
    QZRefPtr<QZDictionary> dict = QZDecodeValueBlob(content);
    // The raw file bytes are wiped once decoded, since they hold every server's keys.
    WipeBytes(content.GetData(), size_t(content.GetSize()));
    if (!dict || dict->Count() == 0) return false;
    QZValue* format = dict->Lookup(kFileFormat);
    QZValue* ownId = dict->Lookup(kFileOwnId);
    if (!format || format->GetType() != QZType::kInt32 || QZValue::GetInt32(format) != kFileFormatVersion ||
        !ownId || ownId->GetType() != QZType::kUuid)
        return false;
    QZRefPtr<QZKnownServerList> servers;
    QZValue* list = dict->Lookup(kFileServers);
    // A missing, mistyped or unreadable server list gives an empty list rather than a failure, as
    // long as the format and own id are right.
    if (list && list->GetType() == QZType::kDictionary)
        servers = QZKnownServerList::FromDictionary(static_cast<QZDictionary*>(list));
    if (!servers) servers = new QZKnownServerList();
    // The decoded dictionary's blobs are wiped once the list has been built from it.
    WipeBlobs(dict.Get());
    std::lock_guard<std::mutex> hold(m_lock);
    m_ownId = QZValue::GetUuid(ownId);
    m_servers = servers;
    return true;
}

bool QZLinkClient::SaveKnownServers() {
    // The whole save, file write included, runs under the client's lock, so two saves never
    // interleave.
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_servers || m_configPath.IsEmpty()) return false;
    QZRefPtr<QZDictionary> list = m_servers->ToDictionary();
    QZRefPtr<QZDictionary> dict = new QZDictionary();
    if (!list || !dict->SetValue(kFileFormat, QZValue::NewInt32(kFileFormatVersion)) ||
        !dict->SetValue(kFileOwnId, QZValue::NewUuid(m_ownId)) || !dict->SetValue(kFileServers, list.Get()))
        return false;
    QZByteBuffer content;
    bool encoded = QZEncodeValueBlob(&content, dict.Get(), kFileCompression);
    WipeBlobs(dict.Get());
    if (!encoded) return false;
    // If the old file cannot be set aside as .bad, m_keepAside stays true and nothing is written,
    // so the unreadable file is not overwritten.
    if (m_keepAside && QZSetAsideFile(m_configPath, u".bad")) m_keepAside = false;
    // The file holds the keys of every linked server: the safe write keeps it this user's only.
    bool written = !m_keepAside && QZSafeWriteBuffer(m_configPath, content);
    // The encoded bytes are wiped whether or not the write succeeded.
    WipeBytes(content.GetData(), size_t(content.GetSize()));
    return written;
}

QZRefPtr<ServiceDescription> QZLinkClient::GetService() {
    // This is null after Close, and the connect worker takes a missing service as a stop.
    std::lock_guard<std::mutex> hold(m_lock);
    return m_service;
}

QZRefPtr<QZKnownServerList> QZLinkClient::GetKnownServers() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_servers;
}

QZRefPtr<QZRpcServer> QZLinkClient::GetRpcServer() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_rpcServer;
}

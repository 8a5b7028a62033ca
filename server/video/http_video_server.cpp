#include "server/video/http_video_server.h"

#include <cstring>

#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/paths.h"
#include "library/assets/asset.h"
#include "library/photo_library.h"
#include "server/link/paired_client.h"
#include "server/link/paired_client_registry.h"
#include "server/link/phone_session.h"
#include "server/video/asset_id_text.h"

namespace {

constexpr int32_t kPrefixLength = int32_t(sizeof(kVideoPathPrefix) - 1);

// Whether some phone has a linked session open from the peer's host.
bool HasLinkedSessionFrom(VideoServerOwner* owner, const QZSocketAddress& peer) {
    if (!owner) return false;
    QZRefPtr<PairedClientRegistry> registry = owner->GetPairedClients();
    if (!registry) return false;
    PairedClientArray clients;
    registry->GetClients(&clients);
    for (int32_t i = 0; i < clients.Count(); ++i) {
        QZRefPtr<PhoneSession> session = clients[i]->GetSession();
        if (!session || session->GetState() != kSessionLinked) continue;
        if (QZSocketAddressSameHost(session->GetPeerAddress(), peer)) return true;
    }
    return false;
}

// An answer without a body.
bool AnswerEmpty(QZHttpResponse* response, int32_t status) {
    response->status = status;
    response->SetContentLength(0);
    return response->Send(nullptr, 0);
}

// The asset of the id while its source is a folder on this computer; the index lock is held for
// the look-up only.
QZRefPtr<Asset> FindFolderAsset(VideoServerOwner* owner, const AssetId& id) {
    QZRefPtr<PhotoLibrary> library = owner->GetLibrary();
    if (!library) return nullptr;
    QZRefPtr<Asset> asset;
    {
        PhotoLibraryIndexLock hold(library.Get());
        Asset* found = nullptr;
        if (library->GetIndex().Lookup(id, found)) asset = found;
    }
    if (!asset || asset->GetSourceKind() != kSourceTypeFile) return nullptr;
    return asset;
}

}  // namespace

// ---- HttpVideoServer ----

HttpVideoServer::HttpVideoServer(VideoServerOwner* owner) : m_owner(owner) {
    SetMaxConnectionsPerHost(kVideoMaxConnectionsPerHost);
    SetIdleGivesWay(true);
    SetFairShare(true);
    SetReadmitInterval(kVideoReadmitIntervalMs);
}

HttpVideoServer::~HttpVideoServer() { Stop(); }

bool HttpVideoServer::Stop() {
    bool stopped = QZHttpServer::Stop();
    QZRefPtr<VideoServerOwner> owner;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        owner = std::move(m_owner);
    }
    return stopped;
}

QZRefPtr<VideoServerOwner> HttpVideoServer::GetOwner() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_owner;
}

QZTcpConnection* HttpVideoServer::CreateConnection() { return new (std::nothrow) HttpVideoConnection(); }

bool HttpVideoServer::AdmitPeer(const QZSocketAddress& peer) {
    QZRefPtr<VideoServerOwner> owner = GetOwner();
    return HasLinkedSessionFrom(owner.Get(), peer);
}

// ---- HttpVideoConnection ----

bool HttpVideoConnection::HandleRequest(QZHttpRequest* request, QZHttpResponse* response) {
    QZHttpMethod method = request->GetMethod();
    if (method != kQZHttpMethodGet && method != kQZHttpMethodHead) {
        // Nothing here can be changed or posted to; a token that is no method is not one known.
        if (method == kQZHttpMethodUnknown) return AnswerEmpty(response, 501);
        response->SetHeader("Allow", "GET, HEAD");
        return AnswerEmpty(response, 405);
    }
    return HandleMovieRequest(request, response);
}

QZFile* HttpVideoConnection::OpenAssetFile(const QZStringA& path) {
    // A player asks for one video range after range on its connection: the file stays open while
    // the path still names the same file; one replaced or deleted meanwhile is opened anew.
    // The path is converted once per file, not once per range.
    if (m_file && path == m_filePath && m_file->IsSameFileAsNative(m_fileNative.GetText())) return m_file.Get();
    m_file.Reset();
    m_filePath = QZStringA();
    m_fileNative = QZStringA();
    QZString widePath;
    widePath.AssignUtf8(path.GetText(), path.GetLength());
    QZRefPtr<QZFile> file = new (std::nothrow) QZFile();
    if (!file || !file->OpenForRead(widePath)) return nullptr;
    m_file = file;
    m_filePath = path;
    m_fileNative = QZNativeFromPath(widePath);
    return m_file.Get();
}

bool HttpVideoConnection::HandleMovieRequest(QZHttpRequest* request, QZHttpResponse* response) {
    QZRefPtr<QZTcpListener> listener = GetListener();
    QZRefPtr<VideoServerOwner> owner = listener ? static_cast<HttpVideoServer*>(listener.Get())->GetOwner() : nullptr;
    if (!owner) return AnswerEmpty(response, 400);
    if (!HasLinkedSessionFrom(owner.Get(), GetPeerAddress())) return AnswerEmpty(response, 403);

    const QZStringA& url = request->GetUrl();
    if (url.GetLength() < kPrefixLength || std::memcmp(url.GetText(), kVideoPathPrefix, kPrefixLength) != 0)
        return AnswerEmpty(response, 400);
    QZString idText;
    idText.AssignUtf8(url.GetText() + kPrefixLength, url.GetLength() - kPrefixLength);
    AssetId id;
    if (!ParseAssetIdText(idText.GetText(), idText.GetLength(), id.Bytes())) return AnswerEmpty(response, 400);
    QZRefPtr<Asset> asset = FindFolderAsset(owner.Get(), id);
    owner.Reset();
    if (!asset) return AnswerEmpty(response, 400);

    QZFile* file = OpenAssetFile(asset->GetPath());
    if (!file) return AnswerEmpty(response, 404);
    // The size of what was opened, so a file replaced meanwhile is streamed consistently.
    int64_t size = file->GetSize();
    if (size < 0) return AnswerEmpty(response, 404);

    int64_t first = 0, length = size;
    bool unsatisfiable = false;
    if (!request->GetRange(size, &first, &length, &unsatisfiable)) {
        first = 0;
        length = size;
    }
    response->SetHeader("Accept-Ranges", "bytes");
    if (unsatisfiable) {
        char range[64];
        QZSnprintf(range, sizeof(range), "bytes */%lld", (long long)size);
        response->SetHeader("Content-Range", range);
        return AnswerEmpty(response, 416);
    }
    response->SetHeader("Content-Type", kVideoContentType);
    response->SetContentLength(length);
    if (first != 0 || length != size) {
        response->status = 206;
        char range[96];
        QZSnprintf(range, sizeof(range), "bytes %lld-%lld/%lld", (long long)first, (long long)(first + length - 1),
                  (long long)size);
        response->SetHeader("Content-Range", range);
    }
    if (!response->WriteHead()) return false;
    // A HEAD request learns what a GET would get, without the body.
    if (request->GetMethod() == kQZHttpMethodHead) return true;
    // The kept file is wherever the previous request left it.
    if (!file->SeekTo(first)) return false;
    file->AdviseSequential(first, length);

    QZByteBuffer buffer;
    if (!buffer.SetSize(kVideoChunkSize)) return false;
    QZOutputStream* output = response->GetOutputStream();
    for (int64_t remaining = length; remaining > 0;) {
        int32_t want = remaining < kVideoChunkSize ? int32_t(remaining) : kVideoChunkSize;
        int32_t got = file->Read(buffer.GetData(), want);
        if (got <= 0) return false;
        if (!output->Write(buffer.GetData(), got)) return false;
        remaining -= got;
    }
    return true;
}

// The photo service against a real photo server on a test folder, called by a C++ phone over a
// loopback RPC connection set up as a linked session's is.
#include "server/photos/photo_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "foundation/testing/wait_for.h"
#include "imaging/jpeg_codec.h"
#include "library/limits.h"
#include "library/store/dyn_data.h"
#include "library/store/thumb_store.h"
#include "library/assets/asset_list.h"
#include "library/assets/network_assets.h"
#include "library/sources/photo_service_proxy.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"
#include "server/video/http_video_server.h"
#include "server/photos/photo_replies.h"
#include "server/tests/photo_server_support.h"

namespace {

// An empty remote object type: the phone only needs something to call service methods through, so
// it adds nothing to QZRemoteObject.
class ServiceProxy : public QZRemoteObject {};
// Registered on the phone's connection so that a class call for PhotoServiceClassId hands back a
// ServiceProxy on which the tests call the photo methods.
class ServiceProxyFactory : public QZProxyFactory {
public:
    ServiceProxyFactory() : QZProxyFactory(PhotoServiceClassId) {}
    QZRefPtr<QZRemoteObject> CreateInstance() override { return QZMakeRef<ServiceProxy>(); }
};

// Wraps the values in the order given, so the first value is the service's first argument; an
// empty list gives arguments with no values.
QZRefPtr<QZRpcArguments> Args(std::initializer_list<QZValue*> values) {
    QZRefPtr<QZRpcArguments> args = new QZRpcArguments();
    for (QZValue* v : values) args->Add(v);
    return args;
}

// An asset id goes over the wire as a blob of its 16 bytes; the preview test's "short id" case
// passes an int32 instead to show what a non-blob id gets.
QZValue* IdBlob(const AssetId& id) {
    auto* blob = new QZBlob();
    blob->SetBytes(id.Bytes(), 16);
    return blob;
}

// Reads a pair value as two int32 copied from its 8-byte payload; null or any other type gives
// (-1, -1), so a missing size never equals an expected one.
std::pair<int32_t, int32_t> PairOf(const QZValue* v) {
    int32_t p[2] = {-1, -1};
    if (v && v->GetType() == QZType::kInt32PairA) std::memcpy(p, v->GetPayload(), 8);
    return {p[0], p[1]};
}

// Decodes a blob as JPEG and gives its width and height; null, a non-blob or bytes that do not
// decode all give (0, 0), which the data test uses to tell that a rendition was made.
std::pair<int32_t, int32_t> JpegSize(const QZValue* v) {
    const QZBlob* blob = QZValue::AsBlob(v);
    QZRefPtr<QZPicture> picture = blob ? QZDecodeJpegFromMemory(blob->GetData(), blob->GetSize()) : nullptr;
    return picture ? std::make_pair(picture->Width(), picture->Height()) : std::make_pair(0, 0);
}

// Reads the whole file in 64 KiB chunks until fread returns 0; a file that cannot be opened gives
// an empty string rather than an error.
std::string FileBytes(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string out;
    char buffer[65536];
    for (size_t n; f && (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0;) out.append(buffer, n);
    if (f) std::fclose(f);
    return out;
}

// Each test gets a photo server whose folder holds wide.jpg at 640 x 480 and tall.jpg at 480 x
// 720, plus a server and a phone endpoint on the two ends of a loopback pair; the folder is
// indexed only when a test calls AddFolderAndWait.
class PhotoServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(photos.Get());
        // Only wide.jpg's path is kept: the tests find its asset by this exact path and compare
        // listings and stored bytes against it.
        jpeg = photos.PutJpeg("wide.jpg", 640, 480, 1);
        photos.PutJpeg("tall.jpg", 480, 720, 2);
        ASSERT_TRUE(pair.IsOpen());
        // std::exchange leaves kQZNoSocket in the pair, so each socket is held by its endpoint
        // alone.
        server.reset(new RpcEndpoint(std::exchange(pair.peer, kQZNoSocket)));
        phone.reset(new RpcEndpoint(std::exchange(pair.local, kQZNoSocket)));
        ASSERT_TRUE(server->Open());
        // The service is attached between Open and Start, the same order the hello test uses, so
        // it is in place before the server starts.
        ASSERT_TRUE(AttachPhotoService(server->GetConnection(), photos.Get()));
        ASSERT_TRUE(server->Start());
        ASSERT_TRUE(phone->Open());
        // The factory is registered before the phone starts, so the first class call can already
        // produce a ServiceProxy.
        ASSERT_TRUE(phone->GetConnection()->RegisterProxyFactory(new ServiceProxyFactory()));
        ASSERT_TRUE(phone->Start());
    }
    // The phone goes first, the reverse of the order the two were started in.
    void TearDown() override {
        phone.reset();
        server.reset();
    }

    // Each call makes a separate service instance on the server, which the change test needs to
    // hold services that did and did not call before a change; a non-zero code fails the test
    // without ending it.
    QZRefPtr<QZRemoteObject> NewService() {
        QZRefPtr<QZRemoteObject> proxy;
        EXPECT_EQ(phone->GetConnection()->CallSync(PhotoServiceClassId, nullptr, &proxy, nullptr), 0u);
        return proxy;
    }
    // The code; the result into *result.
    uint32_t Call(QZRemoteObject* service, uint32_t method, QZRpcArguments* args, QZRefPtr<QZValue>* result) {
        return service->Call(method, args, 0, result, nullptr);
    }
    // Null for a null result or any non-dictionary, so ASSERT_TRUE(Dict(result)) also checks the
    // reply's type, and in the render cap test a null Dict means no preview was made.
    QZDictionary* Dict(const QZRefPtr<QZValue>& v) {
        return v && v->GetType() == QZType::kDictionary ? static_cast<QZDictionary*>(v.Get()) : nullptr;
    }
    // The id of the asset whose file is at path.
    AssetId IdOf(const std::string& path) {
        // The index lock is held for the whole walk over the merged assets; the path must match
        // GetPath's text exactly, and a path not found gives a default AssetId.
        QZRefPtr<PhotoLibrary> library = photos.Get()->GetLibrary();
        PhotoLibraryIndexLock hold(library.Get());
        const QZArray<Asset*>* merged = library->GetMergedAssets();
        for (int32_t i = 0; merged && i < merged->Count(); ++i)
            if (std::string((*merged)[i]->GetPath().GetText()) == path) return (*merged)[i]->GetId();
        return AssetId();
    }
    // Uses IdOfLocked instead of IdOf, so the index lock is taken once for both the id search and
    // the index lookup.
    QZRefPtr<Asset> AssetOf(const std::string& path) {
        QZRefPtr<PhotoLibrary> library = photos.Get()->GetLibrary();
        PhotoLibraryIndexLock hold(library.Get());
        return QZRefPtr<Asset>(library->GetIndex().Lookup(IdOfLocked(library.Get(), path)));
    }
    // The list as the phone must receive it: the count, then the record of every listed asset
    // in the index's order.
    std::string ExpectedList(bool nameOnly) {
        // Writes with the same QZValueWriter format as the service: a uint32 count, then each
        // merged asset's WriteRecord, where nameOnly picks names over full paths.
        QZRefPtr<PhotoLibrary> library = photos.Get()->GetLibrary();
        PhotoLibraryIndexLock hold(library.Get());
        const QZArray<Asset*>* merged = library->GetMergedAssets();
        QZValueWriter writer;
        writer.WriteUInt32(merged ? uint32_t(merged->Count()) : 0u);
        for (int32_t i = 0; merged && i < merged->Count(); ++i) (*merged)[i]->WriteRecord(&writer, nameOnly);
        return std::string(reinterpret_cast<const char*>(writer.GetData()), size_t(writer.GetSize()));
    }
    // The same search as IdOf, for a caller that already holds the library's index lock.
    static AssetId IdOfLocked(PhotoLibrary* library, const std::string& path) {
        const QZArray<Asset*>* merged = library->GetMergedAssets();
        for (int32_t i = 0; merged && i < merged->Count(); ++i)
            if (std::string((*merged)[i]->GetPath().GetText()) == path) return (*merged)[i]->GetId();
        return AssetId();
    }

    // Declared first, so by the language's reverse order of destruction the photo server outlives
    // the pair and both endpoints.
    TestPhotoServer photos;
    std::string jpeg;
    LoopbackPair pair;
    std::unique_ptr<RpcEndpoint> server, phone;
};

// The phone asks for a range as soon as hello names the port: a fixed port is named only once the
// video server accepts connections there (a port of the system's choosing can only be named then).
TEST(PhotoServiceHelloTest, NamesAFixedVideoPortOnlyOnceItAcceptsConnections) {
    // Five rounds, each with a newly held port, so the check that the port is named only once
    // connections are taken is repeated.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The round needs a nonzero port, since a fixed port is what the test is about.
        HeldLoopbackPort held;
        ASSERT_NE(held.Port(), 0);
        TestPhotoServer photos(held.Port());
        ASSERT_TRUE(photos.Get());
        LoopbackPair pair;
        ASSERT_TRUE(pair.IsOpen());
        RpcEndpoint server(std::exchange(pair.peer, kQZNoSocket));
        RpcEndpoint phone(std::exchange(pair.local, kQZNoSocket));
        ASSERT_TRUE(server.Open());
        ASSERT_TRUE(AttachPhotoService(server.GetConnection(), photos.Get()));
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(phone.Open());
        ASSERT_TRUE(phone.GetConnection()->RegisterProxyFactory(new ServiceProxyFactory()));
        ASSERT_TRUE(phone.Start());
        QZRefPtr<QZRemoteObject> service;
        // A failed class call ends the round at once, as there is then no service to call.
        ASSERT_EQ(phone.GetConnection()->CallSync(PhotoServiceClassId, nullptr, &service, nullptr), 0u);

        QZRefPtr<QZValue> result;
        ASSERT_EQ(service->Call(kPhotoMethodHello, nullptr, 0, &result, nullptr), 0u);
        ASSERT_TRUE(result && result->GetType() == QZType::kDictionary);
        // Key 1 of the hello dictionary holds the video port.
        uint32_t port = QZValue::GetUInt32(static_cast<QZDictionary*>(result.Get())->Lookup(1));
        EXPECT_EQ(port, held.Port());
        // At once, as the phone does: the server takes the connection (and, the host being
        // unlinked, closes it), where a port named too early refuses it.
        QZSocket video = ConnectLoopback(AF_INET, uint16_t(port));
        // A refused connection would come back as kQZNoSocket.
        EXPECT_NE(video, kQZNoSocket);
        QZCloseSocket(video);
    }
}

// The cases show that a version below 1.1 in its first two parts, including any negative part, is
// old, and that from 1.1 on the last two parts never matter, even when negative.
TEST(PhotoClientVersionTest, PhonesOfVersionOneZeroAndUnknownAreOld) {
    struct {
        int32_t version[4];
        bool old;
    } cases[] = {
        {{0, 0, -1, -1}, true},  {{1, 0, -1, -1}, true}, {{1, 0, 5, 0}, true},  {{1, 0, 0, 0}, true},
        {{0, 9, 9, 9}, true},    {{-1, 5, 0, 0}, true},  {{1, -1, 7, 7}, true}, {{1, 1, 0, 0}, false},
        {{1, 1, -1, -1}, false}, {{2, 0, 0, 0}, false},  {{1, 2, -5, 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsOldPhotoClient(c.version), c.old)
            << c.version[0] << "." << c.version[1] << "." << c.version[2] << "." << c.version[3];
}

TEST_F(PhotoServiceTest, AnswersVersionHelloAndTheLibraryAsItIndexes) {
    QZRefPtr<QZRemoteObject> service = NewService();
    ASSERT_TRUE(service);
    QZRefPtr<QZValue> result;
    // Version with no arguments is refused with kPhotoServiceBadArguments, while any first
    // argument, even an int32, is accepted.
    EXPECT_EQ(Call(service.Get(), kPhotoMethodVersion, nullptr, &result), kPhotoServiceBadArguments);
    // A first argument that is not a version still gets the server's.
    ASSERT_EQ(Call(service.Get(), kPhotoMethodVersion, Args({QZValue::NewInt32(3)}).Get(), &result), 0u);
    // Key 1 of the version reply is the server's version as a kNormalizedQuad of four int32,
    // expected to be 1, 1, -1, -1.
    const QZValue* version = Dict(result) ? Dict(result)->Lookup(1) : nullptr;
    ASSERT_TRUE(version && version->GetType() == QZType::kNormalizedQuad);
    int32_t quad[4];
    std::memcpy(quad, version->GetPayload(), 16);
    EXPECT_EQ(std::vector<int32_t>(quad, quad + 4), (std::vector<int32_t>{1, 1, -1, -1}));

    // Before the folder is indexed: the state, never the list.
    ASSERT_EQ(Call(service.Get(), kPhotoMethodLibrary, nullptr, &result), 0u);
    ASSERT_TRUE(Dict(result));
    // Before indexing the reply carries keys 1, 3 and 4 but not key 2, the list; keys 1 and 3 both
    // hold 1.
    EXPECT_EQ(QZValue::GetInt32(Dict(result)->Lookup(1)), 1);
    EXPECT_FALSE(Dict(result)->HasKey(2));
    EXPECT_EQ(QZValue::GetUInt32(Dict(result)->Lookup(3)), 1u);
    EXPECT_TRUE(Dict(result)->HasKeyOfType(4, QZType::kInt32));
    // The proxy reads it as the state.
    int32_t progress = -2, remaining = -2;
    // A null list asks ParseListReply for the state only; it returns kPeerListIndexing and copies
    // key 4 into progress, which starts at -2 so an unset value would show.
    EXPECT_EQ(ParseListReply(result.Get(), nullptr, &progress, &remaining), kPeerListIndexing);
    EXPECT_EQ(progress, QZValue::GetInt32(Dict(result)->Lookup(4)));

    // The folder is added and indexed; the lists below then count both JPEGs.
    ASSERT_TRUE(photos.AddFolderAndWait(2));
    // The service came before the change, but had recorded nothing: it goes on.
    ASSERT_EQ(Call(service.Get(), kPhotoMethodHello, nullptr, &result), 0u);
    // Hello now names the server's video port, and the video server exists.
    EXPECT_EQ(QZValue::GetUInt32(Dict(result)->Lookup(1)), photos.Get()->GetVideoPort());
    EXPECT_TRUE(photos.Get()->GetVideoServer());

    // The list: a count and the records, full paths for a 1.1 phone, names for an old one.
    struct {
        QZValue* version;
        bool fullPaths;
    } phones[] = {{QZValue::NewQuad(1, 1, 0, 0), true}, {QZValue::NewQuad(1, 0, 5, 0), false}, {nullptr, false}};
    for (auto& p : phones) {
        QZRefPtr<QZRemoteObject> s = NewService();
        if (p.version) { ASSERT_EQ(Call(s.Get(), kPhotoMethodVersion, Args({p.version}).Get(), &result), 0u); }
        ASSERT_EQ(Call(s.Get(), kPhotoMethodLibrary, nullptr, &result), 0u);
        const QZBlob* list = QZValue::AsBlob(Dict(result)->Lookup(2));
        ASSERT_TRUE(list);
        EXPECT_FALSE(Dict(result)->HasKey(3));
        std::string bytes(reinterpret_cast<const char*>(list->GetData()), size_t(list->GetSize()));
        // The list starts with the count, 2 here.
        EXPECT_EQ(uint8_t(bytes[0]), 2);
        // wide.jpg's full path appears only in a 1.1 phone's list, while its name appears in every
        // list.
        EXPECT_EQ(bytes.find(jpeg) != std::string::npos, p.fullPaths);
        EXPECT_NE(bytes.find("wide.jpg"), std::string::npos);
        // ExpectedList takes nameOnly, the opposite of fullPaths.
        EXPECT_EQ(bytes, ExpectedList(!p.fullPaths));
        // And the proxy reads it as the list.
        QZRefPtr<AssetList> peers = new AssetList(nullptr);
        EXPECT_EQ(ParseListReply(result.Get(), peers.Get(), nullptr, nullptr), 0u);
        EXPECT_EQ(peers->GetAssetCount(), 2);
        peers->Discard();
    }
    // Method 7 is not a photo method and gets the RPC layer's unknown-method code.
    EXPECT_EQ(Call(service.Get(), 7, nullptr, &result), QZRPC_E_UNKNOWN_METHOD);
}

TEST_F(PhotoServiceTest, AChangeIsAnsweredWhileOpenAndAfterwardsToServicesThatSawTheOldOne) {
    ASSERT_TRUE(photos.AddFolderAndWait(2));
    // Both services are made before the change; only the first calls hello before it.
    QZRefPtr<QZRemoteObject> before = NewService(), unused = NewService();
    QZRefPtr<QZValue> result;
    ASSERT_EQ(Call(before.Get(), kPhotoMethodHello, nullptr, &result), 0u);

    photos.Get()->BeginChange(false);
    // While a change is open every method tried, including unknown method 7, answers
    // kPhotoServiceChanging, but version still succeeds.
    for (uint32_t method : std::initializer_list<uint32_t>{kPhotoMethodHello, kPhotoMethodLibrary, kPhotoMethodPreview, 7u})
        EXPECT_EQ(Call(before.Get(), method, nullptr, &result), kPhotoServiceChanging) << method;
    EXPECT_EQ(Call(before.Get(), kPhotoMethodVersion, Args({QZValue::NewQuad(1, 1, 0, 0)}).Get(), &result), 0u);
    photos.Get()->EndChange(false);

    // After the change, the service that called hello before it gets kPhotoServiceStale for each
    // method tried, including cancel preview, data and method 7.
    for (uint32_t method :
         std::initializer_list<uint32_t>{kPhotoMethodHello, kPhotoMethodLibrary, kPhotoMethodCancelPreview, kPhotoMethodData, 7u})
        EXPECT_EQ(Call(before.Get(), method, nullptr, &result), kPhotoServiceStale) << method;
    // A service that never recorded a generation, and a new one, work.
    EXPECT_EQ(Call(unused.Get(), kPhotoMethodLibrary, nullptr, &result), 0u);
    // A service made after the change works at once.
    EXPECT_EQ(Call(NewService().Get(), kPhotoMethodHello, nullptr, &result), 0u);
}

TEST_F(PhotoServiceTest, PreviewsHaveTheAskedSizeOrNoPicture) {
    ASSERT_TRUE(photos.AddFolderAndWait(2));
    QZRefPtr<QZRemoteObject> service = NewService();
    AssetId id = IdOf(jpeg);
    QZRefPtr<QZValue> result;
    // Preview arguments are the id blob, a bool and the wanted size as a pair; here 200 x 100 from
    // the 640 x 480 picture.
    ASSERT_EQ(Call(service.Get(), kPhotoMethodPreview,
                   Args({IdBlob(id), QZValue::NewBool(false), QZValue::NewPair(200, 100)}).Get(), &result),
              0u);
    ASSERT_TRUE(Dict(result));
    // Key 3 echoes the size, and the JPEG in key 0 decodes at exactly 200 x 100, though that is
    // not the picture's 4:3 shape.
    EXPECT_EQ(PairOf(Dict(result)->Lookup(3)), std::make_pair(200, 100));
    EXPECT_EQ(JpegSize(Dict(result)->Lookup(0)), std::make_pair(200, 100));
    EXPECT_EQ(Dict(result)->Lookup(1)->GetPayload()[0], 1);

    // Sizes the phone should not have asked for, ids that name nothing: success without a result.
    struct {
        const char* what;
        QZValue* id;
        QZValue* size;
    } none[] = {
        {"zero width", IdBlob(id), QZValue::NewPair(0, 100)},
        {"negative", IdBlob(id), QZValue::NewPair(-4, -4)},
        {"past the cap", IdBlob(id), QZValue::NewPair(100000, 100000)},
        {"no size", IdBlob(id), QZValue::NewInt32(5)},
        {"unknown asset", IdBlob(AssetId::FromWords(1, 2, 3, 4)), QZValue::NewPair(64, 48)},
        {"short id", QZValue::NewInt32(5), QZValue::NewPair(64, 48)},
    };
    for (auto& c : none) {
        // result is set beforehand, so EXPECT_FALSE shows the call cleared it rather than leaving
        // it untouched.
        result = QZValue::NewInt32(9);
        EXPECT_EQ(Call(service.Get(), kPhotoMethodPreview, Args({c.id, QZValue::NewBool(true), c.size}).Get(), &result),
                  0u)
            << c.what;
        EXPECT_FALSE(result) << c.what;
    }
    // Cancelling a call id that has no preview still answers code 0.
    EXPECT_EQ(Call(service.Get(), kPhotoMethodCancelPreview, Args({QZValue::NewUInt32(4242)}).Get(), &result), 0u);
}

// A preview is made in every size the library renders and in none past its caps: the largest
// side and the most pixels, each at the cap and one beyond.
TEST_F(PhotoServiceTest, PreviewSizesStopAtTheLibrarysRenderCaps) {
    ASSERT_TRUE(photos.AddFolderAndWait(2));
    QZRefPtr<QZRemoteObject> service = NewService();
    AssetId id = IdOf(jpeg);
    // Checked at compile time, so a change to kRenderMaxPixels breaks the build instead of moving
    // the two cases off the cap.
    static_assert(int64_t(8192) * 4096 == kRenderMaxPixels && int64_t(4051) * 8283 == kRenderMaxPixels + 1);
    const struct {
        int32_t width, height;
        bool made;
    } cases[] = {
        {kRenderMaxSide, 1, true},
        {kRenderMaxSide + 1, 1, false},
        {8192, 4096, true},
        {4051, 8283, false},
    };
    for (const auto& c : cases) {
        QZRefPtr<QZValue> result;
        ASSERT_EQ(Call(service.Get(), kPhotoMethodPreview,
                       Args({IdBlob(id), QZValue::NewBool(false), QZValue::NewPair(c.width, c.height)}).Get(), &result),
                  0u);
        // Past either cap the call still answers 0 but without a dictionary, meaning no preview
        // was made.
        EXPECT_EQ(bool(Dict(result)), c.made) << c.width << " x " << c.height;
        if (Dict(result)) {
            EXPECT_EQ(PairOf(Dict(result)->Lookup(3)), std::make_pair(c.width, c.height));
        }
    }
}

TEST_F(PhotoServiceTest, ThumbnailsAreKeptUnderAFreeIdAndAnsweredFromTheStore) {
    ASSERT_TRUE(photos.AddFolderAndWait(2));
    QZRefPtr<Asset> asset = AssetOf(jpeg);
    ASSERT_TRUE(asset);
    // Another asset's thumbnail already sits under the id this one would take first.
    QZRefPtr<DynDataStore> dyn = asset->GetList()->GetDynDataStore();
    ASSERT_TRUE(dyn && dyn->GetThumbStore());
    // The low bit is set, so the id is never 0; a first word of 0x10, for example, gives 0x11.
    uint32_t taken = asset->GetKey().GetWord(0) | 1u;
    uint32_t put = taken;
    // Put takes the id in and out: getting the same id back shows "other" now sits under it.
    ASSERT_TRUE(dyn->GetThumbStore()->Put(&put, "other", 5));
    ASSERT_EQ(put, taken);

    QZRefPtr<QZRemoteObject> service = NewService();
    QZRefPtr<QZValue> first, second;
    ASSERT_EQ(Call(service.Get(), kPhotoMethodPreview,
                   Args({IdBlob(asset->GetId()), QZValue::NewBool(true), QZValue::NewPair(80, 60)}).Get(), &first),
              0u);
    ASSERT_TRUE(Dict(first));
    // Decoded at the DCT scale that still covers the box: 640 x 480 at 1/8.
    EXPECT_EQ(PairOf(Dict(first)->Lookup(3)), std::make_pair(80, 60));
    EXPECT_EQ(JpegSize(Dict(first)->Lookup(0)), std::make_pair(80, 60));

    QZByteBuffer other;
    // The other asset's bytes are left under the taken id, and this asset's record names a
    // different, nonzero thumbnail id.
    ASSERT_TRUE(dyn->GetThumbStore()->Get(taken, &other));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(other.GetData()), size_t(other.GetSize())), "other");
    DynThumbRef ref;
    ASSERT_TRUE(asset->FindDynRecord() && asset->FindDynRecord()->GetThumbRef(&ref));
    EXPECT_NE(ref.id, 0u);
    EXPECT_NE(ref.id, taken);

    // Whatever size is asked next, the stored thumbnail comes back as it was.
    ASSERT_EQ(Call(service.Get(), kPhotoMethodPreview,
                   Args({IdBlob(asset->GetId()), QZValue::NewBool(true), QZValue::NewPair(30, 20)}).Get(), &second),
              0u);
    ASSERT_TRUE(Dict(second));
    // The second answer keeps 80 x 60 and the same byte count, though 30 x 20 was asked.
    EXPECT_EQ(PairOf(Dict(second)->Lookup(3)), std::make_pair(80, 60));
    EXPECT_EQ(QZValue::AsBlob(Dict(second)->Lookup(0))->GetBytes().GetSize(),
              QZValue::AsBlob(Dict(first)->Lookup(0))->GetBytes().GetSize());
}

TEST_F(PhotoServiceTest, DataItemsAreAnsweredInPlaceOneByOne) {
    ASSERT_TRUE(photos.AddFolderAndWait(2));
    AssetId id = IdOf(jpeg);
    // An item is the id blob, a flags byte, a size, a quality byte and, unless fifth is false, a
    // fifth value that defaults to an empty array.
    auto item = [&](const AssetId& asset, uint8_t flags, QZValue* size, uint8_t quality, QZValue* second,
                    bool fifth = true) {
        auto* a = new QZValueArray();
        a->Add(IdBlob(asset));
        a->Add(QZValue::NewUInt8(flags));
        a->Add(size);
        a->Add(QZValue::NewUInt8(quality));
        if (fifth) a->Add(second ? second : new QZValueArray());
        return a;
    };
    // The second box asks 64 x 64 at quality 70.
    auto* secondBox = new QZValueArray();
    secondBox->Add(QZValue::NewPair(64, 64));
    secondBox->Add(QZValue::NewUInt8(70));
    auto* items = new QZValueArray();
    items->Add(item(id, 0, QZValue::NewPair(0, 0), 0, nullptr));                        // the file as stored
    items->Add(item(id, 0, QZValue::NewPair(0, 0), 0, nullptr, false));                 // four values
    items->Add(item(id, 2, QZValue::NewPair(320, 240), 80, secondBox));                 // no main, a second
    items->Add(item(AssetId::FromWords(5, 6, 7, 8), 0, QZValue::NewPair(8, 8), 80, nullptr));  // no asset
    items->Add(item(id, 0, QZValue::NewPair(0, 240), 80, nullptr));                     // no picture of width 0
    items->Add(QZValue::NewInt32(3));                                                   // not an item

    QZRefPtr<QZValue> result;
    // All items go as one argument, and the answer is an array with one entry per item, in order.
    ASSERT_EQ(Call(NewService().Get(), kPhotoMethodData, Args({items}).Get(), &result), 0u);
    ASSERT_TRUE(result && result->GetType() == QZType::kArray);
    auto* answers = static_cast<QZValueArray*>(result.Get());
    ASSERT_EQ(answers->Count(), 6);

    ASSERT_EQ(answers->GetAt(0)->GetType(), QZType::kDictionary);
    auto* stored = static_cast<QZDictionary*>(answers->GetAt(0));
    const QZBlob* main = QZValue::AsBlob(stored->Lookup(0));
    ASSERT_TRUE(main);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(main->GetData()), size_t(main->GetSize())), FileBytes(jpeg));
    // Flags 0 with a 0 x 0 size give the file's own bytes, with key 1 holding the picture's 640 x
    // 480.
    EXPECT_EQ(PairOf(stored->Lookup(1)), std::make_pair(640, 480));

    ASSERT_EQ(answers->GetAt(2)->GetType(), QZType::kDictionary);
    auto* second = static_cast<QZDictionary*>(answers->GetAt(2));
    // Item 2 has no key 0, but key 1 keeps the 320 x 240 asked, and key 7 matches the decoded size
    // of the JPEG in key 6.
    EXPECT_FALSE(second->HasKey(0));
    EXPECT_EQ(PairOf(second->Lookup(1)), std::make_pair(320, 240));
    EXPECT_NE(JpegSize(second->Lookup(6)), std::make_pair(0, 0));
    EXPECT_EQ(PairOf(second->Lookup(7)), JpegSize(second->Lookup(6)));

    // Four values, an unknown asset and a non-array each get kPhotoServiceBadItem and a zero width
    // gets QZRPC_E_BAD_MESSAGE, yet the call as a whole still answers 0.
    for (int32_t i : {1, 3, 5}) EXPECT_EQ(QZValue::GetUInt32(answers->GetAt(i)), kPhotoServiceBadItem) << i;
    EXPECT_EQ(QZValue::GetUInt32(answers->GetAt(4)), QZRPC_E_BAD_MESSAGE);
}

}  // namespace

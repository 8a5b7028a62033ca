/*
 * Reads and writes the configured photo sources as versioned dictionaries and builds their
 * data-folder paths from the list's environment. Read checks the entry's version and id, picks the
 * kind from the stored type and lets that kind read its own dictionary under key 9. Write stores
 * the shared keys and then the kind's own dictionary, and fails as a whole when any value cannot
 * be made or set. A Network source keeps its link state in a NetworkLinkStatus behind a spin lock
 * and switches its link through the one process-wide runner kept under g_runnerLock. Write answers
 * null for a peer list source, and Read has no case for its type.
 */
#include "library/sources/source.h"

#include <boost/thread/lock_guard.hpp>

#include <new>

#include "foundation/paths.h"
#include "library/app_environment.h"
#include "library/sources/photo_service_proxy.h"
#include "library/sources/source_list.h"

// The prefix is followed by the source id's upper-case text, as GetFolderPath builds it.
const char16_t kSourceFolderPrefix[] = u"src-";
const char16_t kSourceAssetsName[] = u"assets.db";
const char16_t kSourceDynFolderName[] = u"dyn";
const char16_t kSourceDynDataName[] = u"dyndata.db";

namespace {

// Tags each kind passes to PhotoSource; GetTag answers them.
const char16_t kTagFile[] = u"File";
const char16_t kTagMdb[] = u"MDB";
const char16_t kTagLocal[] = u"Local";
const char16_t kTagNetwork[] = u"Network";
const char16_t kTagPeerList[] = u"Peer";

// Replaced and read only under this mutex; GetNetworkLinkRunner hands out a reference, so a caller
// keeps its runner even if another thread installs a new one meanwhile.
boost::mutex g_runnerLock;
QZRefPtr<NetworkLinkRunner> g_runner;

// The sixteen bytes MdbSource::kId is built from; every MDB source gets this id, whatever id its
// entry held.
const uint8_t kMdbIdBytes[16] = {0xa2, 0x62, 0x28, 0x99, 0x13, 0xb6, 0x64, 0x46,
                                 0x8a, 0x55, 0x9a, 0xfe, 0x81, 0xb8, 0x81, 0xb1};

// The uint8 under the key, or -1 when it is missing or of another type.
int32_t GetUInt8(const QZDictionary* dict, uint32_t key) {
    const QZValue* v = QZDictionary::Lookup(dict, key);
    // -1 lies outside 0..255, so a caller comparing with a version or type number never matches a
    // missing or mistyped key.
    if (!v || v->GetType() != QZType::kUInt8) return -1;
    return *v->GetPayload();
}

// The own dictionary must be there and carry the version.
const QZDictionary* OwnKeys(const QZValue* value) {
    const QZDictionary* dict = QZValue::AsDictionary(value);
    // A missing own dictionary, another value type or a version other than kSourceEntryVersion all
    // answer null, which each ReadOwnKeys turns into an unreadable entry.
    return dict && GetUInt8(dict, kSourceOwnKeyVersion) == kSourceEntryVersion ? dict : nullptr;
}

QZRefPtr<QZDictionary> NewOwnKeys() {
    QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
    // Every own dictionary starts with its version; a kind's WriteOwnKeys adds its own keys after
    // this.
    if (!dict || !dict->SetValue(kSourceOwnKeyVersion, QZValue::NewUInt8(kSourceEntryVersion))) return nullptr;
    return dict;
}

// Sets a value made by a New* call; a null value (out of memory) fails.
bool SetNew(QZDictionary* dict, uint32_t key, QZValue* value) {
    if (!value) return false;
    QZRefPtr<QZValue> hold(value);
    return dict->SetValue(key, value);
}

}  // namespace

PhotoSource::PhotoSource(uint32_t type, SourceList* list, const QZUuid& id, const char16_t* tag)
    : m_type(type), m_list(list), m_tag(tag), m_id(id) {}

PhotoSource::~PhotoSource() = default;

void PhotoSource::Detach() { m_list.Reset(); }

QZRefPtr<PhotoSource> PhotoSource::Read(SourceList* list, const QZValue* value) {
    const QZDictionary* dict = QZValue::AsDictionary(value);
    // Example: a version key holding uint8 2 gives 2, and one holding an int32 1 gives -1; both
    // entries are rejected.
    if (!dict || GetUInt8(dict, kSourceKeyVersion) != kSourceEntryVersion) return nullptr;
    QZUuid id = QZValue::GetUuid(dict->Lookup(kSourceKeyId));
    // A null id is rejected even for an MDB entry, whose stored id the MdbSource constructor then
    // ignores.
    if (id.IsNull()) return nullptr;
    const QZValue* disabled = dict->Lookup(kSourceKeyDisabled);
    QZRefPtr<PhotoSource> source;
    // Local and peer list types have no case, so their entries answer null and a local source
    // exists only when code adds one to the list.
    switch (GetUInt8(dict, kSourceKeyType)) {
        case kSourceTypeFile: source = new (std::nothrow) FileSource(list, id); break;
        case kSourceTypeMdb: source = new (std::nothrow) MdbSource(list); break;
        case kSourceTypeNetwork: source = new (std::nothrow) NetworkSource(list, id); break;
        default: return nullptr;
    }
    // A failed allocation answers null, the same as an unreadable entry.
    if (!source) return nullptr;
    // Only a stored bool true disables; a missing key or a value of another type leaves the source
    // enabled.
    source->m_disabled = disabled && disabled->GetType() == QZType::kBool && QZValue::GetBool(disabled);
    if (!source->ReadOwnKeys(dict->Lookup(kSourceKeyOwn))) {
        // The source and its list refer to each other; cut that before letting it go.
        source->Detach();
        return nullptr;
    }
    return source;
}

QZRefPtr<QZDictionary> PhotoSource::Write() const {
    QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
    if (!dict) return nullptr;
    // Any value that cannot be made or set drops the whole entry, so a partly filled entry is
    // never answered.
    if (!SetNew(dict, kSourceKeyVersion, QZValue::NewUInt8(kSourceEntryVersion)) ||
        !SetNew(dict, kSourceKeyType, QZValue::NewUInt8(uint8_t(m_type))) ||
        !SetNew(dict, kSourceKeyId, QZValue::NewUuid(m_id)) ||
        !SetNew(dict, kSourceKeyDisabled, QZValue::NewBool(m_disabled)))
        return nullptr;
    QZRefPtr<QZDictionary> own = WriteOwnKeys();
    // A peer list source's WriteOwnKeys answers null, so Write answers null for it.
    if (!own || !dict->SetValue(kSourceKeyOwn, own)) return nullptr;
    return dict;
}

QZString PhotoSource::GetFolderPath() const {
    // Empty once the source was detached (m_list reset) or the list has no environment; the path
    // methods below pass that empty path on instead of combining it.
    AppEnvironment* env = m_list ? m_list->GetOwner() : nullptr;
    if (!env) return QZString();
    QZString idText;
    m_id.ToStringUpper(idText);
    // The data folder is the library folder joined with "src-" followed by the id's upper-case
    // text.
    return QZCombinePath(env->GetLibraryFolder(), QZConcatLiteralLeft(kSourceFolderPrefix, idText));
}

QZString PhotoSource::GetAssetsPath() const {
    QZString folder = GetFolderPath();
    return folder.IsEmpty() ? folder : QZCombinePath(folder, QZString(kSourceAssetsName));
}

QZString PhotoSource::GetDynFolderPath() const {
    QZString folder = GetFolderPath();
    return folder.IsEmpty() ? folder : QZCombinePath(folder, QZString(kSourceDynFolderName));
}

QZString PhotoSource::GetDynDataPath() const {
    QZString folder = GetDynFolderPath();
    // The dyndata.db path lies inside the dyn folder, so it is empty exactly when the data folder
    // is.
    return folder.IsEmpty() ? folder : QZCombinePath(folder, QZString(kSourceDynDataName));
}

FileSource::FileSource(SourceList* list, const QZUuid& id, const QZString& folder)
    : PhotoSource(kSourceTypeFile, list, id, kTagFile), m_folder(folder) {}

QZRefPtr<QZDictionary> FileSource::WriteOwnKeys() const {
    QZRefPtr<QZDictionary> dict = NewOwnKeys();
    // The folder goes under key 2, the same number NetworkSource uses for its remote id; the
    // entry's type tells the two apart.
    if (!dict || !SetNew(dict, kSourceOwnKeyFolder, new (std::nothrow) QZStringValue(m_folder))) return nullptr;
    return dict;
}

bool FileSource::ReadOwnKeys(const QZValue* value) {
    const QZDictionary* dict = OwnKeys(value);
    if (!dict) return false;
    // Only the own dictionary's version decides readability; the folder key itself is not checked.
    m_folder = QZValue::GetString(dict->Lookup(kSourceOwnKeyFolder));
    return true;
}

const QZUuid MdbSource::kId = QZUuid::FromBytes(kMdbIdBytes);

MdbSource::MdbSource(SourceList* list) : PhotoSource(kSourceTypeMdb, list, kId, kTagMdb) {}

QZRefPtr<QZDictionary> MdbSource::WriteOwnKeys() const { return NewOwnKeys(); }

bool MdbSource::ReadOwnKeys(const QZValue* value) { return OwnKeys(value) != nullptr; }

LocalSource::LocalSource(SourceList* list, const QZUuid& id) : PhotoSource(kSourceTypeLocal, list, id, kTagLocal) {}

QZRefPtr<QZDictionary> LocalSource::WriteOwnKeys() const { return NewOwnKeys(); }

bool LocalSource::ReadOwnKeys(const QZValue* value) { return OwnKeys(value) != nullptr; }

NetworkSource::NetworkSource(SourceList* list, const QZUuid& id)
    : PhotoSource(kSourceTypeNetwork, list, id, kTagNetwork), m_remoteServerId(id) {}

NetworkSource::~NetworkSource() = default;

bool NetworkLinkStatus::HasLink() const {
    QZSpinLockHolder hold(m_lock);
    return bool(m_proxy);
}

QZRefPtr<PhotoServiceProxy> NetworkLinkStatus::GetProxy() const {
    QZSpinLockHolder hold(m_lock);
    return m_proxy;
}

QZString NetworkLinkStatus::GetAddress() const {
    QZSpinLockHolder hold(m_lock);
    return m_address;
}

QZRefPtr<PhotoServiceProxy> NetworkLinkStatus::Publish(PhotoServiceProxy* proxy, const QZString& address) {
    QZSpinLockHolder hold(m_lock);
    // The old proxy is moved out, not released, so a last release never runs while the spin lock
    // is held.
    QZRefPtr<PhotoServiceProxy> old = std::move(m_proxy);
    m_proxy = proxy;
    // A null proxy also clears the address, so GetAddress is empty exactly while no proxy is
    // published.
    m_address = proxy ? address : QZString();
    return old;
}

QZUuid NetworkSource::GetRemoteServerId() const {
    // The spin lock is needed because the link's thread may store the server it paired with while
    // WriteOwnKeys reads it.
    QZSpinLockHolder hold(m_idLock);
    return m_remoteServerId;
}

void NetworkSource::SetRemoteServerId(const QZUuid& id) {
    QZSpinLockHolder hold(m_idLock);
    m_remoteServerId = id;
}

bool NetworkSource::HasLink() { return m_linkStatus.HasLink(); }

QZRefPtr<PhotoServiceProxy> NetworkSource::GetProxy() { return m_linkStatus.GetProxy(); }

QZString NetworkSource::GetRemoteAddress() { return m_linkStatus.GetAddress(); }

void NetworkSource::SetLinkState(PhotoServiceProxy* proxy, const QZString& address) {
    // The old proxy may be the last reference; it goes outside the spin lock.
    QZRefPtr<PhotoServiceProxy> old = m_linkStatus.Publish(proxy, address);
    old.Reset();
    // The event fires after the state is published and the lock is free, so a handler calling
    // HasLink or GetProxy sees the new state.
    m_linkEvent.Fire(this, nullptr);
}

void NetworkSource::SetLinkEnabled(bool enabled) {
    QZRefPtr<QZMTRefClass> stopping;
    // The runner is fetched before m_enableLock is taken, so the two locks are never held
    // together.
    QZRefPtr<NetworkLinkRunner> runner = GetNetworkLinkRunner();
    {
        boost::lock_guard<boost::mutex> hold(m_enableLock);
        // Equal states return at once: enabling twice starts one link, and disabling with no link
        // leaves the published state untouched.
        if (bool(m_link) == enabled) return;
        if (enabled) {
            // Without a runner, enabling does nothing and the link stays off.
            if (!runner) return;
            // A runner answering null leaves m_link empty, so IsLinkEnabled stays false and a
            // later call may try again.
            m_link = runner->Start(this);
            return;
        }
        // The link is taken out under the lock but stopped after it, so Stop, which waits for the
        // link's thread, never runs while m_enableLock is held.
        stopping = std::move(m_link);
    }
    if (runner) runner->Stop(stopping.Get());
    // Cleared after Stop has returned, so a state the stopping link published last does not stay
    // visible.
    SetLinkState(nullptr, QZString());
}

bool NetworkSource::IsLinkEnabled() {
    boost::lock_guard<boost::mutex> hold(m_enableLock);
    return bool(m_link);
}

void SetNetworkLinkRunner(NetworkLinkRunner* runner) {
    boost::lock_guard<boost::mutex> hold(g_runnerLock);
    g_runner = runner;
}

QZRefPtr<NetworkLinkRunner> GetNetworkLinkRunner() {
    boost::lock_guard<boost::mutex> hold(g_runnerLock);
    return g_runner;
}

PeerListSource::PeerListSource(SourceList* list, const QZUuid& id, PhotoServiceProxy* proxy)
    : PhotoSource(kSourceTypePeerList, list, id, kTagPeerList), m_proxy(proxy) {}

PeerListSource::~PeerListSource() = default;

QZRefPtr<PhotoServiceProxy> PeerListSource::GetProxy() const { return m_proxy; }

QZRefPtr<QZDictionary> NetworkSource::WriteOwnKeys() const {
    QZRefPtr<QZDictionary> dict = NewOwnKeys();
    // The remote id is read under its spin lock, as a link thread may be storing a new one.
    if (!dict || !SetNew(dict, kSourceOwnKeyRemoteId, QZValue::NewUuid(GetRemoteServerId()))) return nullptr;
    return dict;
}

bool NetworkSource::ReadOwnKeys(const QZValue* value) {
    const QZDictionary* dict = OwnKeys(value);
    if (!dict) return false;
    SetRemoteServerId(QZValue::GetUuid(dict->Lookup(kSourceOwnKeyRemoteId)));
    return true;
}

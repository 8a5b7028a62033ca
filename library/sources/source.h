// Photo sources: the places the library takes photos from (a folder on this computer, the MDB
// library, another linked server's library). The configured sources form the SourceList kept in
// server.cfg; each source names the folder under "Application Support" in which the library
// keeps that source's data ("src-" and the id in upper-case hexadecimal).
//
// A source and its list refer to each other until the list is closed (SourceList::Close
// detaches every source). Sources are read and written on the main thread.
#pragma once

#include <boost/thread/mutex.hpp>
#include <cstdint>

#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/spin_lock.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"

class SourceList;
class PhotoServiceProxy;

// Source type numbers, as stored and as the asset kinds know them.
enum : uint32_t {
    kSourceTypeFile = 1,
    kSourceTypeLocal = 4,
    kSourceTypeMdb = 5,
    kSourceTypeNetwork = 6,
    kSourceTypePeerList = 7,
};

// Keys of a stored source entry.
enum : uint32_t {
    kSourceKeyVersion = 1,
    kSourceKeyType = 2,
    kSourceKeyId = 3,
    kSourceKeyDisabled = 4,
    kSourceKeyOwn = 9,
};
// Keys of a kind's own dictionary (key 9).
enum : uint32_t {
    kSourceOwnKeyVersion = 1,
    kSourceOwnKeyFolder = 2,    // File
    kSourceOwnKeyRemoteId = 2,  // Network
};
// Both the entry and the own dictionary carry this version (as a uint8).
constexpr uint8_t kSourceEntryVersion = 1;

// Names inside a source's data folder.
extern const char16_t kSourceFolderPrefix[];  // "src-"
extern const char16_t kSourceAssetsName[];    // "assets.db"
extern const char16_t kSourceDynFolderName[]; // "dyn"
extern const char16_t kSourceDynDataName[];   // "dyndata.db"

class PhotoSource : public QZMTRefClass {
public:
    ~PhotoSource() override;
    PhotoSource(const PhotoSource&) = delete;
    PhotoSource& operator=(const PhotoSource&) = delete;

    // Drops the reference to the source list.
    virtual void Detach();
    // The kind's own dictionary (key 9), or null when memory ran out.
    virtual QZRefPtr<QZDictionary> WriteOwnKeys() const = 0;
    // Reads the kind's own dictionary (null when absent); false makes the entry unreadable.
    virtual bool ReadOwnKeys(const QZValue* value) = 0;

    // The source of a stored entry, for the list; null when the entry is not a dictionary, has
    // another version, a zero or missing id, an unknown type or unreadable own keys.
    static QZRefPtr<PhotoSource> Read(SourceList* list, const QZValue* value);
    // The stored entry; null when memory ran out.
    QZRefPtr<QZDictionary> Write() const;

    uint32_t GetType() const { return m_type; }
    SourceList* GetSourceList() const { return m_list.Get(); }
    const QZString& GetTag() const { return m_tag; }
    const QZUuid& GetId() const { return m_id; }
    bool IsDisabled() const { return m_disabled; }
    void SetDisabled(bool disabled) { m_disabled = disabled; }

    // The source's data folder, its assets.db, its "dyn" folder and the dyndata.db there; empty
    // while the source has no list or the list no environment.
    QZString GetFolderPath() const;
    QZString GetAssetsPath() const;
    QZString GetDynFolderPath() const;
    QZString GetDynDataPath() const;

protected:
    PhotoSource(uint32_t type, SourceList* list, const QZUuid& id, const char16_t* tag);

private:
    uint32_t m_type;
    QZRefPtr<SourceList> m_list;
    QZString m_tag;
    QZUuid m_id;
    bool m_disabled = false;
};

// A folder on this computer.
class FileSource : public PhotoSource {
public:
    FileSource(SourceList* list, const QZUuid& id, const QZString& folder = QZString());

    QZRefPtr<QZDictionary> WriteOwnKeys() const override;
    bool ReadOwnKeys(const QZValue* value) override;

    const QZString& GetFolder() const { return m_folder; }

private:
    QZString m_folder;
};

// The MDB library: always the one fixed id, whatever an entry holds.
class MdbSource : public PhotoSource {
public:
    static const QZUuid kId;

    explicit MdbSource(SourceList* list);

    QZRefPtr<QZDictionary> WriteOwnKeys() const override;
    bool ReadOwnKeys(const QZValue* value) override;
};

// The photos this computer received from phones in the phone app's own JPEG blocks. It is never
// read from the stored configuration: whoever needs one adds it to the list.
class LocalSource : public PhotoSource {
public:
    LocalSource(SourceList* list, const QZUuid& id);

    QZRefPtr<QZDictionary> WriteOwnKeys() const override;
    bool ReadOwnKeys(const QZValue* value) override;
};

// The published state of a Network source's link: the live proxy of the other server's photo
// service and that server's address. Written by the link's thread, read from any thread under its
// spin lock.
class NetworkLinkStatus {
public:
    bool HasLink() const;
    QZRefPtr<PhotoServiceProxy> GetProxy() const;
    QZString GetAddress() const;
    // Stores the proxy and the address (a null proxy clears both). Answers the proxy it replaced,
    // which may be the last reference: the caller lets it go outside the lock.
    QZRefPtr<PhotoServiceProxy> Publish(PhotoServiceProxy* proxy, const QZString& address);

private:
    mutable QZSpinLock m_lock;
    QZRefPtr<PhotoServiceProxy> m_proxy;
    QZString m_address;
};

// The library of another linked server of this program. Its link (run elsewhere, on its own
// thread) publishes the live proxy of the other server's photo service here, or clears it; the
// published state is read under the source's spin lock from any thread, and every change fires
// the link event on the thread that made it.
class NetworkSource : public PhotoSource {
public:
    NetworkSource(SourceList* list, const QZUuid& id);
    ~NetworkSource() override;

    // Whether a link is up (a proxy is published) and the proxy itself.
    bool HasLink();
    QZRefPtr<PhotoServiceProxy> GetProxy();
    // The other server's address ("1.2.3.4" or "[::1]"); empty without a link.
    QZString GetRemoteAddress();
    // Publishes the link's state (a null proxy clears it), then fires the link event with the
    // source.
    void SetLinkState(PhotoServiceProxy* proxy, const QZString& address);
    QZEvent& LinkEvent() { return m_linkEvent; }

    // Switches the link on or off through the link runner the application installed (nothing
    // without one); switching on twice starts one link, switching off clears the state.
    void SetLinkEnabled(bool enabled);
    bool IsLinkEnabled();

    QZRefPtr<QZDictionary> WriteOwnKeys() const override;
    bool ReadOwnKeys(const QZValue* value) override;

    // The other server's identity (any thread): a link that found its server by discovery keeps
    // the one it paired with here, so that the next start reconnects to it.
    QZUuid GetRemoteServerId() const;
    void SetRemoteServerId(const QZUuid& id);

private:
    QZUuid m_remoteServerId;
    mutable QZSpinLock m_idLock;  // the remote id
    NetworkLinkStatus m_linkStatus;
    QZEvent m_linkEvent;
    boost::mutex m_enableLock;
    QZRefPtr<QZMTRefClass> m_link;  // the running link, as its runner made it
};

// Runs the links of Network sources; the application installs one at start-up (the link thread
// lives with the server's client side). Start answers the running link, null when it cannot
// start; Stop ends it and waits for its thread.
class NetworkLinkRunner : public QZMTRefClass {
public:
    virtual QZRefPtr<QZMTRefClass> Start(NetworkSource* source) = 0;
    virtual void Stop(QZMTRefClass* link) = 0;
};
void SetNetworkLinkRunner(NetworkLinkRunner* runner);
QZRefPtr<NetworkLinkRunner> GetNetworkLinkRunner();

// The transient source of a peer server's list answer: it holds the peer's proxy for the peer
// assets made from that answer.
class PeerListSource : public PhotoSource {
public:
    PeerListSource(SourceList* list, const QZUuid& id, PhotoServiceProxy* proxy);
    ~PeerListSource() override;

    QZRefPtr<QZDictionary> WriteOwnKeys() const override { return nullptr; }
    bool ReadOwnKeys(const QZValue*) override { return false; }
    QZRefPtr<PhotoServiceProxy> GetProxy() const;

private:
    QZRefPtr<PhotoServiceProxy> m_proxy;
};

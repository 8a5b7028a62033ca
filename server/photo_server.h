// PhotoServer: the core object of the running program. It owns the photo library and its
// configured sources, the link server that phones connect to (server identity, paired phones,
// session listener, announcement) and, once a phone has said hello, the HTTP video server. Its
// state between runs is server.cfg (see server_config.h).
//
// The parts below it reach it through narrow interfaces it implements: the photo service, its
// pools and replies through PhotoServiceHost (photos/photo_service_host.h), the video server
// through VideoServerOwner (video/video_server_owner.h).
//
// Threads: Create, Start, Stop, EndServing, Shutdown, BeginChange, EndChange and the library
// callbacks run on the main thread; RegisterService, UnregisterService, GetGeneration, IsChanging
// and OpenVideoPort (with StartVideoServer) are called from session threads, GetLibrary and
// GetPairedClients also from the video server's threads, and SavePairedPhones from any thread.
//
// Lock order: the server lock, then a photo service's lock, then its work queue's lock. The
// wait for idle services asks every service whether it is busy under the server lock, so a
// service never calls into the server while it holds its own lock. The save lock (one save of
// server.cfg at a time) comes after the server lock and before the link server's, the registry's
// and the config lock; it is never taken under a session's or a record's lock. The config lock
// (the digest of server.cfg), the video lock and the lock of the library and source-list
// references are leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/array.h"
#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "library/app_environment.h"
#include "library/photo_library.h"
#include "library/sources/source_list.h"
#include "server/link/link_admission.h"
#include "server/link/link_server.h"
#include "server/peers/network_link.h"
#include "server/photos/photo_service_host.h"
#include "server/video/video_server_owner.h"

class HttpVideoServer;
class PairedClientRegistry;
class PhotoServer;
class PhotoService;

// A listener of the server that could not listen on its port.
struct PortFailure {
    const char* role = "";  // "link" or "video"
    uint16_t port = 0;      // as asked for
    int error = 0;          // the system's error (errno)
};

// The ports and seams a server is made with. The defaults are the program's own; tests and the
// headless runner choose others.
struct PhotoServerSettings {
    // The session port phones connect to (0: the system picks one; see GetLinkPort).
    uint16_t linkPort = 8788;
    // The video port method 2 tells the phones (0: the system picks one).
    uint16_t videoPort = 8789;
    // How long the session listener waits before it opens its socket.
    int32_t listenDelayMs = 500;
    // Whether the service is announced through the DNS-SD responder; without it, nothing is
    // announced and Start does not need the responder.
    bool announce = true;
    // The admission limits of the sessions (tests use short time-outs).
    LinkLimits limits;
    // What the Network sources' links send when they pair with another server by discovery (the
    // application gives it to its NetworkLinkService).
    uint32_t networkLinkPasscode = kDefaultNetworkLinkPasscode;
};

// What a start lost when it found server.cfg unusable: the file is kept under another name and a
// fresh one took its place. Put back as server.cfg while the program is stopped, a copy that can
// be read again (a file of a newer program's format, say, or one a person mended) brings back what
// it held: the index folders of its sources are left where they are.
struct LostSettings {
    QZString configPath;  // server.cfg
    QZString keptAs;      // where the unusable file is kept
    // Its paired phones are no longer known (its link part could not be used either, and the
    // file last written was not marked as holding none); else only its photo folders are.
    bool phonesLost = true;
};

// The link server of the photo server: the session listener reaches the photo server through
// it. The reference back to the photo server is dropped by Close, which breaks the cycle.
class PhotoLinkServer : public LinkServer {
public:
    PhotoLinkServer(ServiceDescription* service, PhotoServer* server);
    ~PhotoLinkServer() override;

    void Close() override;
    // Through the photo server's save of server.cfg.
    bool SavePairedPhones() override;
    bool CanSavePairedPhones() override;
    // Null once closed.
    QZRefPtr<PhotoServer> GetPhotoServer();

private:
    std::mutex m_serverLock;
    QZRefPtr<PhotoServer> m_server;
};

class PhotoServer : public PhotoServiceHost, public VideoServerOwner {
public:
    // The server with its library open and started, its jobs running; server.cfg loaded, or made
    // anew (and written) when it is missing or unusable. Null when the library cannot be opened,
    // and when server.cfg is unusable and cannot be kept aside (it may hold the phones' keys, so
    // it is never written over) or the fresh one cannot be written: a server without its
    // settings would add its sources again under new ids at every start and pair phones it
    // cannot remember. failure, when given, gets a text for a person: what failed and what to do.
    static QZRefPtr<PhotoServer> Create(AppEnvironment* environment);
    static QZRefPtr<PhotoServer> Create(AppEnvironment* environment, const PhotoServerSettings& settings,
                                        QZString* failure = nullptr);
    ~PhotoServer() override;
    PhotoServer(const PhotoServer&) = delete;
    PhotoServer& operator=(const PhotoServer&) = delete;

    // Starts the link server (listening after the listen delay, announced half a second later).
    // True and nothing else when it already runs.
    bool Start();
    // Stops the video server, then the link server with every session.
    void Stop();
    // Serving ends at once, for a program that must end without its saves (its data folder went):
    // the video and session listeners close their ports, every phone's connection is let go
    // without a wait for its thread, which a disk may hold up (a pairing under way fails with
    // it), the announcement is withdrawn, and no video server starts again. Nothing is written
    // and the library is left running; Stop and Shutdown still work afterwards.
    void EndServing();
    // Drops both events' subscribers, stops, stops and closes the library, closes the source list
    // and the link server and lets the environment go. Also run by a failed Create.
    void Shutdown();

    // Brackets a change of the sources: BeginChange waits until no service is busy (services
    // opened before answer "changed" from then on) and, when asked, stops the library;
    // EndChange writes server.cfg when its content changed and, when asked, starts the library
    // again.
    void BeginChange(bool stopLibrary);
    void EndChange(bool restartLibrary);
    // The configuration generation: 2 after Create, one more at every wait for idle services.
    int32_t GetGeneration() override;
    // A change bracket is open.
    bool IsChanging() override;

    // The services phones opened; a change waits until none is busy.
    void RegisterService(PhotoService* service) override;
    void UnregisterService(PhotoService* service) override;

    // Creates and starts the video server unless it runs; false (none kept) when it cannot, and
    // after EndServing.
    bool StartVideoServer();
    // StartVideoServer, then WaitForVideoPort when it started, else GetVideoPort.
    uint16_t OpenVideoPort(int32_t waitMs) override;
    // The port the video server listens on; the configured one until it is bound.
    uint16_t GetVideoPort();
    // Waits up to ms until the video server accepts connections: the port it listens on then;
    // the configured one when it cannot listen or the wait ran out (0 for a port of the
    // system's choosing), or without a video server.
    uint16_t WaitForVideoPort(int32_t ms);
    // The port the session listener is bound to, 0 until it is.
    uint16_t GetLinkPort();
    // The session listener's or the video server's failure to listen (binding happens on their
    // accept threads, after Start has returned); false while each listens or has yet to try.
    bool GetPortFailure(PortFailure* failure);

    // Writes server.cfg when its content differs from what was last read or written. False when
    // the write failed (it is tried again at the next save), and while an unusable server.cfg
    // found at the start cannot be kept aside as server.cfg.bad (each save tries again).
    bool SaveConfig();
    // SaveConfig when the last save of server.cfg (either kind) failed, else nothing; true when
    // nothing waits to be saved. The programs call it at every tick, so that a change made while
    // the data folder could not be written (a folder added, a phone removed) reaches the disk
    // once it can, not only at the next change.
    bool SaveConfigAgainIfFailed();
    // Writes server.cfg with the link server's part as it is now and the sources' part as the
    // last save (or the load) found it, from any thread: the source list is the main thread's,
    // and every change of it is saved there. A finished pairing's keys go to disk through it.
    // With again, the file is written also when nothing changed since it was last written: whether
    // it can be written now (before a pairing sends its proof). False when the write failed.
    bool SavePairedPhones(bool again = false);
    // Reads server.cfg into the link server and the source list; false when it is missing or
    // cannot be used.
    bool LoadConfig();
    QZString GetConfigPath();
    // Whether this server's start found server.cfg unusable, kept it aside and started anew;
    // what was kept where, and what was lost, in out.
    bool GetLostSettings(LostSettings* out) const;

    QZRefPtr<PhotoLibrary> GetLibrary() override;
    QZRefPtr<SourceList> GetSourceList();
    // The link server's registry; null once the link server is gone.
    QZRefPtr<PairedClientRegistry> GetPairedClients() override;
    PhotoLinkServer* GetLinkServer() const { return m_linkServer.Get(); }
    AppEnvironment* GetEnvironment() const { return m_environment.Get(); }
    QZRefPtr<HttpVideoServer> GetVideoServer();
    const PhotoServerSettings& GetSettings() const { return m_settings; }

    // Fired on the main thread with (this server, the library's argument): once after the
    // library's first update, and after every later update.
    QZEvent& LibraryReadyEvent() { return m_libraryReady; }
    QZEvent& LibraryChangedEvent() { return m_libraryChanged; }

private:
    explicit PhotoServer(const PhotoServerSettings& settings);

    bool CreateServer(AppEnvironment* environment, QZString* failure);
    bool ParseConfig(const QZDictionary* dict);
    // The whole of server.cfg with that sources' part; null when memory ran out.
    QZRefPtr<QZDictionary> BuildConfig(QZDictionary* sources);
    // Writes it unless the file already holds the same (and again is not set); under m_saveLock.
    bool WriteConfigUnderSaveLock(QZDictionary* sources, bool again = false);
    // The mark beside server.cfg that says it holds no paired phone; empty without an environment.
    QZString GetNoPhonesMarkPath();
    // Puts the mark (none true) or takes it away; under m_saveLock.
    void MarkNoPhonesUnderSaveLock(bool none);
    void WaitForIdleSessions();
    void StopVideoServer();
    void OnLibraryReady(void* sender, void* arg);
    void OnLibraryChanged(void* sender, void* arg);

    const PhotoServerSettings m_settings;
    QZRefPtr<AppEnvironment> m_environment;
    QZRefPtr<PhotoLinkServer> m_linkServer;

    std::mutex m_videoLock;
    QZRefPtr<HttpVideoServer> m_videoServer;
    // EndServing ran: a session still ending starts no video server; under m_videoLock.
    bool m_servingEnded = false;

    // Held over a whole save, from building the content to the write, so that an older build
    // never overwrites a newer write.
    std::mutex m_saveLock;
    // The sources' part of the last save or load; under m_saveLock.
    QZRefPtr<QZDictionary> m_savedSources;
    // The last save failed: what it was to write is not on disk. Written under m_saveLock.
    std::atomic_bool m_configSaveFailed{false};

    std::mutex m_configLock;
    uint8_t m_configDigest[16] = {};
    // The unusable server.cfg still waits to be kept aside, and where it was kept once it was;
    // under m_configLock.
    bool m_keepAside = false;
    QZString m_keptAs;
    // Set by Create, read-only after; keptAs empty when nothing was lost.
    LostSettings m_lostSettings;
    // What the last LoadConfig found: the file was there but could not be used; its link part
    // gave the identity.
    bool m_configUnusable = false;
    bool m_identityLoaded = false;

    std::mutex m_refLock;  // the two references below, read from session threads
    QZRefPtr<SourceList> m_sources;
    QZRefPtr<PhotoLibrary> m_library;

    std::mutex m_serverLock;
    int32_t m_generation = 1;
    int32_t m_changeCount = 0;
    QZArray<QZRefPtr<PhotoService>> m_services;

    QZEvent m_libraryReady;
    QZEvent m_libraryChanged;
};

// Whether the DNS-SD client library is loaded or loads now.
bool IsDnsSdAvailable();
// This machine's id, read once for the life of the process; all zero when it cannot be read.
QZUuid GetCachedMachineId();

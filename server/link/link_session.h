// One phone connection on the service port. A LinkSession first runs the session protocol, a
// short exchange of framed dictionaries: a paired phone reconnects by answering a 64-byte
// challenge with a proof made from the keys agreed at pairing, or a new phone pairs once the user
// confirmed its passcode on this computer. After a successful handshake the same socket is handed
// to the RPC layer and the phone calls this computer's objects until the connection ends.
//
// Everything but the user interface's accessors runs on the connection's own thread. Before the
// phone has proved who it is, every read it owes is bounded in time, and the link server's
// admission caps how many such sessions and pairings exist at once (server/link/link_admission.h).
// A session's lock comes last in the link server's lock order (server/link/paired_client.h):
// nothing else is locked while it is held.
//
// Ownership: the listener's pool and the session's own thread hold it while it runs
// (net/tcp_listener.h). The session holds its paired phone's record; the record and the admission
// hold the session back as a PhoneSession (server/link/phone_session.h) and let go when it ends.
// It reaches the listener that accepted it and the link server behind that only as LinkSessionHost
// and LinkSessionServer (server/link/link_session_host.h), and holds both while it runs.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "net/message.h"
#include "net/packet_sender.h"
#include "net/rpc_connection.h"
#include "net/rpc_dispatcher.h"
#include "net/socket.h"
#include "net/socket_streams.h"
#include "server/link/link_input_stream.h"
#include "server/link/link_session_host.h"
#include "server/link/phone_session.h"
#include "server/secret_buffer.h"

class PairedClient;

class LinkSession : public PhoneSession {
public:
    LinkSession();
    ~LinkSession() override;

    // ---- Read and written under the session's lock, from any thread ----
    // What the records and the admission ask, as server/link/phone_session.h says.
    int32_t GetState() override;
    bool IsWaitingForUser() override;
    PasscodeData GetPasscodeData() override;
    void SetPairingFlag(bool value) override;
    void SetUserAnswer(const SecretBuffer& bytes) override;
    bool DeclinePairing() override;
    bool IsPairingDeclined() override;
    bool IsShownToUser() override;
    // Only the thread that runs the session changes its state. Becoming linked, and ceasing to
    // be, is told to the link server (LinkSessionServer::NoteSessionLink) once the lock is
    // released.
    void SetState(int32_t state);
    void SetWaitingForUser(bool value);
    bool GetPairingFlag();

    // The listener that accepted the connection, or null once it stopped accepting.
    QZRefPtr<LinkSessionHost> GetLinkListener();
    // A stop request, and the socket shut down so that a blocked read returns; no wait.
    void Evict() override;
    // Runs the whole session for that listener on the caller's thread over a connected socket,
    // and closes it. Answers go straight to the socket rather than through a sender thread, so
    // the peer must leave room for them (a socketpair's buffer holds a handshake's answers).
    void ServeOnCallerThread(LinkSessionHost* listener, QZSocket socket, const QZSocketAddress& peer);

protected:
    void Handle() override;

private:
    void RunHandshake(LinkSessionHost* listener);
    // A hello: true with accepted set once the phone proved it holds the keys.
    bool Reconnect(LinkSessionHost* listener, QZMessage* hello, bool* accepted);
    // A pairing request: true once the phone is paired.
    bool Pair(LinkSessionHost* listener, QZMessage* request);
    // Runs the RPC phase on this thread until the connection ends.
    void SwitchToRpc(LinkSessionHost* listener, QZPacketSender* sender);

    // One message the phone owes, within the read time-out; null when none came in time, it was
    // malformed, or expectedKind is not 0 and it is of another kind.
    QZRefPtr<QZMessage> ReadMessage(uint16_t expectedKind);
    bool SendMessage(QZMessage* message);
    // Lets go of the handshake output, after the queued messages went out when flush is set;
    // the socket stays open.
    void CloseHandshakeOutput(bool flush);
    // Takes the user's answer when one is present.
    bool TakeUserAnswer(SecretBuffer* out);
    void SetAnswered(bool value);
    void SetClient(PairedClient* client);
    QZRefPtr<PairedClient> GetClient();

    QZRefPtr<LinkInputStream> m_input;  // counted: the RPC channel reads through it too
    int32_t m_readTimeoutMs = 0;
    QZString m_peerAddress;

    std::mutex m_lock;
    QZRefPtr<QZOutputStream> m_handshakeOutput;
    // Set only for a session served on its caller's thread; it has no accept thread to ask.
    QZRefPtr<LinkSessionHost> m_callerListener;
    int32_t m_state = kSessionIdle;
    QZRefPtr<PairedClient> m_client;
    uint32_t m_firstVersion = 0;
    uint32_t m_secondVersion = 0;
    bool m_waitingForUser = false;
    bool m_pairingFlag = false;
    PasscodeData m_passcode;
    PasscodeData m_userAnswer;
    bool m_answered = false;  // an answer was taken and its proof exchange runs
    bool m_declined = false;
    bool m_keysStored = false;  // the pairing stored its keys: it can no longer be refused
    QZRefPtr<QZRpcDispatcher> m_dispatcher;
    QZRefPtr<QZRpcConnection> m_rpc;
    // The server told that this session of that phone is linked, until it is told the end.
    QZRefPtr<LinkSessionServer> m_linkTold;
    QZUuid m_linkedPhone;
};

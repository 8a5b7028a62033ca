// What every DNS-SD operation of the server shares: the registration type, the service reference
// with its cached socket, the check of texts that come from the network, and the worker thread
// every operation runs on. The service itself is described in server/dnssd/service_description.h.
//
// A worker waits on the library's socket(s) and on an eventfd of its own; a stop request signals
// the eventfd. The library's socket is never shut down or closed from outside: inside Avahi's
// compatibility library that aborts the process. Only the worker thread makes library calls on
// its references, so they need no lock.
#pragma once

#include <dns_sd.h>

#include <cstddef>
#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/thread.h"

// "_" + type + "._tcp" in UTF-8.
QZStringA MakeDnsSdRegistrationType(const QZString& type);
// UTF-8 for the library; null for an empty text.
const char* DnsSdTextOrNull(const QZStringA& text);

// Steps in which a worker waits on the responder's socket.
constexpr int32_t kDnsSdWaitStepMs = 1000;

// Error codes of the published DNS-SD API that the server tells apart.
constexpr int32_t kDnsSdErrUnknown = kDNSServiceErr_Unknown;            // -65537
constexpr int32_t kDnsSdErrNameConflict = kDNSServiceErr_NameConflict;  // -65548

// A text from the network: at most kDnsSdMaxTextBytes bytes of valid UTF-8 (no NUL inside).
// True and the UTF-16 form in out, else false and out empty. Null is refused.
bool DnsSdReadText(const char* text, QZString& out);
bool IsValidUtf8(const char* text, size_t n);

// One service reference of the library and the descriptor it is read through.
class DnsSdServiceRef {
public:
    DnsSdServiceRef() = default;
    DnsSdServiceRef(const DnsSdServiceRef&) = delete;
    DnsSdServiceRef& operator=(const DnsSdServiceRef&) = delete;
    ~DnsSdServiceRef() { Deallocate(); }

    // Where the library's call stores a new reference; only while none is held.
    DNSServiceRef* Out() { return &m_ref; }
    bool IsSet() const { return m_ref != nullptr; }
    // -1 without a reference; else the library's descriptor, asked once and kept.
    int GetSocket();
    // The library's DNSServiceProcessResult; -65537 without a reference.
    int32_t ProcessResult();
    // Releases the reference (which ends its query or withdraws its registration) and forgets
    // the descriptor.
    void Deallocate();

private:
    DNSServiceRef m_ref = nullptr;
    bool m_socketAsked = false;
    int m_socket = -1;
};

// The thread of one DNS-SD operation.
class DnsSdWorker : public QZThread {
public:
    ~DnsSdWorker() override;

    enum class WaitResult { kReadable, kTimedOut, kStopped, kFailed };

    // False when the wake-up descriptor could not be made; the worker must not be started then.
    bool HasWakeUp() const { return m_wakeFd >= 0; }

protected:
    DnsSdWorker();
    // Waits up to ms for one of the sockets (entries of -1 are skipped, count at most 4) to
    // become readable; readyIndex gets the first readable one. A stop request (made before or
    // during the wait) wins over a readable socket. Without sockets it only waits for a stop.
    WaitResult Wait(const int* sockets, int count, int32_t ms, int* readyIndex = nullptr);
    // Only the stop request; true when it came within ms.
    bool WaitForStopRequest(int32_t ms) { return Wait(nullptr, 0, ms) == WaitResult::kStopped; }
    void OnStop() override;

private:
    int m_wakeFd = -1;
};

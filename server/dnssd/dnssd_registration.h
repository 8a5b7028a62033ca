// The server's DNS-SD registration: while the link server runs, one DnsSdRegistration keeps the
// service registered with the responder. A worker thread registers after a start delay, waits
// for the responder's reply and then stays beside the registration in 1000 ms steps:
//
//   - a responder that is not running (or goes away, or never answers within the time-out) is
//     recorded as -65537 and the worker tries again every kDnsSdRegistrationRetryMs until the
//     responder takes the registration, so that it comes back when the responder does;
//   - any other error (a name already taken, -65548, or a bad parameter) is recorded and ends the
//     worker; the next start of the link server makes a new registration.
//
// GetResult and IsRegistered let the caller see the outcome at any time. Stop withdraws the
// registration; it returns within a few milliseconds of the stop request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "server/dnssd/dnssd_service.h"

// Pause between attempts while the responder cannot take the registration.
constexpr int32_t kDnsSdRegistrationRetryMs = 2000;
// How often a registration whose port is not yet bound looks at it again.
constexpr int32_t kDnsSdPortPollMs = 20;

// The outcome of one registration, shared by the registration and its worker.
class DnsSdOperationState : public QZMTRefClass {
public:
    // 0 while nothing went wrong; else the last DNS-SD error code.
    int32_t GetResult() const { return m_result.load(std::memory_order_acquire); }
    void SetResult(int32_t result) { m_result.store(result, std::memory_order_release); }
    // True while the responder has confirmed the registration and it has not been lost since.
    bool IsRegistered() const { return m_registered.load(std::memory_order_acquire); }
    void SetRegistered(bool registered) { m_registered.store(registered, std::memory_order_release); }
    // How many times the responder confirmed the registration (1 + the comebacks).
    uint32_t GetConfirmations() const { return m_confirmations.load(std::memory_order_acquire); }
    void AddConfirmation() { m_confirmations.fetch_add(1, std::memory_order_acq_rel); }

private:
    std::atomic<int32_t> m_result{0};
    std::atomic<bool> m_registered{false};
    std::atomic<uint32_t> m_confirmations{0};
};

class DnsSdRegistrationWorker : public DnsSdWorker {
public:
    struct Parameters {
        QZString name, type, domain, host;
        uint16_t port = 0;
        // With port 0: the port to register, 0 until it is known.
        std::function<uint16_t()> portSource;
        uint32_t interfaceIndex = 0;
        int32_t startDelayMs = 0;
        int64_t timeoutMs = -1;
    };
    DnsSdRegistrationWorker(DnsSdOperationState* state, const Parameters& parameters);

protected:
    uint32_t Run() override;

private:
    enum class Outcome { kStopped, kRetry, kEnd };
    // One registration from the call to its loss; the reference is released before it returns.
    Outcome RegisterOnce();
    // Records a failure; -65537 (no responder) is tried again, anything else ends the worker.
    Outcome Fail(int32_t code);
    static void DNSSD_API OnRegisterReply(DNSServiceRef ref, DNSServiceFlags flags,
                                          DNSServiceErrorType error, const char* name,
                                          const char* type, const char* domain, void* context);

    QZRefPtr<DnsSdOperationState> m_state;
    Parameters m_parameters;
    DnsSdServiceRef m_ref;
    // Replies of the current attempt, written inside ProcessResult on the worker thread.
    bool m_replied = false;
    int32_t m_replyError = 0;
};

class DnsSdRegistration : public QZMTRefClass {
public:
    DnsSdRegistration() = default;
    ~DnsSdRegistration() override;

    // How long the worker waits for the responder's reply; -1 (the default) waits for ever.
    void SetTimeout(int64_t ms);
    // Wait before registering; a negative value is stored as 0.
    void SetStartDelay(int32_t ms);
    // For a Register with port 0: where the port comes from once a listener of the system's
    // choosing has bound it. The worker registers nothing until it gives a port other than 0.
    void SetPortSource(std::function<uint16_t()> source);

    // True when the worker was started now or already runs; false when its thread could not be
    // started. The outcome itself is read through GetResult and IsRegistered.
    bool Register(const QZString& name, const QZString& type, const QZString& domain,
                  const QZString& host, uint16_t port, uint32_t interfaceIndex);
    // Stops the worker and withdraws the registration. True when nothing ran or the worker
    // stopped in time.
    bool Stop();

    // 0 while nothing went wrong (or nothing was registered); else the last DNS-SD error code:
    // -65537 while the responder is missing, -65548 when the name is taken.
    int32_t GetResult() const;
    bool IsRegistered() const;
    // How many times the responder confirmed the registration since Register.
    uint32_t GetConfirmations() const;
    QZString GetName() const;
    QZString GetType() const;

private:
    mutable std::mutex m_lock;
    int64_t m_timeoutMs = -1;
    int32_t m_startDelayMs = 0;
    std::function<uint16_t()> m_portSource;
    QZString m_name;
    QZString m_type;
    QZRefPtr<DnsSdRegistrationWorker> m_worker;
    QZRefPtr<DnsSdOperationState> m_state;
};

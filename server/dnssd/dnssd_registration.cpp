/*
 * Runs one DNS-SD registration on a worker thread. DnsSdRegistration copies its settings into
 * Parameters under m_lock, starts one DnsSdRegistrationWorker, and shares a DnsSdOperationState
 * with it. The worker waits out the start delay and polls the port source until the port is not 0.
 * It then repeats RegisterOnce, pausing between attempts that end in kRetry. RegisterOnce calls
 * the library and waits on the reference's socket in kDnsSdWaitStepMs steps; ProcessResult runs
 * OnRegisterReply, and each outcome is written to the shared state. Stop takes the worker out
 * under the lock, so a later Register starts a fresh one.
 */
#include "server/dnssd/dnssd_registration.h"

#include <arpa/inet.h>

#include <mutex>
#include <new>
#include <utility>

#include "foundation/clock.h"
#include "foundation/dnssd_library.h"

DnsSdRegistrationWorker::DnsSdRegistrationWorker(DnsSdOperationState* state,
                                                 const Parameters& parameters)
    : m_state(state), m_parameters(parameters) {}

uint32_t DnsSdRegistrationWorker::Run() {
    // A stop request during the start delay ends the worker before any library call, with
    // kDnsSdErrUnknown recorded.
    if (m_parameters.startDelayMs > 0 && WaitForStopRequest(m_parameters.startDelayMs)) {
        m_state->SetResult(kDnsSdErrUnknown);
        return 0;
    }
    // A port the system chooses is announced once the listener has it, never as 0.
    while (m_parameters.port == 0 && m_parameters.portSource) {
        m_parameters.port = m_parameters.portSource();
        if (m_parameters.port == 0 && WaitForStopRequest(kDnsSdPortPollMs)) {
            m_state->SetResult(kDnsSdErrUnknown);
            return 0;
        }
    }
    // Only a Fail with kDnsSdErrUnknown yields kRetry, so kStopped and kEnd leave the loop, and so
    // does a stop during the pause.
    while (RegisterOnce() == Outcome::kRetry) {
        if (WaitForStopRequest(kDnsSdRegistrationRetryMs)) break;
    }
    // Every exit from the loop clears the registered flag.
    m_state->SetRegistered(false);
    return 0;
}

// The reference is released first, so the next attempt's Out() slot is null. For example, -65548
// (name taken) gives kEnd, while -65537 gives kRetry.
DnsSdRegistrationWorker::Outcome DnsSdRegistrationWorker::Fail(int32_t code) {
    m_ref.Deallocate();
    m_state->SetRegistered(false);
    m_state->SetResult(code);
    return code == kDnsSdErrUnknown ? Outcome::kRetry : Outcome::kEnd;
}

DnsSdRegistrationWorker::Outcome DnsSdRegistrationWorker::RegisterOnce() {
    QZStringA name = QZStringA::FromWide(m_parameters.name);
    QZStringA type = MakeDnsSdRegistrationType(m_parameters.type);
    QZStringA domain = QZStringA::FromWide(m_parameters.domain);
    QZStringA host = QZStringA::FromWide(m_parameters.host);
    // The reply fields are cleared per attempt; OnRegisterReply only writes them from inside
    // ProcessResult below.
    m_replied = false;
    m_replyError = 0;
    // Empty name, domain and host go in as null, and the port goes in network byte order.
    int32_t error = QZDnsSd::DNSServiceRegister(
        m_ref.Out(), 0, m_parameters.interfaceIndex, DnsSdTextOrNull(name), type.GetText(),
        DnsSdTextOrNull(domain), DnsSdTextOrNull(host), htons(m_parameters.port), 0, nullptr,
        &DnsSdRegistrationWorker::OnRegisterReply, this);
    if (error != 0) {
        *m_ref.Out() = nullptr;  // the library hands out no reference on failure
        return Fail(error);
    }

    // The time-out is measured from this attempt's call, and only until the first confirmation.
    int64_t start = QZGetElapsedMs();
    bool confirmed = false;
    for (;;) {
        // DnsSdServiceRef caches the descriptor, so only the first round of this reference asks
        // the library for it.
        int socket = m_ref.GetSocket();
        if (socket < 0) return Fail(kDnsSdErrUnknown);
        // Wait returns after at most kDnsSdWaitStepMs, so the time-out check below runs about once
        // a second.
        switch (Wait(&socket, 1, kDnsSdWaitStepMs)) {
        case WaitResult::kStopped:
            // Withdrawn by the caller; an answer that never came counts as none.
            if (!confirmed) m_state->SetResult(kDnsSdErrUnknown);
            m_ref.Deallocate();
            m_state->SetRegistered(false);
            return Outcome::kStopped;
        case WaitResult::kFailed:
            return Fail(kDnsSdErrUnknown);
        case WaitResult::kReadable: {
            // ProcessResult reads the socket and may call OnRegisterReply, or may not. A nonzero
            // return, such as -65537 when the responder went away, ends the attempt through Fail.
            int32_t r = m_ref.ProcessResult();
            if (r != 0) return Fail(r);
            // The socket was readable but no reply came this round, so the loop keeps waiting.
            if (!m_replied) break;
            m_replied = false;
            if (m_replyError != 0) return Fail(m_replyError);
            // Also a success under another name, when the responder renamed after a conflict.
            confirmed = true;
            m_state->SetResult(0);
            m_state->SetRegistered(true);
            // Each reply without error counts, so a registration that comes back after a retry
            // raises the count again.
            m_state->AddConfirmation();
            break;
        }
        case WaitResult::kTimedOut:
            // With timeoutMs 5000, the attempt fails at the first timed-out step once 5000 ms have
            // passed since start. A timeoutMs of 0 or -1 never fails here.
            if (!confirmed && m_parameters.timeoutMs > 0 &&
                QZGetElapsedMs() - start >= m_parameters.timeoutMs)
                return Fail(kDnsSdErrUnknown);
            break;
        }
    }
}

void DNSSD_API DnsSdRegistrationWorker::OnRegisterReply(DNSServiceRef, DNSServiceFlags,
                                                        DNSServiceErrorType error, const char*,
                                                        const char*, const char*, void* context) {
    // The context is the worker passed as this to DNSServiceRegister.
    auto* self = static_cast<DnsSdRegistrationWorker*>(context);
    self->m_replied = true;
    // The last reply of one processing round decides; an error is never overwritten by it.
    if (self->m_replyError == 0) self->m_replyError = error;
}

// Destruction stops the worker, which withdraws the registration.
DnsSdRegistration::~DnsSdRegistration() { Stop(); }

void DnsSdRegistration::SetTimeout(int64_t ms) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_timeoutMs = ms;
}

void DnsSdRegistration::SetStartDelay(int32_t ms) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_startDelayMs = ms < 0 ? 0 : ms;
}

void DnsSdRegistration::SetPortSource(std::function<uint16_t()> source) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_portSource = std::move(source);
}

bool DnsSdRegistration::Register(const QZString& name, const QZString& type,
                                 const QZString& domain, const QZString& host, uint16_t port,
                                 uint32_t interfaceIndex) {
    std::lock_guard<std::mutex> hold(m_lock);
    // If a worker already exists, Register returns true and ignores the new arguments.
    if (m_worker) return true;
    // Each Register gets fresh state; until the worker starts, the getters keep reading the
    // previous state.
    QZRefPtr<DnsSdOperationState> state = new (std::nothrow) DnsSdOperationState();
    if (!state) return false;
    DnsSdRegistrationWorker::Parameters p;
    p.name = name;
    p.type = type;
    p.domain = domain;
    p.host = host;
    p.port = port;
    // The port source is only handed over for port 0, so a fixed port never polls.
    if (port == 0) p.portSource = m_portSource;
    p.interfaceIndex = interfaceIndex;
    p.startDelayMs = m_startDelayMs;
    p.timeoutMs = m_timeoutMs;
    // Parameters are copied now, so later SetTimeout, SetStartDelay or SetPortSource calls only
    // affect the next Register.
    QZRefPtr<DnsSdRegistrationWorker> worker = new (std::nothrow) DnsSdRegistrationWorker(state.Get(), p);
    if (!worker || !worker->HasWakeUp() || !worker->Start()) return false;
    // The members change only after the thread started; on failure the previous name, type and
    // state stay.
    m_name = name;
    m_type = type;
    m_state = state;
    m_worker = worker;
    return true;
}

bool DnsSdRegistration::Stop() {
    QZRefPtr<DnsSdRegistrationWorker> worker;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Moving the worker out under the lock means a concurrent Stop finds nothing. Stopping it
        // outside the lock keeps the getters from waiting on it.
        worker = std::move(m_worker);
    }
    // The worker releases the reference (withdrawing the registration) before it ends.
    bool stopped = worker ? worker->Stop() : true;
    std::lock_guard<std::mutex> hold(m_lock);
    // The state is kept after Stop so GetResult still reports the last code, but it no longer
    // counts as registered.
    if (m_state) m_state->SetRegistered(false);
    return stopped;
}

int32_t DnsSdRegistration::GetResult() const {
    std::lock_guard<std::mutex> hold(m_lock);
    // Before the first Register there is no state and the result reads 0.
    return m_state ? m_state->GetResult() : 0;
}

bool DnsSdRegistration::IsRegistered() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_state && m_state->IsRegistered();
}

uint32_t DnsSdRegistration::GetConfirmations() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_state ? m_state->GetConfirmations() : 0;
}

QZString DnsSdRegistration::GetName() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_name;
}

QZString DnsSdRegistration::GetType() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_type;
}

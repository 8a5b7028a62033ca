// A stand-in DNS-SD client library with a scripted responder, loaded by the unit tests in place
// of libdns_sd.so.1. It has only the registration's entry points; every other call then fails
// the way a missing entry point does. Each reference has a socket pair: a reply is one byte made
// readable at registration time, and DNSServiceProcessResult delivers it.
#include <dns_sd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace {

// What DNSServiceRegister answers: kSilent makes the responder never reply.
constexpr int kSilent = 1;

std::atomic<int> g_callResult{0};
std::atomic<int> g_reply{0};
std::atomic<int> g_processResult{0};
std::atomic<int> g_registerCalls{0};
std::atomic<int> g_liveRefs{0};

}  // namespace

struct _DNSServiceRef_t {
    int fds[2] = {-1, -1};
    DNSServiceRegisterReply callback = nullptr;
    void* context = nullptr;
};

extern "C" {

// callResult: DNSServiceRegister's own result; reply: the error code of the reply, or 1 for no
// reply at all; processResult: DNSServiceProcessResult's result.
void FakeDnsSdScript(int callResult, int reply, int processResult) {
    g_callResult = callResult;
    g_reply = reply;
    g_processResult = processResult;
    g_registerCalls = 0;
}
int FakeDnsSdRegisterCalls() { return g_registerCalls; }
// References handed out and not yet deallocated.
int FakeDnsSdLiveRefs() { return g_liveRefs; }

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t, const char*,
                                       const char*, const char*, const char*, uint16_t, uint16_t,
                                       const void*, DNSServiceRegisterReply callBack, void* context) {
    ++g_registerCalls;
    if (g_callResult != 0) return g_callResult;
    auto* ref = new (std::nothrow) _DNSServiceRef_t();
    if (!ref) return kDNSServiceErr_NoMemory;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ref->fds) != 0) {
        delete ref;
        return kDNSServiceErr_Unknown;
    }
    ref->callback = callBack;
    ref->context = context;
    if (g_reply != kSilent) {
        char one = 1;
        if (write(ref->fds[1], &one, 1) != 1) return kDNSServiceErr_Unknown;
    }
    ++g_liveRefs;
    *sdRef = ref;
    return kDNSServiceErr_NoError;
}

int DNSServiceRefSockFD(DNSServiceRef ref) { return ref ? ref->fds[0] : -1; }

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref) {
    char byte;
    if (!ref || read(ref->fds[0], &byte, 1) != 1) return kDNSServiceErr_Unknown;
    if (g_processResult != 0) return g_processResult;
    ref->callback(ref, 0, g_reply, "fake", "_kelvo._tcp.", "local.", ref->context);
    return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef ref) {
    if (!ref) return;
    close(ref->fds[0]);
    close(ref->fds[1]);
    delete ref;
    --g_liveRefs;
}

}  // extern "C"

/*
 * Thin wrappers over close, eventfd, write and poll that keep retrying through signal
 * interruptions.
 */
#include "platform/descriptors.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/retry.h"

void CloseDescriptor(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

int OpenWakeEventFd() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalEventFd(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    RetryOnInterrupt([&] { return write(fd, &one, sizeof one); });
}

namespace {
int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Monotonic, so wall-clock changes cannot stretch or cut the wait.
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace

int PollDescriptors(pollfd* fds, unsigned long count, int32_t ms) {
    // One deadline for all retries: with ms 100 and a signal at 30, the next poll gets about 70;
    // negative ms becomes 0.
    const int64_t deadline = MonotonicMs() + (ms > 0 ? ms : 0);
    for (;;) {
        int64_t left = deadline - MonotonicMs();
        int r = poll(fds, nfds_t(count), left > 0 ? int(left) : 0);
        if (r >= 0 || errno != EINTR) return r;
    }
}

#include "platform/descriptors.h"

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

void SignalEventFd(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    RetryOnInterrupt([&] { return write(fd, &one, sizeof one); });
}

#include "platform/descriptors.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

void CloseDescriptor(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void SignalEventFd(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t w;
    do w = write(fd, &one, sizeof one);
    while (w < 0 && errno == EINTR);
}

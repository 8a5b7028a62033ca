// Small helpers for file descriptors shared by the threads that wait in poll.
#pragma once

#include <cstdint>

struct pollfd;

// Closes fd when it is open and marks it closed (-1).
void CloseDescriptor(int& fd);
// A non-blocking, close-on-exec eventfd that wakes a poll; -1 when none could be made.
int OpenWakeEventFd();
// Adds one to an eventfd's counter so a poll on it returns; -1 is ignored.
void SignalEventFd(int fd);
// poll() for up to ms milliseconds (0 or less: just look), going on with the time left after a
// signal interrupted it. The count of ready descriptors, 0 when the time ran out, -1 (errno
// set) on a failure.
int PollDescriptors(pollfd* fds, unsigned long count, int32_t ms);

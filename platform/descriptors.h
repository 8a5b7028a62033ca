// Small helpers for file descriptors shared by the threads that wait in poll.
#pragma once

// Closes fd when it is open and marks it closed (-1).
void CloseDescriptor(int& fd);
// Adds one to an eventfd's counter so a poll on it returns; -1 is ignored.
void SignalEventFd(int fd);

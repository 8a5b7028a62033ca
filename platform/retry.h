// The retry of a system call that a signal interrupted.
#pragma once

#include <cerrno>

// Calls call() again for as long as it fails with EINTR (a negative result and errno EINTR) and
// gives back its last result, errno untouched. Not for close: the descriptor is gone even when
// close reports EINTR, and a second close could hit a descriptor another thread just opened.
template <class Call>
auto RetryOnInterrupt(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) return result;
    }
}

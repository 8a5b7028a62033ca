// A bounded wait for what another thread does: a test whose condition never comes true fails
// after the limit instead of hanging the run.
#pragma once

#include <chrono>
#include <thread>

// Polls pred every couple of milliseconds until it holds (true) or the limit passed (false).
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

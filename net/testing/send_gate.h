// A packet sender's send hook for tests (header-only): passes sends through to the socket, or
// holds the sender thread on its next send while armed, so that what is queued meanwhile stays
// queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "net/socket.h"

struct SendGate {
    static int32_t Send(void* context, QZSocket socket, const void* data, int32_t length) {
        auto* gate = static_cast<SendGate*>(context);
        {
            std::unique_lock<std::mutex> hold(gate->lock);
            ++gate->sends;
            if (gate->armed) {
                gate->held = true;
                gate->cond.notify_all();
                while (gate->armed) gate->cond.wait(hold);
            }
        }
        return QZSocketSend(socket, data, length, 0);
    }
    void Arm() {
        std::unique_lock<std::mutex> hold(lock);
        armed = true;
        held = false;
    }
    void WaitHeld() {
        std::unique_lock<std::mutex> hold(lock);
        while (!held) cond.wait(hold);
    }
    void Open() {
        std::unique_lock<std::mutex> hold(lock);
        armed = false;
        cond.notify_all();
    }
    int32_t Sends() {
        std::unique_lock<std::mutex> hold(lock);
        return sends;
    }
    std::mutex lock;
    std::condition_variable cond;
    bool armed = false, held = false;
    int32_t sends = 0;
};

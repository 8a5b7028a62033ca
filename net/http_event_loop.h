// The HTTP server's readiness loop: keep-alive connections wait for their next request in one
// epoll set instead of each in a wait of its own, and a few worker threads (one per CPU the
// program may run on) take the connections whose next request arrived and serve them. A burst of
// requests from many connections then costs no thread switch per request.
//
// A connection is armed once (one-shot): the worker that takes it has it to itself until it arms
// it again, so its request, response and streams are still used by one thread at a time. A
// handler may block (a video streamed to a slow phone, a peer that sends its request slowly):
// while a worker waits on a socket, another worker is started in its place so that the set never
// has fewer free workers than it started with; the extra workers leave once they find nothing to
// do.
#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <cstdint>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/thread.h"
#include "net/socket.h"

class QZHttpConnection;
class QZHttpEventLoop;

// A worker of the loop, on its own thread until the loop stops or finds it surplus.
class QZHttpEventWorker : public QZThread {
public:
    explicit QZHttpEventWorker(QZHttpEventLoop* loop) : m_loop(loop) {}
    ~QZHttpEventWorker() override = default;

protected:
    uint32_t Run() override;

private:
    QZHttpEventLoop* m_loop;  // the thread's target keeps it alive
};

class QZHttpEventLoop : public QZMTRefClass {
public:
    // workers: kept running at all times, 1 or more; maxWorkers: the most ever running, counting
    // the ones started in place of blocked ones.
    QZHttpEventLoop(int32_t workers, int32_t maxWorkers);
    ~QZHttpEventLoop() override;

    // Makes the epoll set and starts the workers; false (nothing left running) when any fails.
    bool Start();
    // Wakes every worker and waits for each (each with the thread's bounded stop). Connections
    // still armed are not served any more: stop them first.
    void Stop();

    // Arms the connection's socket for its first request and keeps a reference to the connection
    // for the worker that will take it; false when the socket could not be added.
    bool Add(QZHttpConnection* connection, QZSocket socket);
    // Arms the socket again after a worker served it; false when that failed.
    bool Rearm(QZHttpConnection* connection, QZSocket socket);
    // Takes the socket out of the set, before it is closed.
    void Remove(QZSocket socket);

    // Marks a wait on a socket of the calling worker (nothing on other threads): while it lasts
    // another worker may be started in its place.
    class BlockingWait {
    public:
        BlockingWait();
        ~BlockingWait();
        BlockingWait(const BlockingWait&) = delete;
        BlockingWait& operator=(const BlockingWait&) = delete;

    private:
        QZHttpEventLoop* m_loop;
    };
    // Whether the calling thread is one of a loop's workers.
    static bool OnWorker();

    int32_t GetWorkerCount();

private:
    friend class QZHttpEventWorker;

    void WorkerLoop();
    // Under m_lock: starts one more worker; false when it could not.
    bool StartWorker();
    void EnterBlocking();
    void LeaveBlocking();
    // Gives the ready connections the calling worker took but has not served back to the set,
    // before it waits on a socket.
    void HandOffBatch();

    const int32_t m_baseWorkers;
    const int32_t m_maxWorkers;
    int m_epoll = -1;
    int m_wakeFd = -1;  // readable for good once the loop stops
    std::atomic<bool> m_stopping{false};
    boost::mutex m_lock;
    int32_t m_running = 0;  // workers in their loop, under m_lock
    int32_t m_blocked = 0;  // of those, waiting on a socket, under m_lock
    QZArray<QZRefPtr<QZHttpEventWorker>> m_workers;  // under m_lock
};

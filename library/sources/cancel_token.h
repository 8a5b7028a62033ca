// Cancel checks for calls that wait on another server: the proxy of a peer's photo service asks
// its check again and again while a call waits and gives up once it answers true. CancelToken
// follows a thread's stop request; CancelCallbackToken asks a caller's cancel function.
#pragma once

#include "foundation/files.h"
#include "foundation/refcount.h"
#include "foundation/thread.h"
#include "net/rpc_calls.h"

class CancelToken : public QZRpcCancelCheck {
public:
    // Holds the thread (null: never cancelled).
    explicit CancelToken(QZThread* thread) : m_thread(thread) {}

    // Whether the thread was asked to stop. Any thread.
    bool IsCancelled() override { return m_thread && m_thread->IsStopRequested(); }

private:
    QZRefPtr<QZThread> m_thread;
};

class CancelCallbackToken : public QZRpcCancelCheck {
public:
    // Keeps the function and its argument (both may be null).
    CancelCallbackToken(QZCancelFunction cancel, const void* arg) : m_cancel(cancel), m_arg(arg) {}

    // False without a function, else its answer for the argument.
    bool IsCancelled() override { return m_cancel && m_cancel(m_arg); }

private:
    QZCancelFunction m_cancel;
    const void* m_arg;
};

// A child process whose standard output and standard error are joined on one pipe and handed to
// the caller line by line. A reader thread per child reads the pipe, splits the bytes into lines
// (LF or CRLF, also when the CR and the LF arrive in different reads), converts each whole line
// from UTF-8 and queues it; when the output ends, or the child ends while a grandchild still holds
// the pipe open, it waits briefly for the child, reaps it and queues an end marker (null).
//
// Only the reader closes the pipe and reaps the child, so Kill never pulls a descriptor from
// under a blocked read: it ends the child, wakes the reader through an eventfd and waits for it.
// A child still running when the reader gives up on it is reaped in the background.
#pragma once

#include <sys/types.h>

#include <boost/thread/mutex.hpp>
#include <cstdint>

#include "foundation/array.h"
#include "foundation/blocking_queue.h"
#include "foundation/refcount.h"
#include "foundation/spin_lock.h"
#include "foundation/strings.h"
#include "foundation/thread.h"

class QZProcessLine : public QZMTRefClass {
public:
    explicit QZProcessLine(const QZString& text) : m_text(text) {}
    const QZString& GetText() const { return m_text; }

private:
    QZString m_text;
};

class QZProcessState : public QZMTRefClass {
public:
    QZProcessState();
    ~QZProcessState() override;

    bool IsReaderRunning();
    void SetReaderRunning(bool running);

    boost::mutex lock;  // guards the descriptors and the pid
    int readFd = -1;
    int wakeFd = -1;    // eventfd; lives as long as the state, so a late wake never misses
    int childFd = -1;   // pidfd of the child, -1 where the system has none
    pid_t pid = -1;     // until reaped
    QZBlockingQueue<QZProcessLine> lines;

private:
    QZSpinLock m_runningLock;
    uint8_t m_running = 0;
};

class QZProcessReaderThread : public QZThread {
public:
    // Bytes per read of the pipe.
    static constexpr size_t kReadBlock = 4096;
    // A line longer than this is handed on in pieces of this size.
    static constexpr int32_t kMaxLineBytes = 1 << 20;
    // How long the reader waits for the child once its output ended.
    static constexpr uint32_t kChildExitWaitMs = 2000;
    // Without a pidfd the reader looks at the child this often.
    static constexpr int kChildPollMs = 50;
    // Reads of what is left in the pipe after the child ended, at most.
    static constexpr int kMaxDrainReads = 256;

    explicit QZProcessReaderThread(QZProcessState* state) : m_state(state) {}

protected:
    uint32_t Run() override;
    void OnStop() override;

private:
    void TakeBytes(const char* data, size_t n);
    void PushLine();
    bool HasChildEnded();
    void WaitForChildAndReap();

    QZRefPtr<QZProcessState> m_state;
    QZStringA m_line;  // bytes of the line being read, not yet converted
};

class QZProcess : public QZMTRefClass {
public:
    QZProcess();
    ~QZProcess() override;

    // Starts the program (a path; trimmed and unquoted like a shell command's file) with the
    // arguments after its own name, in folder (empty: ours). Its standard input is /dev/null.
    // A process object is started once.
    bool Start(const QZString& program, const QZArray<QZString>& arguments,
               const QZString& folder);
    // The next line, waiting for it while the reader runs; false at the end (text emptied).
    bool ReadLine(QZString& out);
    // As ReadLine, waiting at most timeoutMs; false when nothing came in time.
    bool ReadLineTimeout(QZString& out, uint32_t timeoutMs);
    // A queued line at once, or false.
    bool TryReadLine(QZString& out);
    // Ends the child (SIGKILL) and stops the reader, which reaps it. True when the reader ended
    // in time or never ran.
    bool Kill();

    // False once the reader queued the end marker.
    bool IsOutputOpen() { return m_state->IsReaderRunning(); }
    // The child's pid until it is reaped, else -1.
    pid_t GetProcessId();

private:
    bool TakeLine(const QZRefPtr<QZProcessLine>& line, QZString& out);

    QZRefPtr<QZProcessReaderThread> m_reader;
    QZRefPtr<QZProcessState> m_state;
    bool m_started = false;
};

/*
 * Runs a program with its standard output and standard error joined on one nonblocking pipe, and
 * hands that output back as queued lines. Start spawns the child, puts the descriptors and pid
 * into a shared, reference-counted QZProcessState and starts a QZProcessReaderThread that holds
 * only that state. The reader polls the pipe, the wake eventfd and the child's pidfd, splits what
 * it reads into lines and queues them. When it finishes it drains, reaps the child and queues a
 * null end marker. The read methods pop from that queue. Kill signals the child under the state's
 * lock and stops the reader, and the state's destructor kills and reaps any child that is still
 * unreaped.
 */
#include "foundation/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/thread/locks.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/clock.h"
#include "foundation/paths.h"
#include "foundation/shell.h"
#include "platform/descriptors.h"
#include "platform/retry.h"
#include "platform/spawn.h"

namespace {

// Returns a close-on-exec pidfd, or -1 when the syscall is not known at build time or the call
// fails; the reader then falls back to polling the pid on a timer.
int OpenChildFd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        // Close-on-exec keeps the pidfd from leaking into programs spawned later.
        fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#endif
    return -1;
}

}  // namespace

// ---- QZProcessState ----

QZProcessState::QZProcessState() {}

// Runs only after both QZProcess and the reader thread have released the state.
QZProcessState::~QZProcessState() {
    CloseDescriptor(readFd);
    CloseDescriptor(childFd);
    CloseDescriptor(wakeFd);
    // A state dropped without a reader still owns its child.
    if (pid > 0) {
        // SIGKILL comes first so that the background reap has a child that is actually ending.
        kill(pid, SIGKILL);
        ReapChildInBackground(pid);
    }
}

bool QZProcessState::IsReaderRunning() {
    QZSpinLockHolder hold(m_runningLock);
    return m_running != 0;
}

void QZProcessState::SetReaderRunning(bool running) {
    QZSpinLockHolder hold(m_runningLock);
    m_running = running ? 1 : 0;
}

// ---- QZProcessReaderThread ----

void QZProcessReaderThread::OnStop() { SignalEventFd(m_state->wakeFd); }

// Converts the bytes gathered so far with AssignAnsi, queues them as a new line object, and clears
// the buffer for the next line.
void QZProcessReaderThread::PushLine() {
    QZString text;
    text.AssignAnsi(m_line.GetText(), m_line.GetLength());
    m_state->lines.PushBack(new QZProcessLine(text));
    m_line.Empty();
}

// Example: m_line holds "ab\r" from the last read and data is "\ncd". At i=0 the newline strips
// the CR and pushes "ab", and start becomes 1. At i=3 (equal to n) the piece "cd" is appended and
// kept for the next read.
void QZProcessReaderThread::TakeBytes(const char* data, size_t n) {
    // The text of one read ends at its first zero byte.
    const void* zero = std::memchr(data, 0, n);
    // Anything after the zero, newlines included, is dropped.
    if (zero) n = size_t(static_cast<const char*>(zero) - data);
    size_t start = 0;
    // i goes up to n itself, so the tail after the last newline is appended to m_line and not
    // lost.
    for (size_t i = 0; i <= n; ++i) {
        bool lineEnd = i < n && data[i] == '\n';
        if (i < n && !lineEnd) continue;
        size_t piece = i - start;
        // Keeps m_line at or below kMaxLineBytes: a full buffer is pushed as a line of its own and
        // the rest of the piece goes into a fresh one.
        while (piece > 0) {
            size_t room = size_t(kMaxLineBytes - m_line.GetLength());
            size_t take = piece < room ? piece : room;
            m_line.Append(data + start, int32_t(take));
            start += take;
            piece -= take;
            if (m_line.GetLength() >= kMaxLineBytes) PushLine();
        }
        if (lineEnd) {
            // The CR of a CRLF may have come with the previous read.
            int32_t len = m_line.GetLength();
            // A CR is removed only right before a newline; a CR inside a line stays.
            if (len > 0 && m_line[len - 1] == '\r') m_line = m_line.Left(len - 1);
            PushLine();
            start = i + 1;
        }
    }
}

// Used only without a pidfd. It also reports true when the pid is already cleared or waitid fails,
// so the reader stops rather than polling for ever.
bool QZProcessReaderThread::HasChildEnded() {
    pid_t pid;
    {
        boost::lock_guard<boost::mutex> hold(m_state->lock);
        pid = m_state->pid;
    }
    if (pid <= 0) return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child to be reaped under the state's lock.
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    // With WNOHANG and nothing to report, si_pid keeps the zero set by memset.
    return info.si_pid == pid;
}

// Waits up to kChildExitWaitMs. Each pass tries a reap under the lock, then waits for the pidfd
// for the time left, or sleeps kChildPollMs when there is no pidfd. It always ends with pid at -1
// and childFd closed.
void QZProcessReaderThread::WaitForChildAndReap() {
    int64_t deadline = QZMonotonicNowMs() + kChildExitWaitMs;
    for (;;) {
        int childFd;
        {
            boost::lock_guard<boost::mutex> hold(m_state->lock);
            // The reap happens under the same lock Kill signals under, so a reaped (and possibly
            // reused) pid is never signalled.
            if (m_state->pid <= 0 || TryReapChild(m_state->pid, nullptr)) {
                m_state->pid = -1;
                break;
            }
            childFd = m_state->childFd;
        }
        int64_t left = deadline - QZMonotonicNowMs();
        if (left <= 0) {
            // It outlives its output: reaped whenever it ends.
            boost::lock_guard<boost::mutex> hold(m_state->lock);
            // The pid is cleared so that neither Kill nor the state's destructor signals it later.
            if (m_state->pid > 0) ReapChildInBackground(m_state->pid);
            m_state->pid = -1;
            break;
        }
        if (childFd >= 0) {
            pollfd p = {childFd, POLLIN, 0};
            // The result is ignored: the next pass checks the reap and the deadline again whether
            // poll timed out, was interrupted or fired.
            poll(&p, 1, int(left));
        } else {
            usleep(useconds_t(kChildPollMs) * 1000);
        }
    }
    boost::lock_guard<boost::mutex> hold(m_state->lock);
    CloseDescriptor(m_state->childFd);
}

// Descriptors are read again under the lock on each pass. The loop ends on a stop request, a poll
// error, the wake eventfd, EOF, a read error or the child's end.
uint32_t QZProcessReaderThread::Run() {
    m_state->SetReaderRunning(true);
    m_line.Empty();
    std::vector<char> buffer(kReadBlock);
    bool childEnded = false;
    for (;;) {
        int readFd, wakeFd, childFd;
        {
            boost::lock_guard<boost::mutex> hold(m_state->lock);
            readFd = m_state->readFd;
            wakeFd = m_state->wakeFd;
            childFd = m_state->childFd;
        }
        if (readFd < 0 || IsStopRequested()) break;
        pollfd fds[3] = {{readFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {childFd, POLLIN, 0}};
        // Without a pidfd, poll times out every kChildPollMs so that HasChildEnded gets checked.
        int count = childFd >= 0 ? 3 : 2;
        int ready = RetryOnInterrupt([&] { return poll(fds, nfds_t(count), childFd >= 0 ? -1 : kChildPollMs); });
        if (ready < 0) break;
        // Any event on the eventfd stops reading; OnStop writes it.
        if (fds[1].revents) break;
        // The pipe is checked before the child's end, so output already waiting is read first.
        if (fds[0].revents) {
            ssize_t n = RetryOnInterrupt([&] { return read(readFd, buffer.data(), buffer.size()); });
            if (n == 0) break;
            if (n < 0) {
                // EAGAIN on the nonblocking pipe means nothing is there after all; poll again.
                if (errno == EAGAIN) continue;
                break;
            }
            TakeBytes(buffer.data(), size_t(n));
            continue;
        }
        // Without a pidfd this is also reached on every poll timeout (ready 0).
        if ((childFd >= 0 && fds[2].revents) || (childFd < 0 && HasChildEnded())) {
            childEnded = true;
            break;
        }
    }
    if (childEnded) {
        // A grandchild may hold the pipe open for ever: take what is there and go.
        int readFd;
        {
            boost::lock_guard<boost::mutex> hold(m_state->lock);
            readFd = m_state->readFd;
        }
        // The drain is bounded at kMaxDrainReads × kReadBlock, which is 256 × 4096 = 1 MiB.
        // Because the read end is nonblocking, an empty pipe returns an error and ends the loop.
        for (int i = 0; i < kMaxDrainReads && readFd >= 0; ++i) {
            ssize_t n = RetryOnInterrupt([&] { return read(readFd, buffer.data(), buffer.size()); });
            if (n <= 0) break;
            TakeBytes(buffer.data(), size_t(n));
        }
    }
    {
        boost::lock_guard<boost::mutex> hold(m_state->lock);
        CloseDescriptor(m_state->readFd);
    }
    // A last line without a newline is still queued.
    if (m_line.GetLength() > 0) PushLine();
    WaitForChildAndReap();
    m_state->SetReaderRunning(false);
    // The null end marker goes last, so a ReadLine blocked on the queue wakes and returns false.
    m_state->lines.PushBack(nullptr);
    return 0;
}

// ---- QZProcess ----

QZProcess::QZProcess() : m_state(new QZProcessState()) {}

// Kill comes first so the reader stops and reaps. The state may outlive this object for as long as
// the reader still holds it.
QZProcess::~QZProcess() {
    Kill();
    m_reader.Reset();
    m_state.Reset();
}

// Fails on a second call, an empty path, or a failed eventfd, pipe, spawn or thread start; each
// failing step closes what was opened before it.
bool QZProcess::Start(const QZString& program, const QZArray<QZString>& arguments,
                      const QZString& folder) {
    if (m_started) return false;
    // Set before any check can fail, so a failed start cannot be tried again.
    m_started = true;
    m_state->SetReaderRunning(false);

    // Paths and arguments go out as the system's bytes, so a file name that is not UTF-8 reaches
    // the program as it is on disk.
    QZStringA path = QZNativeFromPath(QZUnquoteFileName(program));
    if (path.IsEmpty()) return false;
    std::vector<QZStringA> words;
    words.push_back(path);
    for (int32_t i = 0; i < arguments.Count(); ++i) words.push_back(QZNativeFromPath(arguments[i]));
    std::vector<char*> argv;
    // argv points into words, which must stay alive until SpawnProcess returns.
    for (QZStringA& w : words) argv.push_back(const_cast<char*>(w.GetText()));
    argv.push_back(nullptr);
    QZStringA dir = QZNativeFromPath(folder);

    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return false;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        close(wakeFd);
        return false;
    }
    // A nonblocking read end lets the drain after the child's exit end on an empty pipe that a
    // grandchild still holds open.
    fcntl(pipeFds[0], F_SETFL, fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);

    SpawnRequest request;
    request.program = path.GetText();
    request.argv = argv.data();
    request.folder = dir.GetText();
    request.stdoutFd = pipeFds[1];
    request.stderrFd = pipeFds[1];
    pid_t pid = SpawnProcess(request);
    // The parent's write end is closed at once, so EOF comes when the child and whatever inherited
    // the pipe close theirs.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        close(wakeFd);
        return false;
    }
    {
        boost::lock_guard<boost::mutex> hold(m_state->lock);
        m_state->readFd = pipeFds[0];
        m_state->wakeFd = wakeFd;
        m_state->childFd = OpenChildFd(pid);
        m_state->pid = pid;
    }
    m_reader = new QZProcessReaderThread(m_state.Get());
    // Set before the thread starts so that a ReadLine right after Start waits on the queue and
    // does not take the TryReadLine path.
    m_state->SetReaderRunning(true);
    // The reader gets no target: holding this object would keep it, and so the child, alive
    // after its owner let go.
    if (!m_reader->Start()) {
        // No reader will reap it, so the child goes now.
        m_state->SetReaderRunning(false);
        m_reader.Reset();
        boost::lock_guard<boost::mutex> hold(m_state->lock);
        kill(pid, SIGKILL);
        ReapChildInBackground(pid);
        m_state->pid = -1;
        CloseDescriptor(m_state->readFd);
        CloseDescriptor(m_state->childFd);
        return false;
    }
    return true;
}

// A null line is the end marker: the text is emptied and the result is false.
bool QZProcess::TakeLine(const QZRefPtr<QZProcessLine>& line, QZString& out) {
    if (!line) {
        out.Empty();
        return false;
    }
    out = line->GetText();
    return true;
}

bool QZProcess::ReadLine(QZString& out) {
    // Once the reader has ended this never blocks; it returns whatever is still queued, or false.
    if (!m_state->IsReaderRunning()) return TryReadLine(out);
    QZRefPtr<QZProcessLine> line;
    m_state->lines.Pop(line);
    return TakeLine(line, out);
}

bool QZProcess::ReadLineTimeout(QZString& out, uint32_t timeoutMs) {
    if (!m_state->IsReaderRunning()) return TryReadLine(out);
    QZRefPtr<QZProcessLine> line;
    // On timeout the text is emptied exactly as at the end, so the return value alone cannot tell
    // the two apart.
    if (!m_state->lines.PopTimeout(line, timeoutMs)) {
        out.Empty();
        return false;
    }
    return TakeLine(line, out);
}

bool QZProcess::TryReadLine(QZString& out) {
    QZRefPtr<QZProcessLine> line;
    if (!m_state->lines.TryPop(line)) {
        out.Empty();
        return false;
    }
    return TakeLine(line, out);
}

bool QZProcess::Kill() {
    // Never started or already killed: there is nothing to end.
    if (!m_reader) return true;
    {
        // The pid stays ours until the reader reaps it under this lock, so it is never reused.
        boost::lock_guard<boost::mutex> hold(m_state->lock);
        if (m_state->pid > 0) kill(m_state->pid, SIGKILL);
    }
    // The reader's OnStop writes the eventfd, which wakes a poll that would otherwise wait without
    // limit.
    bool stopped = m_reader->Stop();
    m_reader.Reset();
    return stopped;
}

// Gives -1 before Start and after the reap.
pid_t QZProcess::GetProcessId() {
    boost::lock_guard<boost::mutex> hold(m_state->lock);
    return m_state->pid;
}

// A program a benchmark starts and talks to as a whole process (the headless runner, a server it
// is compared with, a script): its output read line by line as it comes, on a thread of its own,
// so that a child that logs while a benchmark measures never blocks on a full pipe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// How long WaitFor waits for a line.
constexpr int kKelvoChildLineWaitSeconds = 60;
// A child is idle once it uses less than kKelvoChildIdleCpuNs of CPU time in kKelvoChildIdleWindow:
// 5%, above the 2 to 3% an idle runner's timers take, far below a runner at work. It is given
// kKelvoChildIdleWindows windows to get there.
constexpr auto kKelvoChildIdleWindow = std::chrono::milliseconds(200);
constexpr int64_t kKelvoChildIdleCpuNs = 10000000;
constexpr int kKelvoChildIdleWindows = 150;

class KelvoChild {
public:
    // Starts argv (looked up in PATH) with its output and error output to the line reader, and
    // a pipe to its input when asked.
    explicit KelvoChild(const std::vector<std::string>& argv, bool withInput = false) {
        int out[2], in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (withInput && ::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        if (withInput) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (withInput) ::close(in[0]);
        m_input = in[1];
        FILE* output = ::fdopen(out[0], "r");
        if (!output) {
            ::close(out[0]);
            return;
        }
        m_reader = std::thread([this, output] { ReadLines(output); });
    }
    ~KelvoChild() { Stop(); }
    KelvoChild(const KelvoChild&) = delete;
    KelvoChild& operator=(const KelvoChild&) = delete;

    // The next line not yet taken that holds the text; every line taken on the way goes to *seen
    // when given. Empty when the child ended, or said nothing of the kind within the wait.
    std::string WaitFor(const std::string& text, std::vector<std::string>* seen = nullptr) {
        std::unique_lock<std::mutex> hold(m_lock);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kKelvoChildLineWaitSeconds);
        for (;;) {
            while (m_next < m_lines.size()) {
                const std::string& line = m_lines[m_next++];
                if (seen) seen->push_back(line);
                if (line.find(text) != std::string::npos) return line;
            }
            if (m_ended || m_changed.wait_until(hold, end) == std::cv_status::timeout) return "";
        }
    }
    // SIGTERM, then waits for the child and its output's end.
    void Stop() {
        if (m_input >= 0) ::close(m_input);
        m_input = -1;
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        if (m_reader.joinable()) m_reader.join();
    }
    bool IsRunning() const { return m_pid > 0; }
    // Whether the child's output has ended: it ended, or closed its output.
    bool OutputEnded() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_ended;
    }
    // The child's process id; -1 once it was stopped, or when it never started.
    pid_t Pid() const { return m_pid; }
    // Waits until the child's own work is done, so that what is timed next is not it; false when
    // it never went idle.
    bool WaitUntilIdle() const {
        int64_t before = CpuNanoseconds();
        for (int i = 0; i < kKelvoChildIdleWindows && before >= 0; ++i) {
            std::this_thread::sleep_for(kKelvoChildIdleWindow);
            int64_t now = CpuNanoseconds();
            if (now >= 0 && now - before < kKelvoChildIdleCpuNs) return true;
            before = now;
        }
        return false;
    }
    // The CPU time the child has used so far, all its threads together, in nanoseconds; -1 when
    // it cannot be read.
    int64_t CpuNanoseconds() const {
        clockid_t clock;
        timespec ts;
        if (m_pid <= 0 || clock_getcpuclockid(m_pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

private:
    void ReadLines(FILE* output) {
        char line[4096];
        while (std::fgets(line, sizeof(line), output)) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_lines.emplace_back(line);
            m_changed.notify_all();
        }
        std::fclose(output);
        std::lock_guard<std::mutex> hold(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    int m_input = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;  // every line said, under the lock
    size_t m_next = 0;                 // the first line WaitFor has not taken
    bool m_ended = false;
};

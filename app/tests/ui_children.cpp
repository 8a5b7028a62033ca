/*
 * Starts the helper programs of the user interface's integration tests and reads what they print
 * without blocking. SpawnChild is the one path into SpawnProcess: StartTrayer and StartUiPhone
 * only build its word lists, and StartUiPhoneReading adds a pipe whose reading end a LineReader
 * then owns. A LineReader keeps everything read so far in a single string, so Saw and Text see all
 * output since the child began. Each call first drains whatever the pipe holds at that moment.
 */
#include "app/tests/ui_children.h"

#include <poll.h>
#include <unistd.h>

#include "platform/spawn.h"

#ifndef KELVO_SOURCE_DIR
// With no source directory given by the build, the phone script's path is taken relative to the
// working directory.
#define KELVO_SOURCE_DIR "."
#endif

pid_t SpawnChild(const std::vector<std::string>& words, int stdoutFd, int stderrFd) {
    std::vector<char*> argv;
    // The argument pointers point into `words`, so they stay valid only while `words` is left
    // unchanged; the list ends with the null an argument vector needs.
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    SpawnRequest request;
    request.program = argv[0];
    request.argv = argv.data();
    request.searchPath = true;
    // A duplicate of this process's stderr stands in for any stream not given, so the child writes
    // into the test's log; the duplicate is closed once the spawn has returned.
    int log = dup(2);
    request.stdoutFd = stdoutFd >= 0 ? stdoutFd : log;
    request.stderrFd = stderrFd >= 0 ? stderrFd : log;
    pid_t pid = SpawnProcess(request);
    if (log >= 0) close(log);
    return pid;
}

pid_t StartTrayer() {
    return SpawnChild({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "24",
                       "--SetDockType", "true", "--transparent", "false"});
}

// Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7", so the result is
// always twice `size` long.
std::string HexBytes(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string HexId(const QZUuid& id) { return HexBytes(id.Bytes(), QZUuid::kSize); }

pid_t StartUiPhone(const char* scenario, uint16_t port, const QZUuid& id, int stdoutFd,
                   const std::vector<std::string>& more) {
    std::vector<std::string> words{"python3", std::string(KELVO_SOURCE_DIR) + "/app/tests/ui_phone.py", scenario,
                                   std::to_string(port), HexId(id)};
    words.insert(words.end(), more.begin(), more.end());
    return SpawnChild(words, stdoutFd);
}

pid_t StartUiPhoneReading(const char* scenario, uint16_t port, const QZUuid& id, std::unique_ptr<LineReader>* says,
                          const std::vector<std::string>& more) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = StartUiPhone(scenario, port, id, fds[1], more);
    // This process keeps only the reading end, which the LineReader takes over and closes in its
    // destructor.
    close(fds[1]);
    *says = std::make_unique<LineReader>(fds[0]);
    return pid;
}

LineReader::~LineReader() {
    if (m_fd >= 0) close(m_fd);
}

// Matches only once the line's newline has arrived; the search is for a substring, so the tail of
// a longer line matches too ("ready" is seen in "is ready").
bool LineReader::Saw(const std::string& line) { return Text().find(line + "\n") != std::string::npos; }

const std::string& LineReader::Text() {
    Drain();
    return m_text;
}

void LineReader::Drain() {
    pollfd p{m_fd, POLLIN, 0};
    char buffer[256];
    // A zero timeout makes poll return at once; reading stops when nothing is waiting, at end of
    // file or on a read error, so this never blocks.
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        ssize_t n = read(m_fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        m_text.append(buffer, size_t(n));
    }
}

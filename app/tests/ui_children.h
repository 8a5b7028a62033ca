// Child processes of the user interface's integration tests: programs started without a shell
// whose output goes into the test's own log, and the phone test client.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/uuid.h"

// Starts the program of words[0] (looked up in PATH) with the words as its arguments; its
// output goes to stdoutFd and its errors to stderrFd when they are given, else into the test's
// log. The pid, or -1.
pid_t SpawnChild(const std::vector<std::string>& words, int stdoutFd = -1, int stderrFd = -1);
// trayer as the desktop's system tray, at the screen's top left, where the tray tests look for
// the icon; the pid, or -1.
pid_t StartTrayer();
// Bytes as hexadecimal digits, as the phone test client takes ids and keys.
std::string HexBytes(const void* data, size_t size);
// The id's bytes in wire order as hexadecimal digits.
std::string HexId(const QZUuid& id);
// The phone test client (ui_phone.py) running one of its scenarios against the port; more are
// the scenario's further words (a paired phone's keys).
pid_t StartUiPhone(const char* scenario, uint16_t port, const QZUuid& id, int stdoutFd = -1,
                   const std::vector<std::string>& more = {});
class LineReader;
// The same with what the phone says read by `says`; the pid, or -1.
pid_t StartUiPhoneReading(const char* scenario, uint16_t port, const QZUuid& id, std::unique_ptr<LineReader>* says,
                          const std::vector<std::string>& more = {});

// The lines a child writes to a pipe, read without blocking; owns the pipe's reading end.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Whether the child has written that line so far.
    bool Saw(const std::string& line);
    // Everything the child has written so far.
    const std::string& Text();

private:
    void Drain();

    int m_fd;
    std::string m_text;
};

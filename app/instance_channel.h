// The fixed names through which a second start of the program, and its uninstall run, reach the
// running instance: the single-instance mutex, the command channel, and the two commands the
// channel carries. They never change between builds, so an uninstall run of one build can stop
// an instance of another.
#pragma once

#include <cstddef>
#include <cstring>

// 32 upper-case hexadecimal digits each.
constexpr char16_t kInstanceMutexName[] = u"6E3A0C1D9B2F47C58A41D07E2B9F63A5";
constexpr char16_t kCommandPipeName[] = u"B17C44E2A9D3405F9E6C21A8D7F05B3C";

// Every command is this long and compared whole.
constexpr size_t kPipeCommandSize = 64;
constexpr char kBringToFrontCommand[kPipeCommandSize + 1] =
    "Kq7Vd2XbR9mLw4TzHn8PcE3sYa6UfJ5gQk1NrM0oBv2WtZx9LpCe7SdGh4FjAy3i";
constexpr char kQuitCommand[kPipeCommandSize + 1] =
    "Xw5Ur8TkP2nBq7LcZ4Vm9HdJy1Gf6SeRa3Nt0QoWb8KiM5Yx2CvLh7Dp4Fz9Eg6s";

inline bool IsPipeCommand(const void* data, size_t size, const char* command) {
    return size == kPipeCommandSize && std::memcmp(data, command, kPipeCommandSize) == 0;
}

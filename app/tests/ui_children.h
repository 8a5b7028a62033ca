// Child processes of the user interface's integration tests: programs started without a shell
// whose output goes into the test's own log, and the phone test client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/uuid.h"

// Starts the program of words[0] (looked up in PATH) with the words as its arguments; its
// output goes to stdoutFd when one is given, else with its errors into the test's log. The pid,
// or -1.
pid_t SpawnChild(const std::vector<std::string>& words, int stdoutFd = -1);
// The id's bytes in wire order as hexadecimal digits, as the phone test client takes it.
std::string HexId(const QZUuid& id);
// The phone test client (ui_phone.py) running one of its scenarios against the port.
pid_t StartUiPhone(const char* scenario, uint16_t port, const QZUuid& id, int stdoutFd = -1);

// Child programs for the tests and benchmarks (header-only, so a benchmark program can use it
// too): argv vectors only, never a shell.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// Starts a program looked up on PATH, its stdout and stderr on outputFd (-1: inherited); the
// child's id, -1 when it could not start.
inline pid_t SpawnProgram(const std::vector<std::string>& argv, int outputFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

struct ProgramResult {
    int exitCode = -1;   // -1 when it did not start or did not exit normally
    std::string output;  // stdout and stderr
};

// Runs a program to its end and collects what it prints.
inline ProgramResult RunProgram(const std::vector<std::string>& argv) {
    ProgramResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    pid_t pid = SpawnProgram(argv, fds[1]);
    ::close(fds[1]);
    char buffer[4096];
    ssize_t got;
    while (pid > 0 && (got = ::read(fds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(got));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

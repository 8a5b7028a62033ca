// Running the FFmpeg program as a child process and collecting what it writes, one line at a
// time (standard output and standard error joined). FFmpeg gets its arguments as a vector, never
// through a shell or a quoted command text, so a file name with quotes, blanks or a leading '-'
// reaches it unchanged as one argument.
//
// A run ends when FFmpeg's output ends (whatever its exit code: "ffmpeg -i file" ends with 1
// and still prints the file's description), when the cancel test answers true (asked every
// kFfmpegPollMs while no line arrives) or after kFfmpegRunTimeoutMs; the child is killed and
// reaped in every case before the run returns.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/files.h"
#include "foundation/strings.h"
#include "library/limits.h"

class AppEnvironment;

enum class FfmpegRunResult {
    kDone,        // the output ended; the lines are all there
    kNotStarted,  // the program could not be started
    kCancelled,   // the cancel test answered true
    kTimedOut,    // the run went past its time-out
};

// The program to start for a configured path: a path with a '/' as it is; a bare name is looked
// up in PATH (the first executable file of that name), and comes back unchanged when PATH has
// none, so that starting it fails.
QZString ResolveProgramPath(const QZString& program);

// Runs the program with the arguments (after its own name) and appends its non-empty lines to *lines
// (at most kFfmpegMaxLines; later ones are read and dropped). cancel may be null.
FfmpegRunResult RunProcessCaptureLines(const QZString& program, const QZArray<QZString>& arguments,
                                       QZArray<QZString>* lines, QZCancelFunction cancel, const void* cancelArg,
                                       uint32_t timeoutMs = kFfmpegRunTimeoutMs);

// The same with the FFmpeg program of the environment. When it cannot be started a message
// saying so goes to stderr, once per process: videos are then indexed from their own atoms and
// get no previews. False unless the run ended with kDone.
bool RunFfmpeg(const AppEnvironment* environment, const QZArray<QZString>& arguments, QZArray<QZString>* lines,
               QZCancelFunction cancel, const void* cancelArg);

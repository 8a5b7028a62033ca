/*
 * Starts a program as a child, looking a bare name up in PATH, and gathers its output lines until
 * the output ends, the cancel test answers true or the deadline passes; each of these exits kills
 * the child. RunFfmpeg runs the environment's FFmpeg path this way and shares one process-wide
 * flag so its failure message prints once.
 */
#include "library/ffmpeg_runner.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/log_text.h"
#include "foundation/process.h"
#include "library/app_environment.h"
#include "platform/spawn.h"

namespace {

// exchange(true) hands back the old value, so among callers that fail at once only the first one
// prints.
std::atomic<bool> g_missingReported{false};

bool HasSlash(const QZString& text) {
    for (int32_t i = 0; i < text.GetLength(); ++i)
        if (text[i] == u'/') return true;
    return false;
}

}  // namespace

QZString ResolveProgramPath(const QZString& program) {
    // An empty name, or one with a slash such as "./ffmpeg", is used as given and never looked up.
    if (program.IsEmpty() || HasSlash(program)) return program;
    const char* path = std::getenv("PATH");
    if (!path) return program;
    QZString found = QZFromUtf8ByUnit(FindProgramInFolders(QZToUtf8ByUnit(program), path));
    // With no match the bare name comes back, so Start fails and the run reports kNotStarted.
    return found.IsEmpty() ? program : found;
}

FfmpegRunResult RunProcessCaptureLines(const QZString& program, const QZArray<QZString>& arguments,
                                       QZArray<QZString>* lines, QZCancelFunction cancel, const void* cancelArg,
                                       uint32_t timeoutMs) {
    QZRefPtr<QZProcess> process(new QZProcess());
    if (!process->Start(ResolveProgramPath(program), arguments, QZString())) {
        process->Kill();
        return FfmpegRunResult::kNotStarted;
    }
    // The steady clock is used, so changes to the wall clock neither shorten nor stretch the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QZString line;
    for (;;) {
        // Both must hold to finish: when no line came within kFfmpegPollMs but output is still
        // open, the loop goes on to the cancel and deadline checks.
        if (!process->ReadLineTimeout(line, kFfmpegPollMs) && !process->IsOutputOpen()) {
            // Lines queued just before the end marker still count.
            while (process->TryReadLine(line))
                if (lines->Count() < kFfmpegMaxLines) lines->Add(line);
            process->Kill();
            return FfmpegRunResult::kDone;
        }
        if (!line.IsEmpty() && lines->Count() < kFfmpegMaxLines) lines->Add(line);
        // Asked after every line too: a child that never stops talking is still stopped.
        if (cancel && cancel(cancelArg)) {
            process->Kill();
            return FfmpegRunResult::kCancelled;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            process->Kill();
            return FfmpegRunResult::kTimedOut;
        }
    }
}

bool RunFfmpeg(const AppEnvironment* environment, const QZArray<QZString>& arguments, QZArray<QZString>* lines,
               QZCancelFunction cancel, const void* cancelArg) {
    if (!environment) return false;
    const QZString& program = environment->GetFfmpegPath();
    FfmpegRunResult result = RunProcessCaptureLines(program, arguments, lines, cancel, cancelArg);
    if (result == FfmpegRunResult::kNotStarted && !g_missingReported.exchange(true)) {
        QZStringA name = QZStringA::FromWide(program);
        std::fprintf(stderr,
                     "kelvo: the FFmpeg program \"%s\" could not be started; videos are indexed from their "
                     "own headers and get no previews\n",
                     QZLogText(name.GetText()).c_str());
    }
    // Cancelled and timed-out runs also give false, even though *lines may already hold what
    // arrived before.
    return result == FfmpegRunResult::kDone;
}

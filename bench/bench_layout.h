// The data folder a benchmark builds its library or server on. The environment only keeps what
// went wrong (GetFailureText), and a benchmark whose layout failed would skip with a reason that
// names a later step: the failure is said here, on stderr, before the caller skips or exits.
#pragma once

#include <cerrno>
#include <cstdio>

#include "foundation/strings.h"
#include "library/app_environment.h"

// The environment's layout built; false, with the environment's reason on stderr, when it is not.
inline bool BuildBenchLayout(AppEnvironment* env) {
    if (env->BuildLayout()) return true;
    std::fprintf(stderr, "%s: the data folder cannot be used: %s\n", program_invocation_short_name,
                 QZToUtf8ByUnit(env->GetFailureText()).c_str());
    return false;
}

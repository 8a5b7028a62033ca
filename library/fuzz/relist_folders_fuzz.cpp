// Reads arbitrary bytes as the choices of a relist trial (library/testing/relist_trial.h): a small
// tree of folders and photos made in a scratch folder, changes inside a set of its folders, and a
// relist of that set over the first walk, which must equal a fresh whole walk.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "library/testing/relist_trial.h"

namespace {

// Each choice takes one byte; past the input's end every choice is 0.
struct ByteChooser {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t operator()(uint32_t bound) { return at < size ? data[at++] % bound : 0; }
};

// The process's scratch folder, removed when it exits.
struct Scratch {
    std::string path;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/relist_fuzz.XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// A trial takes under a thousand choices: longer inputs add nothing and are passed over.
constexpr size_t kMaxInput = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    if (scratch.path.empty() || size > kMaxInput) return 0;
    ByteChooser choose{data, size};
    std::string differed = RunRelistTrial(scratch.path, choose, choose);
    if (!differed.empty()) {
        std::fprintf(stderr, "relist_folders_fuzz: %s\n", differed.c_str());
        __builtin_trap();
    }
    return 0;
}

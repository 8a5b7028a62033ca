/*
 * Makes a uniquely named folder with mkdtemp under TMPDIR, or under /tmp when that is unset or
 * empty, and removes it recursively on destruction, ignoring errors. WriteFile creates or
 * truncates a file in it.
 */
#include "foundation/testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

KelvoTempDir::KelvoTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvo-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

KelvoTempDir::~KelvoTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string KelvoTempDir::WriteFile(const std::string& name, const std::string& bytes) const {
    std::string path = Join(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// Makes writes past a size fail (EFBIG) for the life of the object, so a test can see what a
// save does when the disk refuses its data; root is not exempt, unlike a read-only folder.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

class KelvoFileSizeLimit {
public:
    explicit KelvoFileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &m_old) != 0) throw std::runtime_error("getrlimit failed");
        // Without this the write past the limit would end the process.
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
    }
    ~KelvoFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_oldHandler);
    }
    KelvoFileSizeLimit(const KelvoFileSizeLimit&) = delete;
    KelvoFileSizeLimit& operator=(const KelvoFileSizeLimit&) = delete;

private:
    rlimit m_old;
    sighandler_t m_oldHandler;
};

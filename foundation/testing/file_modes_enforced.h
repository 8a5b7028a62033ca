// Makes file modes bind the calling thread for the life of the object, root included: the
// thread's effective set loses the capabilities that let root open a file of mode 000
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), and gets them back at the end. Capabilities are per
// thread: only this thread, and threads it starts meanwhile, are bound. For anyone else it
// changes nothing, since modes bind them already.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

class KelvoFileModesEnforced {
public:
    KelvoFileModesEnforced() {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (::syscall(SYS_capget, &m_header, m_old) != 0) throw std::runtime_error("capget failed");
        __user_cap_data_struct bound[2] = {m_old[0], m_old[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) bound[cap / 32].effective &= ~(1u << (cap % 32));
        if (::syscall(SYS_capset, &m_header, bound) != 0) throw std::runtime_error("capset failed");
    }
    ~KelvoFileModesEnforced() { ::syscall(SYS_capset, &m_header, m_old); }
    KelvoFileModesEnforced(const KelvoFileModesEnforced&) = delete;
    KelvoFileModesEnforced& operator=(const KelvoFileModesEnforced&) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_old[2]{};
};

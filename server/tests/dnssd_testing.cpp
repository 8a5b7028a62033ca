/*
 * Helpers shared by the DNS-SD tests: a fixed server id, UTF-8 and upper-case hex text for
 * comparing in assertions, a polling wait used wherever the code under test answers on its own
 * threads, a search of a browse's replies by service name, and a thread count read from
 * /proc/self/task.
 */
#include "server/tests/dnssd_testing.h"

#include <dirent.h>
#include <unistd.h>

#include "foundation/clock.h"

QZUuid TestServerId() {
    // The first three groups are stored low byte first, so 78 56 34 12 reads as 12345678, BC 9A as
    // 9ABC and F0 DE as DEF0, as the instance-name test expects.
    const uint8_t bytes[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    return QZUuid::FromBytes(bytes);
}

std::string ToUtf8(const QZString& text) {
    QZStringA a = QZStringA::FromWide(text);
    // The length is passed explicitly so the std::string holds exactly the converted bytes.
    return std::string(a.GetText(), size_t(a.GetLength()));
}

std::string ToUpperHex(const QZUuid& id) {
    // One extra char for the terminator; true asks for upper-case digits.
    char text[QZUuid::kTextLength + 1];
    id.FormatHex(text, true);
    return text;
}

bool WaitUntil(const std::function<bool()>& condition, int64_t ms) {
    int64_t end = QZMonotonicNowMs() + ms;
    for (;;) {
        // The condition is tested before the deadline check, so even a zero ms still polls once,
        // and a condition that turns true at the last moment still counts.
        if (condition()) return true;
        if (QZMonotonicNowMs() >= end) return false;
        usleep(20 * 1000);
    }
}

QZRefPtr<DnsSdBrowseReply> FindBrowsed(const DnsSdBrowseOperation& browse, const QZString& name) {
    QZArray<QZRefPtr<DnsSdBrowseReply>> replies = browse.GetReplies();
    for (int32_t i = 0; i < replies.Count(); ++i)
        if (replies[i]->serviceName == name) return replies[i];
    return nullptr;
}

int CountThreads() {
    int n = 0;
    // Each entry of /proc/self/task is one thread; "." and ".." are skipped, and 0 comes back if
    // the directory cannot be opened.
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

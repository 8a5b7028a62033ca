/*
 * Reads the machine id file, normalizes its text, appends the salt and derives a name-based UUID
 * from the result. QZSetMachineIdFile changes which file later QZGetMachineId calls read, from any
 * thread. Every failing step returns the default QZUuid.
 */
#include "foundation/machine_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <cerrno>
#include <string>

#include "foundation/strings.h"
#include "platform/retry.h"

namespace {

constexpr char kDefaultIdFile[] = "/etc/machine-id";
// A machine id is 33 bytes; anything much longer is not one.
constexpr size_t kMaxIdFileBytes = 4096;
constexpr char kSalt[] = "7b4jjw4fr01ghhl2phulc900r4kzuzvmsqif21mam4ar143033ucnbnh0ayvwdkq";
static_assert(sizeof kSalt - 1 == 64, "the salt is 64 characters");
constexpr uint8_t kNamespace[QZUuid::kSize] = {0xa3, 0x8a, 0x34, 0x88, 0x9b, 0xf6, 0x17, 0x46,
                                               0x27, 0x15, 0x95, 0x04, 0xc8, 0xa6, 0x96, 0xef};

boost::mutex g_pathLock;
std::string g_idFile;

// The file's bytes; false when it cannot be read or is too long to be an id.
bool ReadIdFile(std::string& out) {
    std::string path;
    {
        boost::lock_guard<boost::mutex> hold(g_pathLock);
        // The path is copied under the lock, so a concurrent QZSetMachineIdFile cannot change it
        // while open runs; an empty override means the default file.
        path = g_idFile.empty() ? kDefaultIdFile : g_idFile;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The extra byte detects an over-long file: reading stops once the buffer is full, and 4097
    // bytes then fail the check below.
    char buffer[kMaxIdFileBytes + 1];
    size_t got = 0;
    for (;;) {
        ssize_t r = RetryOnInterrupt([&] { return read(fd, buffer + got, sizeof buffer - got); });
        // End of file or an error ends reading; the bytes already read are kept.
        if (r <= 0) break;
        got += size_t(r);
        if (got == sizeof buffer) break;
    }
    close(fd);
    if (got > kMaxIdFileBytes) return false;
    out.assign(buffer, got);
    return true;
}

}  // namespace

QZUuid QZGetMachineId() {
    std::string raw;
    if (!ReadIdFile(raw)) return QZUuid();
    QZString text;
    if (!text.AssignUtf8(raw.data(), int32_t(raw.size()))) return QZUuid();
    // Lower-casing and trimming make "ABC\n" and "abc" give the same UUID.
    text = text.ToLower().Trimmed();
    if (text.IsEmpty()) return QZUuid();
    QZStringA name = QZStringA::FromWide(text);
    std::string bytes(name.GetText(), size_t(name.GetLength()));
    bytes.append(kSalt, sizeof kSalt - 1);
    return QZUuid::MakeNameBased(QZUuid::FromBytes(kNamespace), bytes.data(), bytes.size());
}

void QZSetMachineIdFile(const char* path) {
    boost::lock_guard<boost::mutex> hold(g_pathLock);
    // Null stores an empty path, which ReadIdFile reads as the default file.
    g_idFile = path ? path : "";
}

/*
 * Puts the program's shell API on POSIX and desktop services: dlopen and dlsym for modules, XDG
 * folders, process spawning through platform/spawn.h, tables of resources compiled into the
 * program, and fixed answers for the Windows-style queries. QZShellCommand::Run builds its command
 * with BuildCommand, checks the target and the elevation request, then spawns the child and keeps
 * its pid for WaitForExit or Close. The resource tables and the host-name cache are function-local
 * statics, and each has its own mutex.
 */
#include "foundation/shell.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/format.h"
#include "platform/spawn.h"
#include "platform/user_dirs.h"

namespace qz_detail {
int (*g_getHostName)(char* name, size_t size) = gethostname;
}

namespace {

constexpr uint32_t kAdministratorsRid = 544;
constexpr int kComputerNameMaxLength = 256;
constexpr int kVersionTextCapacity = 50;
constexpr char kDesktopOpener[] = "xdg-open";
constexpr char16_t kSystemDirectory[] = u"/usr/bin/";
constexpr char16_t kDefaultResourceType[] = u"BIN";

QZString WithTrailingSlash(QZString path) {
    if (!path.IsEmpty() && path[path.GetLength() - 1] != u'/') path.Append(u"/");
    return path;
}

// "scheme:..." with a scheme of letters, digits, '+', '-' and '.', starting with a letter, and
// more than one character long (so "C:..." stays a file name).
bool LooksLikeUrl(const QZStringA& file) {
    const char* p = file.GetText();
    if (!((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return false;
    int32_t i = 1;
    for (; p[i]; ++i) {
        char c = p[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '-' || c == '.';
        if (!ok) break;
    }
    return p[i] == ':' && i >= 2;
}

bool SameTypeName(const QZString& a, const char16_t* b) {
    int32_t n = a.GetLength();
    // The lengths must match before any unit is compared, and a null record type never matches.
    // Only ASCII A to Z are folded, so "bin" equals "BIN" but other letters compare exactly.
    if (!b || QZStringLength(b) != n) return false;
    for (int32_t i = 0; i < n; ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = char16_t(x + 32);
        if (y >= u'A' && y <= u'Z') y = char16_t(y + 32);
        if (x != y) return false;
    }
    return true;
}

struct ResourceTables {
    boost::mutex lock;
    const QZResourceRecord* table[QZResource::kMaxTables] = {};
    int32_t count[QZResource::kMaxTables] = {};
    int32_t used = 0;
};
ResourceTables& Resources() {
    static ResourceTables tables;
    return tables;
}

// The name is kept as runtime-heap bytes: the cache outlives the library's allocator.
struct ComputerNameCache {
    boost::mutex lock;
    std::string name;
    bool known = false;
    int64_t readAtMs = 0;
};
ComputerNameCache& NameCache() {
    static ComputerNameCache cache;
    return cache;
}

}  // namespace

QZString QZUnquoteFileName(const QZString& file) {
    // Traced: a quoted "a b" with spaces around it is trimmed and loses both quotes. Two quotes
    // alone lose the leading one, and the single quote left then goes as the trailing one, giving
    // empty text. A lone quote is shorter than 2 and stays.
    QZString f = file.Trimmed();
    if (f.GetLength() >= 2) {
        if (f[0] == u'"') f = f.Right(1);
        if (f.GetLength() > 0 && f[f.GetLength() - 1] == u'"') f = f.Left(f.GetLength() - 1);
    }
    return f;
}

// ---- QZModule ----

bool QZModule::Load(const QZString& fileName) {
    QZStringA name = QZStringA::FromWide(fileName);
    return Load(name.GetText());
}

bool QZModule::Load(const char* fileName) {
    // Free runs first, so a failed load leaves no library loaded rather than the previous one.
    Free();
    if (!fileName || !fileName[0]) return false;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here and not at a
    // later call.
    m_handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    return m_handle != nullptr;
}

void QZModule::Free() {
    if (m_handle) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

void* QZModule::GetProc(const char* name) const {
    if (!m_handle || !name || !name[0]) return nullptr;
    return dlsym(m_handle, name);
}

void* QZModule::GetProcW(const char* name) const {
    if (!m_handle || !name) return nullptr;
    size_t n = std::strlen(name);
    if (n < 1 || n >= size_t(kMaxWideExportName)) return nullptr;
    // n is below kMaxWideExportName, so the name, the 'W' and the zero always fit: at most 295 + 2
    // = 297 bytes.
    char wide[kMaxWideExportName + 1];
    std::memcpy(wide, name, n);
    wide[n] = 'W';
    wide[n + 1] = 0;
    return dlsym(m_handle, wide);
}

// ---- Folders ----

QZString QZGetFolderPath(int folderId) {
    if (folderId != kQZFolderMyPictures) return QZString();
    return WithTrailingSlash(QZFromUtf8ByUnit(GetUserSpecialFolder("XDG_PICTURES_DIR", "Pictures")));
}

QZString QZGetSystemDirectory() { return QZString(kSystemDirectory); }

// ---- QZShellCommand ----

bool QZShellCommand::BuildCommand(QZStringA& program, QZArray<QZStringA>& argv) const {
    QZStringA file = QZStringA::FromWide(QZUnquoteFileName(m_file));
    argv.RemoveAll();
    if (file.IsEmpty()) return false;
    // A URL is never run directly, even when a file of that name is executable. Only the
    // executable form gets m_arguments; the opener form passes the file alone.
    if (!LooksLikeUrl(file) && IsExecutableFile(file.GetText())) {
        program = file;
        argv.Add(file);
        for (int32_t i = 0; i < m_arguments.Count(); ++i) argv.Add(QZStringA::FromWide(m_arguments[i]));
        return true;
    }
    program = kDesktopOpener;
    argv.Add(program);
    argv.Add(file);
    return true;
}

int QZShellCommand::Run() {
    Close();
    QZStringA program;
    QZArray<QZStringA> words;
    if (!BuildCommand(program, words)) return kRunFailed;
    // A document that is not there fails now, as it would for the desktop's own shell.
    const char* target = words[words.Count() - 1].GetText();
    bool viaOpener = std::strcmp(program.GetText(), kDesktopOpener) == 0;
    if (viaOpener && !LooksLikeUrl(words[1]) && access(target, F_OK) != 0) return kRunFailed;
    if (m_elevate && !QZIsUserAdmin()) return kRunFailed;

    std::vector<char*> argv;
    for (int32_t i = 0; i < words.Count(); ++i) argv.push_back(const_cast<char*>(words[i].GetText()));
    argv.push_back(nullptr);
    QZStringA folder = QZStringA::FromWide(m_folder);
    SpawnRequest request;
    request.program = program.GetText();
    request.argv = argv.data();
    request.folder = folder.GetText();
    request.searchPath = viaOpener;
    // A shown run shares our terminal; a hidden one gets none.
    if (!m_hidden) {
        // The copies are made at 3 or above with close-on-exec, and the loop after SpawnProcess
        // closes them whether or not the spawn succeeded.
        request.stdinFd = fcntl(0, F_DUPFD_CLOEXEC, 3);
        request.stdoutFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
        request.stderrFd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    }
    pid_t pid = SpawnProcess(request);
    for (int fd : {request.stdinFd, request.stdoutFd, request.stderrFd})
        if (fd >= 0) close(fd);
    if (pid < 0) return kRunFailed;
    m_pid = pid;
    return kRunStarted;
}

uint32_t QZShellCommand::WaitForExit() {
    if (m_pid <= 0) return 0;
    int status = 0;
    bool ok = WaitForChild(m_pid, &status);
    // m_pid is cleared whatever the wait reports, so a second call returns 0 at once. A failed
    // wait also gives 0.
    m_pid = -1;
    return ok ? ExitCodeOfStatus(status) : 0;
}

void QZShellCommand::Close() {
    if (m_pid > 0) ReapChildInBackground(m_pid);
    m_pid = -1;
}

// ---- Resources ----

bool QZRegisterResources(const QZResourceRecord* table, int32_t count) {
    if (!table || count < 1) return false;
    ResourceTables& r = Resources();
    boost::lock_guard<boost::mutex> hold(r.lock);
    // At most kMaxTables (16) registrations; a seventeenth fails. Tables are searched in the order
    // they were registered, so the first one wins a duplicate.
    if (r.used >= QZResource::kMaxTables) return false;
    r.table[r.used] = table;
    r.count[r.used] = count;
    ++r.used;
    return true;
}

QZResource::QZResource(uint32_t id, const char16_t* type)
    : m_id(id), m_name(uint16_t(id & 0xFFFF)), m_type(type ? type : kDefaultResourceType) {}

const uint8_t* QZResource::Lock(uint32_t* outSize) {
    // The search runs only while nothing is cached; Free clears the cache, so the next Lock
    // searches again. Records with null data are skipped. Traced: id 0x10005 has m_name 5 and
    // matches a record whose id is 5 or 0x20005.
    if (!m_data) {
        ResourceTables& r = Resources();
        boost::lock_guard<boost::mutex> hold(r.lock);
        for (int32_t t = 0; t < r.used && !m_data; ++t) {
            for (int32_t i = 0; i < r.count[t]; ++i) {
                const QZResourceRecord& rec = r.table[t][i];
                if ((rec.id & 0xFFFF) == m_name && rec.data && SameTypeName(m_type, rec.type)) {
                    m_data = rec.data;
                    m_size = rec.size;
                    break;
                }
            }
        }
    }
    if (m_data && outSize) *outSize = m_size;
    return m_data;
}

// ---- Queries ----

bool QZIsUserAdmin() { return geteuid() == 0; }

bool QZIsMemberOfBuiltinGroup(uint32_t rid) {
    return rid == kAdministratorsRid && QZIsUserAdmin();
}

bool QZIsWindowsVistaOrLater() { return true; }
bool QZIsWindows8OrLater() { return true; }
bool QZIsWindowsVersionOrLater(uint32_t, uint32_t) { return true; }
bool QZIsDwmCompositionEnabled() { return true; }
bool QZIsWow64() { return false; }

QZString QZGetComputerName() {
    ComputerNameCache& c = NameCache();
    boost::lock_guard<boost::mutex> hold(c.lock);
    int64_t now = QZGetElapsedMs();
    // The difference is taken in 32-bit wrapping arithmetic, so it stays right when the counter
    // crosses 2^32. Read at 4294967000 and now 4294968000, the low words are 4294967000 and 704,
    // and they differ by 1000.
    if (c.known && int32_t(uint32_t(now) - uint32_t(c.readAtMs)) < kQZComputerNameCacheMs)
        return QZFromUtf8ByUnit(c.name);
    char name[kComputerNameMaxLength + 1] = {};
    // On failure nothing is cached, so the next call asks the system again.
    if (qz_detail::g_getHostName(name, kComputerNameMaxLength) != 0) return QZString();
    // gethostname may leave a truncated name without a zero. The buffer holds one unit more than
    // the size passed, and that unit is forced to zero.
    name[kComputerNameMaxLength] = 0;
    c.name = name;
    c.known = true;
    c.readAtMs = now;
    return QZFromUtf8ByUnit(c.name);
}

int QZGetComputerNameMaxLength() { return kComputerNameMaxLength; }

QZString QZFormatVersion(const QZVersion& v) {
    char16_t buffer[kVersionTextCapacity];
    int n;
    // A build of -1 gives two parts whatever the revision holds. A result below 1 from the
    // formatter gives empty text.
    if (v.build == -1)
        n = QZSnprintfW(buffer, kVersionTextCapacity, u"%d.%d", v.major, v.minor);
    else if (v.revision != -1)
        n = QZSnprintfW(buffer, kVersionTextCapacity, u"%d.%d.%d.%d", v.major, v.minor, v.build,
                        v.revision);
    else
        n = QZSnprintfW(buffer, kVersionTextCapacity, u"%d.%d.%d", v.major, v.minor, v.build);
    if (n < 1) return QZString();
    return QZString(buffer);
}

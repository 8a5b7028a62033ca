// Thin services over the operating system: loading a shared library and looking up its exports,
// the user's folders, running a program or opening a document through the desktop, resources
// compiled into the program, and a few system queries.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"

// A loaded shared library (dlopen); destroying the object unloads it.
class QZModule : public QZAllocClass {
public:
    // Export names of this many characters or more get no wide form.
    static constexpr int32_t kMaxWideExportName = 296;

    QZModule() = default;
    ~QZModule() { Free(); }
    QZModule(const QZModule&) = delete;
    QZModule& operator=(const QZModule&) = delete;

    // Unloads a library loaded before; false for an empty name or when the load fails.
    bool Load(const QZString& fileName);
    bool Load(const char* fileName);
    void Free();
    bool IsLoaded() const { return m_handle != nullptr; }
    // Null without a library or for an empty name.
    void* GetProc(const char* name) const;
    // The export of name + "W"; null for names of 0 or kMaxWideExportName characters or more.
    void* GetProcW(const char* name) const;

private:
    void* m_handle = nullptr;
};

// A file name as a command or a program path may quote it: white space trimmed at both
// ends, then, for two or more characters, one leading and then one trailing double quote removed.
QZString QZUnquoteFileName(const QZString& file);

// Folder ids the program asks for (the registry-era numbers).
constexpr int kQZFolderMyPictures = 39;

// The folder with a trailing '/', or the empty text for an id this system does not know or a
// folder it cannot name. My Pictures is the XDG user dir XDG_PICTURES_DIR (default ~/Pictures).
QZString QZGetFolderPath(int folderId);
// The folder of the system's own programs, with a trailing '/'.
QZString QZGetSystemDirectory();

// Runs a program with an argument vector, or hands a URL or document to the desktop's default
// handler (xdg-open). No text is ever given to a shell.
class QZShellCommand : public QZMTRefClass {
public:
    // Run results.
    static constexpr int kRunStarted = 0;
    static constexpr int kRunFailed = 2;

    QZShellCommand() = default;
    ~QZShellCommand() override { Close(); }

    // Trimmed, and one enclosing pair of double quotes removed, when run.
    void SetFile(const QZString& file) { m_file = file; }
    // The arguments after the program's own name, each one word as it stands.
    void SetArguments(const QZArray<QZString>& arguments) { m_arguments = arguments; }
    void AddArgument(const QZString& argument) { m_arguments.Add(argument); }
    void SetFolder(const QZString& folder) { m_folder = folder; }
    // Asks for the rights of the administrator: a run that would need them fails with
    // kRunFailed, since this program asks for no elevation.
    void SetElevate(bool elevate) { m_elevate = elevate; }
    // The next run is given no terminal: its standard streams lead to /dev/null.
    void SetHidden() { m_hidden = true; }
    bool IsHidden() const { return m_hidden; }

    // kRunStarted with the child held for WaitForExit or Close, else kRunFailed. An executable
    // file is run with the arguments; anything else (a URL, a document) is opened with xdg-open.
    int Run();
    // 0 at once when nothing runs; else waits without limit and returns the exit code (128 plus
    // the signal for a child ended by one).
    uint32_t WaitForExit();
    // Lets go of a running child; it is reaped in the background when it ends.
    void Close();
    pid_t GetProcessId() const { return m_pid; }

    // The program and argument vector Run would start (the handler's for a URL or document).
    // False when the file is empty.
    bool BuildCommand(QZStringA& program, QZArray<QZStringA>& argv) const;

private:
    QZString m_file;
    QZArray<QZString> m_arguments;
    QZString m_folder;
    bool m_elevate = false;
    bool m_hidden = false;
    pid_t m_pid = -1;
};

// One resource compiled into the program: its type ("BIN" for raw data such as PNG artwork), its
// id and its bytes, which live as long as the program.
struct QZResourceRecord {
    const char16_t* type;
    uint32_t id;
    const uint8_t* data;
    uint32_t size;
};

// Makes a table of resources known to QZResource (the program does this once at start, before
// any look-up). False when the table is empty or no more tables can be taken.
bool QZRegisterResources(const QZResourceRecord* table, int32_t count);

class QZResource : public QZAllocClass {
public:
    static constexpr int32_t kMaxTables = 16;

    // A null type means "BIN".
    QZResource(uint32_t id, const char16_t* type);
    // The data of the resource (cached after the first look-up), its size into outSize; null when
    // no registered table holds it. Types compare without regard to ASCII case, ids by their low
    // 16 bits.
    const uint8_t* Lock(uint32_t* outSize = nullptr);
    void Free() {
        m_data = nullptr;
        m_size = 0;
    }

private:
    uint32_t m_id;
    uint16_t m_name;
    QZString m_type;
    const uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
};

// Runs with the effective user id 0.
bool QZIsUserAdmin();
// Only the administrators' group (544) is known: membership is QZIsUserAdmin.
bool QZIsMemberOfBuiltinGroup(uint32_t rid);
// The Windows version tests answer as a current system would: true.
bool QZIsWindowsVistaOrLater();
bool QZIsWindows8OrLater();
bool QZIsWindowsVersionOrLater(uint32_t major, uint32_t minor);
// Desktops here composite: true.
bool QZIsDwmCompositionEnabled();
// No 32-bit-on-64-bit layer here: false.
bool QZIsWow64();

// The host name (gethostname), read again at most every kComputerNameCacheMs.
constexpr int64_t kQZComputerNameCacheMs = 5000;
QZString QZGetComputerName();
int QZGetComputerNameMaxLength();

struct QZVersion {
    int32_t major = -1;
    int32_t minor = -1;
    int32_t build = -1;
    int32_t revision = -1;
};
// "2.1", "1.2.3" or "1.2.3.4" (parts from the build on are left out while -1).
QZString QZFormatVersion(const QZVersion& version);

namespace qz_detail {
// Tests watch how often the system is asked for the host name.
extern int (*g_getHostName)(char* name, size_t size);
}

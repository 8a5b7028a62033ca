// QZFolderLock: one process at a time on a folder. The holder keeps an exclusive flock() on a
// lock file inside the folder, through a close-on-exec descriptor it keeps open, and records its
// process id in that file once it holds it, so that a second start can name the holder.
//
// The kernel frees the lock when the holder's descriptor closes, however the process ends: a
// holder killed outright leaves a file whose id is stale, never a lock. The lock belongs to the
// open file, not to the process, so two holders in one process exclude each other as two
// processes do.
//
// A second start only opens and reads the file: it writes nothing in the folder. What the file
// says is not trusted: an id is taken only when it is a plain decimal number of a process that
// exists, and the process's name only as printable text.
//
// The lock is never skipped where the folder can be written: two programs that each ran without
// it would write the same files over each other. Whether the folder can be written is asked of
// the folder itself (this user's write access to it, its file system not mounted read-only),
// never read from which call failed first. The lock file is never opened through a symbolic
// link, nor written into while it has another name (a hard link to another file of the user's):
// such a thing in its place is removed, only while it is still that same one, and a file of this
// program's own made there anew. A hard link is removed while its lock is held, which keeps every
// other start off it. A symbolic link cannot be locked, so it is removed under a lock on the
// folder itself; where the folder cannot be opened for that (its owner may write but not read
// it), it is told instead, since a start racing this one might have put its locked file there
// meanwhile. So is anything else in its place that cannot be opened as a plain file (a folder, a
// FIFO, a file this user may not open), and a lock the system refuses (a file system without
// locks): for a person to clear. Each lock taken is checked to be on the file the name still
// gives; a start that locked a file just replaced looks again. Only a folder that cannot be
// written, without a lock file in it, is run on without the lock: nothing written there can
// clash.
#pragma once

#include <cstdint>
#include <string>

// The lock file's name inside the folder it guards.
constexpr char kQZFolderLockName[] = "kelvo.lock";

class QZFolderLock {
public:
    enum Result {
        kHeld,        // this object holds the folder
        kInUse,       // another holder has it; GetHolder says who, as far as it can be known
        kUnusable,    // what is in the lock file's place cannot be used; DescribeProblem says why
        kUnavailable  // a folder that cannot be written holds no lock file (or one the system will
                      // not lock), or there is no folder
    };

    QZFolderLock() = default;
    ~QZFolderLock() { Release(); }
    QZFolderLock(const QZFolderLock&) = delete;
    QZFolderLock& operator=(const QZFolderLock&) = delete;

    // Takes the lock of folder without waiting, creating the lock file when it is missing, a
    // symbolic link or a hard link; kHeld also when this object already holds it. A file that
    // can only be opened for reading is still locked (the id is not recorded then). kUnusable
    // also when the system refuses the lock on a folder that can be written, or when the file
    // keeps being replaced by others while this start takes it.
    Result Take(const std::string& folder);
    // Lets the lock go (nothing when not held). The file stays: removing it would let a second
    // start lock a new file while a third still waits on the old one.
    void Release();
    bool IsHeld() const { return m_fd >= 0; }

    // After kInUse: the holder's process id as its record gives it (0 when the record is missing,
    // unreadable or names no running process) and the process's name (empty when unknown).
    int32_t GetHolderPid() const { return m_holderPid; }
    const std::string& GetHolderName() const { return m_holderName; }
    // "kelvo_runner (process 1234)", "process 1234", or "another program" when nothing is known.
    std::string DescribeHolder() const;
    // After kUnusable: what is wrong with the lock file and what to do, to follow its path ("is a
    // folder; remove it, then start again").
    const std::string& DescribeProblem() const { return m_problem; }

private:
    void ReadHolder(int fd);
    // Keeps the problem for DescribeProblem, with the system's error when one is given, and what
    // to do (advice; by default: remove it, or, after an error, since it is then not known what
    // is in the way, make it a file this user can open), and gives kUnusable.
    Result Unusable(const char* problem, int error = 0, const char* advice = nullptr);

    int m_fd = -1;
    int32_t m_holderPid = 0;
    std::string m_holderName;
    std::string m_problem;
};

// The process id in a lock file's record: decimal digits, an optional newline and nothing else,
// within the kernel's widest process id. 0 for anything else.
int32_t QZParseFolderLockRecord(const char* data, size_t size);
// The running process's short name (/proc/<pid>/comm), printable characters only; empty when
// the process does not exist or its name cannot be read.
std::string QZProcessName(int32_t pid);

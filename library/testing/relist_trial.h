// A check of RelistFolders against a whole walk on trees made on disk, shared by the randomized
// test and the fuzz target. A trial builds a tree of folders and photos, walks it whole, changes
// it only inside a set of folders, relists that set over the first walk and compares the result
// with a fresh whole walk: they must be equal, and the relist must say it changed something
// exactly when the tree changed.
//
// Names draw on units that sort around '/' (' ', '-', '.'), letters, multi-byte UTF-8 and bytes
// that are not UTF-8, so siblings often sort between a folder and its sub-folders as strings.
// The set mixes folders with their sub-folders, such siblings, the root, folders that go or
// become links or files, names that do not exist, lie outside the root or name a photo, repeats
// and trailing separators.
//
// Every choice comes from a source that gives a value below a bound: a seeded engine in the test,
// the input's bytes in the fuzz target. Needs nothing but the library and the system.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/paths.h"
#include "library/indexing/folder_scan.h"
#include "platform/path_inside.h"

namespace relist_trial_detail {

// Caps that keep one trial to a few milliseconds.
constexpr uint32_t kMaxFolders = 14;
constexpr uint32_t kMaxPhotosPerFolder = 4;
constexpr uint32_t kMaxNameParts = 3;
constexpr uint32_t kMaxSetSize = 6;
constexpr uint32_t kMaxChanges = 8;

// ' ', '-' and '.' sort below '/', the rest above it; U+E000 sorts after the surrogates of U+1F600
// in UTF-16 though before it in bytes; 0xFF and a lone 0xE9 are no UTF-8.
const char* const kNameParts[] = {"a", "b", "A", "0", " ", "-", ".", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                  "\xEE\x80\x80", "\xFF", "\xE9"};
constexpr uint32_t kFirstPartBelowSeparator = 4, kPartsBelowSeparator = 3;
const char* const kExtensions[] = {".jpg", ".JPG", ".jpeg", ".png", ".gif", ".txt", ""};

inline std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || name.empty()) return folder + name;
    return folder + "/" + name;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether every level from root down to the folder is a folder and none a link: what the walk
// enters, and where a change stays in the tree (written through a link it would land elsewhere).
inline bool Entered(const std::string& root, const std::string& relative) {
    std::string path = root;
    for (size_t at = 0; at <= relative.size();) {
        size_t end = relative.find('/', at);
        if (end == std::string::npos) end = relative.size();
        if (end > at) path += "/" + relative.substr(at, end - at);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        at = end + 1;
    }
    return true;
}

// A photo (or any file) with a size and last-write time of its own.
inline void WriteFile(const std::string& path, int stamp) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string bytes(size_t(stamp % 61 + 1), 'p');
    (void)!::write(fd, bytes.data(), bytes.size());
    struct timespec times[2] = {{1600000000 + stamp * 60, 0}, {1600000000 + stamp * 60, 0}};
    ::futimens(fd, times);
    ::close(fd);
}

inline void RemoveAll(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

template <class Choose>
class Trial {
public:
    Trial(const std::string& base, Choose& build, Choose& change)
        : m_base(base), m_root(base + "/tree"), m_build(build), m_change(change), m_choose(&build) {}

    // "" when the relist agreed with the whole walk, else what differed.
    std::string Run() {
        RemoveAll(m_root);
        m_choose = &m_build;
        Build();
        m_choose = &m_change;
        QZString root = QZGetCanonicalFolder(QZPathFromNative(m_root));
        PhotoListing before;
        if (!ListPhotoTree(root, &before, nullptr, nullptr, nullptr)) return "the first walk failed";
        std::vector<std::string> set = PickSet();
        Change(set);
        PhotoListing after;
        if (!ListPhotoTree(root, &after, nullptr, nullptr, nullptr)) return "the second walk failed";
        std::vector<QZString> folders;
        for (const std::string& folder : set) folders.push_back(QZPathFromNative(folder));
        PhotoListing relisted;
        bool changed = false;
        if (!RelistFolders(before, root, folders, &relisted, &changed, nullptr, nullptr, nullptr))
            return "the relist failed";
        std::string said;
        if (changed != !(before == after))
            said = changed ? "changed, though nothing did; " : "unchanged, though it was; ";
        const PhotoListing& now = changed ? relisted : before;
        if (said.empty() && now == after) return std::string();
        return said + Describe(set, now, after);
    }

private:
    // A value below count, 0 when there is nothing to choose from.
    uint32_t Draw(size_t count) { return count == 0 ? 0 : (*m_choose)(uint32_t(count)); }

    // The name of a folder in folder (or the parent's own name, when there is none).
    std::string SiblingName(const std::string& folder) {
        std::vector<std::string> names;
        for (const std::string& other : m_folders) {
            size_t cut = other.rfind('/');
            std::string parent = cut == std::string::npos ? std::string() : other.substr(0, cut);
            if (!other.empty() && parent == folder)
                names.push_back(other.substr(cut == std::string::npos ? 0 : cut + 1));
        }
        if (names.empty()) return folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
        return names[Draw(names.size())];
    }

    // Half the names begin with a sibling's name, half of those going on with a unit below '/', so
    // that names such as "a", "a b" and "a-b" sit side by side.
    std::string NewName(const std::string& folder, const char* extension) {
        uint32_t parts = 1 + Draw(kMaxNameParts);
        std::string name;
        if (Draw(2)) {
            name = SiblingName(folder);
            if (Draw(2)) name += kNameParts[kFirstPartBelowSeparator + Draw(kPartsBelowSeparator)];
        }
        for (uint32_t i = 0; i < parts; ++i) name += kNameParts[Draw(std::size(kNameParts))];
        name += extension;
        if (name == "." || name == ".." || Exists(Join(m_root, Join(folder, name)))) return std::string();
        return name;
    }

    void AddPhoto(const std::string& folder) {
        std::string name = NewName(folder, kExtensions[Draw(std::size(kExtensions))]);
        if (name.empty()) return;
        std::string relative = Join(folder, name);
        WriteFile(Join(m_root, relative), ++m_stamp);
        m_files.push_back(relative);
    }

    std::string AddFolder(const std::string& parent) {
        std::string name = NewName(parent, "");
        if (name.empty() || ::mkdir(Join(m_root, Join(parent, name)).c_str(), 0755) != 0) return std::string();
        m_folders.push_back(Join(parent, name));
        return m_folders.back();
    }

    void Build() {
        m_folders = {""};
        m_files.clear();
        ::mkdir(m_base.c_str(), 0755);
        ::mkdir(m_root.c_str(), 0755);
        // Beside the tree, names that begin with its own and sort between it and what is inside it.
        for (const char* beside : {"/tree x", "/tree-x", "/elsewhere"})
            if (::mkdir((m_base + beside).c_str(), 0755) == 0) WriteFile(m_base + beside + "/o.jpg", 1);
        uint32_t folders = Draw(kMaxFolders + 1);
        for (uint32_t i = 0; i < folders; ++i) AddFolder(m_folders[Draw(m_folders.size())]);
        for (size_t i = 0; i < m_folders.size(); ++i) {
            uint32_t photos = Draw(kMaxPhotosPerFolder + 1);
            for (uint32_t k = 0; k < photos; ++k) AddPhoto(m_folders[i]);
        }
    }

    std::string AnyFolder() { return m_folders[Draw(m_folders.size())]; }

    // Absolute names, as the mount table gives them, some with trailing separators.
    std::vector<std::string> PickSet() {
        std::vector<std::string> set;
        uint32_t size = 1 + Draw(kMaxSetSize);
        for (uint32_t i = 0; i < size; ++i) {
            switch (Draw(11)) {
                case 0:
                    set.push_back(Join(m_root, AnyFolder()));
                    break;
                case 1:
                    set.push_back(Join(m_root, AnyFolder()) + (Draw(2) ? "/" : "//"));
                    break;
                case 2:
                case 9:
                case 10: {
                    // A folder, some of the folders inside it, and the siblings whose names begin
                    // with its name: those that sort between them as strings.
                    std::string folder = AnyFolder();
                    set.push_back(Join(m_root, folder));
                    for (const std::string& other : m_folders) {
                        if (other.size() <= folder.size() || other.compare(0, folder.size(), folder) != 0) continue;
                        bool inside = folder.empty() || other[folder.size()] == '/';
                        bool sibling = !folder.empty() && other.find('/', folder.size()) == std::string::npos;
                        if (sibling || (inside && Draw(2))) set.push_back(Join(m_root, other));
                    }
                    break;
                }
                case 3:
                    set.push_back(Draw(2) ? m_root : m_root + "/");
                    break;
                case 4: {
                    // Nothing there yet; a change may make it.
                    std::string parent = AnyFolder();
                    std::string name = NewName(parent, "");
                    if (!name.empty()) set.push_back(Join(m_root, Join(parent, name)));
                    break;
                }
                case 5: {
                    const char* outside[] = {"/tree x", "/tree-x", "/elsewhere", "", "/tree/.."};
                    set.push_back(m_base + outside[Draw(std::size(outside))]);
                    break;
                }
                case 6:
                    set.push_back(Draw(2) ? std::string("/") : std::string("tree"));
                    break;
                case 7:
                    if (!m_files.empty()) set.push_back(Join(m_root, m_files[Draw(m_files.size())]));
                    break;
                case 8:
                    if (!set.empty()) set.push_back(set[Draw(set.size())]);
                    break;
            }
        }
        return set;
    }

    // Changes only what lies in the set's folders: the relist must then see all of it.
    void Change(const std::vector<std::string>& set) {
        auto inSet = [&](const std::string& relative) {
            std::string path = Join(m_root, relative);
            for (const std::string& folder : set)
                if (folder.size() > 0 && folder[0] == '/' && PathIsOrLiesInside(path, folder) &&
                    PathIsOrLiesInside(folder, m_root) && folder.find("/..") == std::string::npos)
                    return true;
            return false;
        };
        std::vector<std::string> changeable;
        for (const std::string& folder : m_folders)
            if (inSet(folder)) changeable.push_back(folder);
        uint32_t changes = Draw(kMaxChanges + 1);
        for (uint32_t i = 0; i < changes; ++i) {
            std::string folder = changeable.empty() ? std::string() : changeable[Draw(changeable.size())];
            uint32_t what = Draw(8);
            if (what == 7) {
                // A folder of the set that was not there comes, with a photo.
                if (set.empty()) continue;
                const std::string& named = set[Draw(set.size())];
                if (!PathLiesInside(named, m_root) || Exists(named)) continue;
                std::string relative = named.substr(m_root.size() + 1);
                while (!relative.empty() && relative.back() == '/') relative.pop_back();
                size_t cut = relative.rfind('/');
                std::string parent = relative.substr(0, cut == std::string::npos ? 0 : cut);
                if (!inSet(relative) || !Entered(m_root, parent)) continue;
                if (::mkdir(named.c_str(), 0755) != 0) continue;
                m_folders.push_back(relative);
                changeable.push_back(relative);
                AddPhoto(relative);
                continue;
            }
            if (!inSet(folder) || !Entered(m_root, folder)) continue;
            switch (what) {
                case 0:
                    AddPhoto(folder);
                    break;
                case 1:
                case 2: {
                    // A photo of this folder goes, or is written again with another size and time.
                    for (const std::string& file : m_files) {
                        if (file.compare(0, folder.size(), folder) != 0 ||
                            (!folder.empty() && (file.size() <= folder.size() || file[folder.size()] != '/')) ||
                            file.find('/', folder.empty() ? 0 : folder.size() + 1) != std::string::npos ||
                            !Exists(Join(m_root, file)))
                            continue;
                        if (what == 1)
                            ::unlink(Join(m_root, file).c_str());
                        else
                            WriteFile(Join(m_root, file), ++m_stamp);
                        break;
                    }
                    break;
                }
                case 3: {
                    std::string made = AddFolder(folder);
                    if (!made.empty()) changeable.push_back(made);
                    if (!made.empty() && Draw(2)) AddPhoto(made);
                    break;
                }
                case 4:
                    if (!folder.empty()) RemoveAll(Join(m_root, folder));
                    break;
                case 5:
                case 6: {
                    if (folder.empty()) break;
                    std::string path = Join(m_root, folder);
                    RemoveAll(path);
                    if (what == 6) {
                        WriteFile(path, ++m_stamp);  // a file where the folder was
                        break;
                    }
                    const std::string targets[] = {m_root, Join(m_root, AnyFolder()), m_base + "/elsewhere", "..",
                                                   m_base + "/none"};
                    (void)!::symlink(targets[Draw(std::size(targets))].c_str(), path.c_str());
                    break;
                }
            }
        }
    }

    static std::string Shown(const std::string& bytes) {
        std::string shown;
        for (unsigned char c : bytes) {
            if (c >= 0x20 && c < 0x7F) {
                shown += char(c);
            } else {
                const char digits[] = "0123456789ABCDEF";
                shown += std::string("\\x") + digits[c >> 4] + digits[c & 15];
            }
        }
        return shown;
    }

    static std::string Shown(const QZString& path) { return Shown(std::string(QZNativeFromPath(path).GetText())); }

    std::string Describe(const std::vector<std::string>& set, const PhotoListing& now, const PhotoListing& whole) {
        std::string text = "relisting";
        for (const std::string& folder : set) text += " \"" + Shown(folder) + "\"";
        text += " gave " + std::to_string(now.size()) + " photos, a whole walk " + std::to_string(whole.size());
        size_t i = 0;
        while (i < now.size() && i < whole.size() && now[i] == whole[i]) ++i;
        text += "; first difference at " + std::to_string(i) + ": ";
        text += i < now.size() ? Shown(now[i].path) : std::string("(end)");
        text += " against ";
        text += i < whole.size() ? Shown(whole[i].path) : std::string("(end)");
        return text;
    }

    std::string m_base, m_root;
    Choose& m_build;
    Choose& m_change;
    Choose* m_choose;  // the one of the two in use
    std::vector<std::string> m_folders;  // relative to the root, "" the root itself
    std::vector<std::string> m_files;
    int m_stamp = 1;
};

}  // namespace relist_trial_detail

// Builds a tree in base (a folder of the caller's; its "tree", "tree x", "tree-x", "elsewhere"
// are made again) by build's choices, relists a set of its folders after changes inside them,
// both by change's choices, and compares with a whole walk. A chooser is called with a bound and
// gives a value below it; the same build choices give the same tree again. "" when they agreed,
// else what differed.
template <class Choose>
std::string RunRelistTrial(const std::string& base, Choose& build, Choose& change) {
    return relist_trial_detail::Trial<Choose>(base, build, change).Run();
}

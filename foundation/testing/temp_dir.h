// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

class KelvoTempDir {
public:
    KelvoTempDir();
    ~KelvoTempDir();
    KelvoTempDir(const KelvoTempDir&) = delete;
    KelvoTempDir& operator=(const KelvoTempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // Path of a name inside the folder.
    std::string Join(const std::string& name) const { return m_path + "/" + name; }
    // Writes bytes to a file inside the folder; returns its path.
    std::string WriteFile(const std::string& name, const std::string& bytes) const;

private:
    std::string m_path;
};

// Environment variables set for one test and put back afterwards, and an application environment
// laid out in a test's own folder.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "foundation/strings.h"
#include "library/app_environment.h"

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (const auto& [name, old] : m_saved) {
            if (old.first)
                setenv(name.c_str(), old.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // Sets the variable, or removes it for a null value.
    void Set(const char* name, const char* value) {
        if (!m_saved.count(name)) {
            const char* old = std::getenv(name);
            m_saved[name] = {old != nullptr, old ? old : ""};
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    std::map<std::string, std::pair<bool, std::string>> m_saved;
};

inline QZString TestWide(const std::string& utf8) {
    QZString out;
    out.AssignUtf8(utf8.c_str(), int32_t(utf8.size()));
    return out;
}

inline std::string TestUtf8(const QZString& wide) {
    QZStringA a = QZStringA::FromWide(wide);
    return std::string(a.GetText(), size_t(a.GetLength()));
}

// An environment whose data folder is the given one, laid out.
inline QZRefPtr<AppEnvironment> MakeTestEnvironment(const std::string& dataFolder) {
    QZRefPtr<AppEnvironment> env(new AppEnvironment());
    env->SetDataFolder(TestWide(dataFolder));
    if (!env->BuildLayout()) return nullptr;
    return env;
}

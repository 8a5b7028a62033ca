// The per-user folders of the XDG base and user-dirs conventions, and the private folder in which
// the single-instance lock and command socket live.
#pragma once

#include <string>

// $HOME, else the password database's home of the effective user; empty when neither is known.
std::string GetHomeFolder();
// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config; empty without a home.
std::string GetUserConfigFolder();
// The folder a user-dirs.dirs entry (e.g. "XDG_PICTURES_DIR") names in the user's config folder,
// with "$HOME" expanded; `fallback` below the home folder when the file has no such entry.
// Empty when nothing can be made of it.
std::string GetUserSpecialFolder(const char* key, const char* fallback);

// The private folder of the effective user: $XDG_RUNTIME_DIR/kelvo when XDG_RUNTIME_DIR is set,
// else /tmp/kelvo-<uid>. Created with mode 0700 when missing; false unless it is then a real
// directory (not a link) owned by the effective user that no one else may enter.
bool PrepareUserRuntimeFolder(std::string& out);
// Tests put a folder of their own in place of the above (empty restores it).
void SetUserRuntimeFolderOverride(const std::string& folder);

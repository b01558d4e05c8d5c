#pragma once
// Per-user folders (the XDG equivalents of the Windows shell folders).
#include <string>

namespace platform {

// The roaming application-data folder: $XDG_DATA_HOME, else ~/.local/share.
// Empty when neither can be determined.
std::string appDataDir();
// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
std::string configDir();
// The per-user cache folder: $XDG_CACHE_HOME, else ~/.cache.
std::string cacheDir();
// A folder only this user can enter (0700), for the fixed names other code
// would otherwise put in a shared /tmp: $XDG_RUNTIME_DIR/tarnwick when set,
// else <cache>/tarnwick/tmp. Created on first use; empty when it cannot be
// made private.
std::string privateTempDir();
// Creates a folder and its parents; true when it exists afterwards.
bool makePath(const std::string& dir, unsigned mode = 0755);

}  // namespace platform

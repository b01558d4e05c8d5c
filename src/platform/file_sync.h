#pragma once
// Durability helpers: what FlushFileBuffers and MoveFileEx(WRITE_THROUGH) give
// on Windows.
#include <string>

namespace platform {
// fsync of an open descriptor; true on success.
bool syncFd(int fd);
// Opens the file and fsyncs it; true on success.
bool syncFile(const std::string& path);
// fsyncs the folder that holds path (so a rename or create is durable).
bool syncParentDir(const std::string& path);
// rename(from, to) within one folder, then fsync of the folder.
bool replaceFile(const std::string& from, const std::string& to);
// Whether a small file can be written in folder now: 0 when it can, else the
// errno of the step that failed. The trial file is removed either way.
int folderWriteError(const std::string& folder);
}  // namespace platform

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
// Appends bytes to path (created 0600 when missing) and syncs them; a new
// file's folder is synced too. When the file's last byte is not a line break
// (a line cut short earlier) one goes first, so that line stays on its own.
// A failed append cuts the file back to its length before it, so a later
// append is never glued to a fragment. false with errno's text in *error;
// *opened tells whether the file was open when it failed (a write or a sync
// failed, not the opening).
bool appendLine(const std::string& path, const std::string& bytes, std::string* error = nullptr,
                bool* opened = nullptr);
// What tells one version of a file from another without reading it.
struct FileStamp {
  bool exists = false;
  unsigned long long device = 0, inode = 0;
  long long size = 0, modifiedNs = 0;
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modifiedNs == o.modifiedNs;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};
FileStamp fileStamp(const std::string& path);
// A second name for the file at from (a hard link). Not synced: a later sync
// of the folder (as replaceFile does) makes it durable with what came after.
bool hardLink(const std::string& from, const std::string& to);
// Whether a failed file call's errno passes and says nothing about the file:
// too many open files (the process's or the system's), no memory, an
// interrupted or would-block call. Such a file is tried again later, never
// taken for damaged.
bool isPassingFileError(int error);
// Opens path read-only (close-on-exec); a passing failure is tried again a few
// times, briefly. The descriptor, or -1 with errno set by the last try.
int openForReading(const std::string& path);
}  // namespace platform

#pragma once
// The program files beside the node (what GetFileAttributes, DeleteFile and
// MoveFileEx give the Windows build). Results are errno values, 0 for success:
// ENOENT where Windows says "file not found", EACCES or EPERM for "access
// denied".
#include <string>

namespace platform {

// Something (a file, a folder, anything) is at path.
bool pathExists(const std::string& path);
// Something that is not a folder is at path (links followed).
bool isFile(const std::string& path);

// Removes the file at path (never a folder): 0 or errno.
int removeFile(const std::string& path);

// Moves from to to without ever replacing what is at to (EEXIST then, and
// nothing moves): 0 or errno. Where the file system cannot rename without
// replacing, it links the new name and unlinks the old one instead.
int moveWithoutReplacing(const std::string& from, const std::string& to);

// That second way on its own: link to, then unlink from; when the unlink
// fails the new name is taken away again. 0 or errno.
int moveByLinking(const std::string& from, const std::string& to);

}  // namespace platform

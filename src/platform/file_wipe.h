#pragma once
// Overwriting a file in place: what CreateFileW without sharing, with
// write-through and FILE_FLAG_OPEN_REPARSE_POINT plus WriteFile and
// FlushFileBuffers give on Windows.
#include <cstdint>
#include <string>

namespace platform {

struct ZeroFillResult {
  bool opened = false;     // an existing regular file with one link was opened
  bool ok = false;         // every byte asked for was written and flushed
  std::uint64_t size = 0;  // the file's size when opened
  int writes = 0;          // write calls made
};

// Opens an existing file for writing without following a final symbolic link,
// refuses anything but a regular file with exactly one link, then writes zeros
// from offset 0 in chunks of at most chunkBytes until min(size, limit) bytes
// are written, and flushes them to the disk. Never creates, truncates or
// extends the file.
ZeroFillResult zeroFillFile(const std::string& path, std::uint64_t limit, std::uint32_t chunkBytes);

// Removes a directory entry (a link is removed, not its target); true on
// success.
bool removeFileEntry(const std::string& path);

}  // namespace platform

#pragma once
// Document sections shared with the render worker (what CreateFileMapping and
// MapViewOfFile give the Windows build): sealed in-memory files.
#include <cstddef>

namespace platform {

// An anonymous in-memory file holding a copy of data, sealed so that nobody,
// the creator included, can change, grow or shrink it afterwards. Returns its
// descriptor (closed on exec), or -1 with errno set; *copyFailed (when given)
// tells a file that was made but could not be filled and sealed from one
// that could not be made at all.
int createSection(const void* data, std::size_t length, bool* copyFailed = nullptr);

// The same in two steps, for a worker started before its document is known:
// an empty section (descriptor or -1), then, once the document is there, its
// copy written in and sealed as above. False when the copy or a seal failed
// (a seal fails while anyone holds a writable mapping of the file).
int createEmptySection();
bool fillAndSealSection(int fd, const void* data, std::size_t length);

// The size of a section that is sealed against writing, growing and
// shrinking; false for an unsealed or empty one.
bool sealedSectionSize(int fd, std::size_t* length);

// Maps exactly length bytes of a section read-only. Null on failure with the
// system error in *error: also when length is 0 or runs past the section's
// end (reading there would fault).
const unsigned char* mapSectionReadOnly(int fd, std::size_t length, int* error);
void unmapSection(const unsigned char* view, std::size_t length);

}  // namespace platform

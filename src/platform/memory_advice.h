#pragma once
// Advice to the kernel about how a block of the process's memory is used.
#include <cstddef>

namespace platform {
// The block is large and filled at once (a whole file read into memory): the
// kernel may back it with large pages, so filling it takes a few hundred page
// faults instead of tens of thousands. Only a hint; nothing when the kernel
// does not take it, and nothing for a block smaller than one large page.
void adviseLargePages(void* data, std::size_t size);
}  // namespace platform

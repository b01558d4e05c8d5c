#include "platform/memory_advice.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void adviseLargePages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Only the whole large pages inside the block: the advice covers whole
  // pages, and the block's neighbours are none of its business.
  constexpr std::uintptr_t kLarge = 2u << 20;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
  if (data && to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace platform

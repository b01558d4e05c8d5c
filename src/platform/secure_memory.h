#pragma once
// Memory that held document bytes or pixels made from them is overwritten
// with zeros before it is released (SecureZeroMemory on Windows): the
// compiler may not drop these stores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

inline void secureZero(void* p, std::size_t n) {
  if (p && n) explicit_bzero(p, n);
}

// Zero-fills n bytes at p and gives the whole pages among them back to the
// system (they read as zero from then on): for a buffer emptied while it is
// copied, so that the copy does not double what is resident.
inline void wipeAndReleasePages(void* p, std::size_t n) {
  if (!p || !n) return;
  secureZero(p, n);
  const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (std::uintptr_t(p) + page - 1) & ~(page - 1);
  const std::uintptr_t to = (std::uintptr_t(p) + n) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Zero-fills and frees a block from malloc.
inline void wipeAndFree(void* p, std::size_t n) {
  if (!p) return;
  secureZero(p, n);
  std::free(p);
}

// A zero-filled heap block that is wiped before every release: when it
// grows, when it is released and when it goes out of scope.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  explicit WipedBuffer(std::size_t bytes) { grow(bytes); }
  ~WipedBuffer() { release(); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  // At least bytes of zeros (what it held is not kept); false when memory
  // runs out, leaving it empty.
  bool grow(std::size_t bytes) {
    if (bytes <= m_size && m_data) return true;
    release();
    m_data = static_cast<unsigned char*>(std::calloc(bytes ? bytes : 1, 1));
    m_size = m_data ? bytes : 0;
    return m_data != nullptr;
  }
  void release() {
    wipeAndFree(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
  }
  unsigned char* data() const { return m_data; }
  std::size_t size() const { return m_size; }

 private:
  unsigned char* m_data = nullptr;
  std::size_t m_size = 0;
};

}  // namespace platform

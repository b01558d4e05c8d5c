#include "render/record_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/secure_memory.h"
#include "render/render_channel.h"

namespace RenderWorker {

RecordWriter::RecordWriter(int fd) : m_fd(fd) {
  constexpr std::size_t kStack = 256 * 1024;
  // Memory never touched costs nothing: only the part the records reach is
  // faulted in, and only that is wiped at the end.
  m_ring = static_cast<unsigned char*>(std::malloc(kAheadBytes));
  if (m_ring && platform::startThreadOnOwnStack(body, this, kStack, &m_thread) == 0) return;
  std::free(m_ring);
  m_ring = nullptr;
  m_thread = platform::OwnStackThread{};
}

RecordWriter::~RecordWriter() {
  if (m_thread.handle) {
    {
      std::lock_guard<std::mutex> l(m_lock);
      m_closing = true;
    }
    m_changed.notify_all();
    platform::joinThreadOnOwnStack(&m_thread);
  }
  platform::wipeAndFree(m_ring, m_touched);
}

bool RecordWriter::write(const void* data, std::size_t length) {
  if (!m_thread.handle) return writeRecord(m_fd, data, length);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::unique_lock<std::mutex> l(m_lock);
  while (length > 0) {
    m_changed.wait(l, [&] { return m_failed || m_held < kAheadBytes; });
    if (m_failed) return false;
    // Once the pipe has taken everything, the next records start at the
    // front again, in memory already faulted in and likely still cached:
    // a worker whose bands are read as they come touches little of it.
    // (Nothing is being written then: the writer lets go of bytes only
    // after their write.)
    if (m_held == 0) m_head = 0;
    const std::size_t tail = (m_head + m_held) % kAheadBytes;
    const std::size_t n = std::min({length, kAheadBytes - m_held, kAheadBytes - tail});
    // Copied outside the lock: the writer reads only the m_held bytes from
    // m_head, and only this thread adds to them.
    l.unlock();
    std::memcpy(m_ring + tail, p, n);
    m_touched = std::max(m_touched, tail + n);
    l.lock();
    m_held += n;
    p += n;
    length -= n;
    m_changed.notify_all();
  }
  return !m_failed;
}

bool RecordWriter::flush() {
  if (!m_thread.handle) return true;  // each write reached the pipe or failed
  std::unique_lock<std::mutex> l(m_lock);
  m_changed.wait(l, [&] { return m_failed || m_held == 0; });
  return !m_failed;
}

void* RecordWriter::body(void* self) {
  static_cast<RecordWriter*>(self)->drain();
  return nullptr;
}

void RecordWriter::drain() {
  std::unique_lock<std::mutex> l(m_lock);
  for (;;) {
    m_changed.wait(l, [&] { return m_held > 0 || m_closing; });
    if (m_held == 0) return;  // closing, and everything is written
    const std::size_t n = std::min(m_held, kAheadBytes - m_head);
    const unsigned char* from = m_ring + m_head;
    l.unlock();
    const bool ok = writeRecord(m_fd, from, n);
    l.lock();
    m_head = (m_head + n) % kAheadBytes;
    m_held -= n;
    if (!ok) {
      // Nothing more will be read: what waits is dropped.
      m_failed = true;
      m_held = 0;
      m_changed.notify_all();
      return;
    }
    m_changed.notify_all();
  }
}

}  // namespace RenderWorker

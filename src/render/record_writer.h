#pragma once
// The render worker's records to the node, in order, written to the reply
// pipe by a thread of their own. The node takes a job's pages in print order,
// one worker after another, so a worker whose page is not taken yet would
// stop as soon as the pipe is full; with this it renders on, up to
// kAheadBytes of records ahead of the node's reading.
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/process_threads.h"

namespace RenderWorker {

class RecordWriter {
 public:
  static constexpr std::size_t kAheadBytes = std::size_t(8) << 20;

  // Without a thread or the memory for one, records go straight to the pipe.
  explicit RecordWriter(int fd);
  // Everything written reaches the pipe, or the pipe failed, first; what it
  // held is wiped.
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Copies the bytes in, waiting while kAheadBytes wait already. False once
  // a write to the pipe has failed (the node is gone). One thread writes.
  bool write(const void* data, std::size_t length);
  // Waits until everything written has reached the pipe: false when a write
  // to it failed. The node asks again only after reading a whole answer, so
  // this costs nothing before the next request, and it is how a worker whose
  // answer waited here finds out that the node closed the pipe.
  bool flush();
  bool threaded() const { return m_thread.handle != 0; }

 private:
  static void* body(void* self);
  void drain();

  const int m_fd;
  unsigned char* m_ring = nullptr;  // kAheadBytes
  std::size_t m_touched = 0;        // the bytes of it ever written (by the caller's thread)
  platform::OwnStackThread m_thread;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::size_t m_head = 0;  // the oldest byte not yet written
  std::size_t m_held = 0;  // bytes waiting from m_head on, around the end
  bool m_closing = false;
  bool m_failed = false;
};

}  // namespace RenderWorker

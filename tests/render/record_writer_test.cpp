// The worker's records to the node: written ahead of the node's reading, in
// order and whole, around the end of the buffer, and refused once the node
// is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/anonymous_pipe.h"
#include "render/record_writer.h"

namespace {

// Bytes whose every position is told apart from its neighbours'.
std::vector<unsigned char> numbered(std::size_t n, std::uint32_t seed) {
  std::vector<unsigned char> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

std::vector<unsigned char> readExactly(int fd, std::size_t n) {
  std::vector<unsigned char> got(n);
  std::size_t at = 0;
  while (at < n) {
    const ssize_t r = ::read(fd, got.data() + at, n - at);
    if (r <= 0) break;
    at += std::size_t(r);
  }
  got.resize(at);
  return got;
}

struct PipeEnds {
  int read = -1, write = -1;
  PipeEnds() { EXPECT_TRUE(platform::makePipe(&read, &write)); }
  ~PipeEnds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

TEST(RecordWriter, RecordsWaitForTheReaderInOrderAndWhole) {
  struct Case {
    std::size_t bytes, record;
    bool readWhileWriting;
  };
  // Ahead of a reader that has not started (many times what the pipe
  // holds), then more than the buffer holds with a reader taking it.
  const Case cases[] = {{RenderWorker::RecordWriter::kAheadBytes, 4096 + 37, false},
                        {RenderWorker::RecordWriter::kAheadBytes * 2 + 12345, (std::size_t(2) << 20) + 16, true}};
  for (const Case& c : cases) {
    PipeEnds p;
    const std::vector<unsigned char> want = numbered(c.bytes, std::uint32_t(c.record));
    std::vector<unsigned char> got;
    std::thread reader;
    if (c.readWhileWriting) reader = std::thread([&] { got = readExactly(p.read, c.bytes); });
    {
      RenderWorker::RecordWriter w(p.write);
      ASSERT_TRUE(w.threaded());
      auto written = std::async(std::launch::async, [&] {
        for (std::size_t at = 0; at < c.bytes; at += c.record)
          if (!w.write(want.data() + at, std::min(c.record, c.bytes - at))) return false;
        return true;
      });
      if (written.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the writes waited for the reader";
        if (!reader.joinable()) reader = std::thread([&] { got = readExactly(p.read, c.bytes); });
      }
      EXPECT_TRUE(written.get());
      if (!reader.joinable()) reader = std::thread([&] { got = readExactly(p.read, c.bytes); });
    }  // every byte reaches the pipe before the writer is gone
    reader.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << c.bytes << " bytes";
  }
}

TEST(RecordWriter, AReaderThatGoesAwayEndsTheWrites) {
  PipeEnds p;
  const std::vector<unsigned char> chunk = numbered(std::size_t(1) << 20, 7);
  std::future<bool> rest;
  {
    RenderWorker::RecordWriter w(p.write);
    ASSERT_TRUE(w.threaded());
    EXPECT_TRUE(w.write(chunk.data(), chunk.size()));
    EXPECT_EQ(readExactly(p.read, 1000).size(), 1000u);
    ::close(p.read);
    p.read = -1;
    // More than the buffer holds: the writes cannot all be taken in, and end
    // refused rather than waiting for a reader that is gone.
    rest = std::async(std::launch::async, [&] {
      for (int i = 0; i < 80; ++i)
        if (!w.write(chunk.data(), chunk.size())) return false;
      return true;
    });
    ASSERT_EQ(rest.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(rest.get());
    EXPECT_FALSE(w.write(chunk.data(), 10));
  }  // and the writer ends without a reader
}

}  // namespace

// Document sections: sealed on creation, mapped read-only for exactly their
// length.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/anonymous_pipe.h"
#include "platform/file_mapping.h"

TEST(FileMapping, SealedSectionsMapOnlyWithinTheirLength) {
  const std::string doc = "%PDF-1.7 not much of a document";
  const int fd = platform::createSection(doc.data(), doc.size());
  ASSERT_GE(fd, 0);
  // Nobody can change it afterwards, its creator included.
  EXPECT_LT(pwrite(fd, "x", 1, 0), 0);
  // Both directions matter: a file cut to 4 bytes would pull pages from under a reader's mapping,
  // and a grown one would no longer match the length it was announced with.
  EXPECT_NE(ftruncate(fd, 4), 0);
  EXPECT_NE(ftruncate(fd, 4096), 0);
  int err = 0;
  const unsigned char* view = platform::mapSectionReadOnly(fd, doc.size(), &err);
  ASSERT_NE(view, nullptr) << err;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), doc.size()), doc);
  platform::unmapSection(view, doc.size());
  // The document has 31 bytes, and 32 would still fall in the same page, where mmap alone would
  // succeed. The refusal therefore has to come from comparing the length with the file's size.
  EXPECT_EQ(platform::mapSectionReadOnly(fd, doc.size() + 1, &err), nullptr);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(platform::mapSectionReadOnly(fd, 0, &err), nullptr);
  EXPECT_EQ(platform::mapSectionReadOnly(-1, 1, &err), nullptr);
  EXPECT_EQ(err, EBADF);
  close(fd);
}

TEST(AnonymousPipe, GrowsWithinTheSystemLimit) {
  int r = -1, w = -1;
  ASSERT_TRUE(platform::makePipe(&r, &w));
  const long got = platform::growPipe(w, size_t(64) << 20);
  EXPECT_GE(got, 1L << 20);  // the default limit for unprivileged processes
  // Asking for less returns the capacity already held, not the 4096 requested.
  EXPECT_EQ(platform::growPipe(w, 4096), got);  // never shrinks
  platform::closeFd(&r);
  platform::closeFd(&w);
  EXPECT_EQ(r, -1);
}

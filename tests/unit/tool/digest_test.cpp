#include "tool/digest.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(tool::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(tool::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(tool::Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(tool::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, FileDigestsEqualTextDigestsAcrossBufferBoundaries) {
  testkit::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 251);  // over three read buffers
  ASSERT_TRUE(testkit::WriteFileText(dir.Sub("f"), bytes));
  const tool::Result<tool::FileDigests> digests = tool::DigestFile(dir.Sub("f"));
  ASSERT_TRUE(digests.ok()) << digests.status.text();
  EXPECT_EQ(digests.value.md5, tool::Md5Hex(bytes));
  EXPECT_EQ(digests.value.sha1, tool::Sha1Hex(bytes));
}

TEST(Digest, MissingFileFailsWithItsPath) {
  testkit::TempDir dir;
  const tool::Result<tool::FileDigests> digests = tool::DigestFile(dir.Sub("missing"));
  EXPECT_FALSE(digests.ok());
  EXPECT_NE(digests.status.text().find(dir.Sub("missing")), std::string::npos);
  EXPECT_TRUE(digests.value.md5.empty());
}

// Bytes fed in pieces of every size, across the 1 MB gathering and past the 8 MB that may wait for a
// digest, give the digests of the whole; so does nothing at all, and a stream dropped unfinished ends.
TEST(Digest, StreamEqualsTheDigestsOfTheWhole) {
  std::string bytes;
  for (int i = 0; i < 20 * 1024 * 1024; ++i) bytes += static_cast<char>(i * 13 % 253);
  for (const size_t piece : {size_t{1} << 20, size_t{16384}, size_t{3 * 1024 * 1024 + 7}, size_t{20 << 20}}) {
    SCOPED_TRACE(piece);
    tool::DigestStream stream;
    for (size_t at = 0; at < bytes.size(); at += piece)
      stream.Update(std::string_view(bytes).substr(at, piece));
    const tool::FileDigests digests = stream.Finish();
    EXPECT_EQ(digests.md5, tool::Md5Hex(bytes));
    EXPECT_EQ(digests.sha1, tool::Sha1Hex(bytes));
  }
  tool::DigestStream empty;
  const tool::FileDigests none = empty.Finish();
  EXPECT_EQ(none.md5, tool::Md5Hex(""));
  EXPECT_EQ(none.sha1, tool::Sha1Hex(""));
  tool::DigestStream dropped;
  dropped.Update(std::string_view(bytes).substr(0, 12 << 20));
}

}  // namespace

/*
 * Builds Status values in their three ways, from a system error number, from a caller's own words
 * and by default, and checks that code, text and ok() agree in each.
 */
#include "tool/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using Code = tool::Status::Code;

// Several error numbers share one kind, so callers can branch on the kind: EACCES, EPERM and EROFS
// are all kPermission. The number's own wording survives in the text, as in "open /a/b: No such
// file or directory" for ENOENT.
TEST(Status, FromErrnoKeepsTheSystemsTextAndNamesTheKind) {
  struct Case {
    int error;
    Code code;
  } cases[] = {
      {ENOENT, Code::kNotFound},  {EEXIST, Code::kExists},    {EACCES, Code::kPermission},
      {EPERM, Code::kPermission}, {EROFS, Code::kPermission}, {ENOTDIR, Code::kInvalid},
      {EISDIR, Code::kInvalid},   {ELOOP, Code::kInvalid},    {EIO, Code::kIo},
      {ENOSPC, Code::kNoSpace},  {EDQUOT, Code::kNoSpace},        {EINTR, Code::kIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const tool::Status status = tool::Status::FromErrno("open /a/b", c.error);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.IsNotFound(), c.code == Code::kNotFound);
    EXPECT_EQ(status.text(), std::string("open /a/b: ") + std::strerror(c.error));
  }
  EXPECT_EQ(tool::Status::FromErrno("mkdir /x", ENOTDIR).text(), "mkdir /x: Not a directory");
  // The same text alone, for sentences worded otherwise around it.
  EXPECT_EQ(tool::ErrnoText(ENOTDIR), "Not a directory");
  EXPECT_EQ(tool::ErrnoText(EACCES), "Permission denied");
}

TEST(Status, ErrorIsNeverSuccess) {
  const tool::Status plain = tool::Status::Error("refused");
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(plain.code(), Code::kUnknown);
  EXPECT_EQ(plain.text(), "refused");
  // A failure made with the success code still fails.
  const tool::Status odd = tool::Status::Error(Code::kOk, "odd");
  EXPECT_FALSE(odd.ok());
  EXPECT_EQ(odd.code(), Code::kUnknown);
  const tool::Status success;
  EXPECT_TRUE(success.ok());
  EXPECT_EQ(success.code(), Code::kOk);
  EXPECT_EQ(success.text(), "");
}

}  // namespace

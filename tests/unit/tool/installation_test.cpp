// Which copies of the programs count as installed by the system: a package marker beside them, or a
// folder this user cannot write.
#include "tool/installation.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/temp_dir.h"

namespace {

using testkit::WriteFileText;

TEST(IsManagedInstallation, MarkerOrAFolderTheUserCannotWrite) {
  testkit::TempDir dir;
  EXPECT_FALSE(tool::IsManagedInstallation(dir.path()));
  EXPECT_FALSE(tool::IsManagedInstallation(dir.path() + "/"));
  ASSERT_TRUE(WriteFileText(dir.Sub(tool::kPackageMarkerFile), ""));
  EXPECT_TRUE(tool::IsManagedInstallation(dir.path()));
  EXPECT_TRUE(tool::IsManagedInstallation(dir.path() + "/"));
  EXPECT_TRUE(tool::IsManagedInstallation(dir.Sub("missing")));
}

}  // namespace

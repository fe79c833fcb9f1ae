// A desktop opener for the client tests: shell scripts named xdg-open or gio that note each start (a tag
// and the arguments, one line) in a record and, while the opener is held, wait to be released, as a
// slow desktop would. PATH is the test's choice (testkit::ScopedEnv, set before the client's tasks run).
//
//   FakeOpener opener;
//   testkit::ScopedEnv path("PATH", opener.Folder());
//   ... the client opens a folder ...
//   ASSERT_TRUE(WaitFor([&] { return opener.Starts().size() == 1; }));
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "tool/files.h"

namespace client::testing {

class FakeOpener {
 public:
  // An opener named `name` (xdg-open or gio) in Folder().
  explicit FakeOpener(const std::string& name = "xdg-open") { Install(Folder(), name, "absolute"); }

  // The absolute folder that holds the opener.
  std::string Folder() const { return dir_.Sub("bin"); }
  // Puts a script `name` that notes its starts under `tag` into `folder` (relative to the working
  // folder, or absolute).
  void Install(const std::string& folder, const std::string& name, const std::string& tag) const {
    (void)tool::CheckDir(folder);
    const std::string script = folder + "/" + name;
    testkit::WriteFileText(script, "#!/bin/sh\n"
                                   "printf '%s\\n' \"" + tag + " $*\" >> '" + dir_.Sub("record") + "'\n"
                                   "while [ -e '" + dir_.Sub("held") + "' ]; do /bin/sleep 0.01; done\n");
    ::chmod(script.c_str(), 0755);
  }

  // Openers started from now on wait until Release().
  void Hold() const { testkit::WriteFileText(dir_.Sub("held"), ""); }
  void Release() const { ::unlink(dir_.Sub("held").c_str()); }

  // Each start so far: the tag, a space and the arguments.
  std::vector<std::string> Starts() const {
    std::vector<std::string> lines;
    std::istringstream record(testkit::ReadFileText(dir_.Sub("record")));
    for (std::string line; std::getline(record, line);) lines.push_back(line);
    return lines;
  }

 private:
  testkit::TempDir dir_;
};

}  // namespace client::testing

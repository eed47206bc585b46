// SPDX-License-Identifier: MIT
// Path expansion against a fixed current directory.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>

TEST(ExpandPath, CompletesAndResolvesByTextAlone) {
  struct {
    const char* name;
    const char* cwd;
    const char* full;
  } cases[] = {
      // relative names against the current directory
      {"data.dat", "/users", "/users/data.dat"},
      {"Data.DAT", "/users", "/users/Data.DAT"},
      {"data.dat", "/", "/data.dat"},
      {"sub/rec.dat", "/a/b", "/a/b/sub/rec.dat"},
      // "." and "..", never above the root
      {"../x/./y.dat", "/users", "/x/y.dat"},
      {"../../y.dat", "/users", "/y.dat"},
      {"../../../..", "/a/b", "/"},
      {".", "/users", "/users"},
      {"./", "/users", "/users/"},
      {"/..", "/users", "/"},
      {"/a/../..", "/users", "/"},
      {"/a/b/..", "/", "/a"},
      // absolute names ignore the current directory
      {"/tmp/", "/users", "/tmp/"},
      {"/tmp", "/users", "/tmp"},
      // kept as they stand
      {"//x", "/users", "//x"},
      {"a//b", "/w", "/w/a//b"},
      {"...", "/w", "/w/..."},
      {"..a/.b", "/w", "/w/..a/.b"},
      {"c:\\tmp\\", "/w", "/w/c:\\tmp\\"},
      {"a b", "/w", "/w/a b"},
      // no current directory: the name is left for the system to find
      {"x/../y", "", "x/../y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.cwd);
    EXPECT_EQ(ExpandPath(c.name, c.cwd), c.full);
  }
}

TEST(ExpandPath, KeepsALongNameWhole) {
  std::string name(300, 'n');
  EXPECT_EQ(ExpandPath(name, "/d"), "/d/" + name);
}

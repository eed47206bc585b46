// SPDX-License-Identifier: MIT
// Path expansion against a fixed current directory, and the reading of
// the number parameters.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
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

TEST(ReadNumberParameter, TakesTheFirstWordOfTheFirst255Characters) {
  struct {
    std::string parameter;
    uint16_t value;
    std::string word;
    bool number;
    int64_t before;  // the value before the modulo 65536
    const char* rest;
    bool cut;
  } cases[] = {
      {"11", 11, "11", true, 11, "", false},
      {"  11  ", 11, "11", true, 11, "", false},
      // a space ends the word: the rest is not read
      {"11 16", 11, "11", true, 11, "16", false},
      {" 1  6 7", 1, "1", true, 1, "6 7", false},
      {"x 16", 0, "x", false, 0, "16", false},
      // a tab does not
      {"1\t6", 0, "1\t6", false, 0, "", false},
      {"70000", 4464, "70000", true, 70000, "", false},
      {"-1", 65535, "-1", true, -1, "", false},
      {"", 0, "", false, 0, "", false},
      {std::string(255, '0') + "16", 0, std::string(255, '0'), true, 0, "",
       true},
      {std::string(254, ' ') + "7 8", 7, "7", true, 7, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    NumberParameter p = ReadNumberParameter(c.parameter);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.first.word, c.word);
    EXPECT_EQ(p.first.number, c.number);
    EXPECT_EQ(p.first.value, c.before);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.cut, c.cut);
  }
}

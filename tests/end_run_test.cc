// SPDX-License-Identifier: MIT
// The run's messages: names shown so that no terminal takes them as
// commands.
#include "end_run.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownName, EscapesWhatATerminalCouldTakeAsACommand) {
  struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"records.dat", "records.dat"},
      {"/tmp/a b/records.dat", "/tmp/a b/records.dat"},
      {"caf\xc3\xa9.dat", "caf\xc3\xa9.dat"},  // UTF-8 stays
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},  // escape sequence
      {"line\nbreak\r", "line\\x0abreak\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},    // C1 control in UTF-8
      {"bare \x9b", "bare \\x9b"},         // 8-bit CSI
      {"cut \xe2\x82", "cut \\xe2\\x82"},  // a sequence cut short
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"back\\slash", "back\\x5cslash"},  // escapes stay unique
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(ShownName(c.name), c.shown);
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The manual page is the reference for the exit statuses and the run-time
// error numbers: every one the program has is there, with its meaning; and
// what the README shows the program write is what it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <set>
#include <string>

#include "reorder/sort_key.h"
#include "test_util.h"

namespace {

// The numbers of the enum that follows the comment line starting with
// heading in errors.h.
std::set<int> NumbersOf(const std::string& header, const std::string& heading) {
  size_t from = header.find("\n// " + heading);
  size_t to = header.find("};", from);
  std::string block = header.substr(from, to - from);
  // Entries stand as "  Name = number,".
  std::set<int> numbers;
  for (size_t at = block.find(" = "); at != std::string::npos;
       at = block.find(" = ", at + 3)) {
    size_t digits = at + 3;
    size_t end = digits;
    while (end < block.size() && std::isdigit(block[end])) ++end;
    if (end > digits && end < block.size() && block[end] == ',') {
      numbers.insert(std::stoi(block.substr(digits, end - digits)));
    }
  }
  return numbers;
}

// The section of the manual page under .SH name, up to the next one.
std::string Section(const std::string& page, const std::string& name) {
  size_t from = page.find("\n.SH " + name + "\n");
  if (from == std::string::npos) return "";
  size_t to = page.find("\n.SH ", from + 1);
  return page.substr(from, to - from);
}

TEST(Manual, TellsEveryStatusAndErrorNumberWithItsMeaning) {
  const std::string header = ReadFile(KELDORAN_SOURCE_DIR "/src/errors.h");
  const std::string page = ReadFile(KELDORAN_SOURCE_DIR "/man/keldoran.1");
  struct {
    const char* heading;  // of the enum in errors.h
    const char* section;  // of the manual page
  } tables[] = {{"Exit statuses", "\"EXIT STATUS\""},
                {"Run-time error numbers", "DIAGNOSTICS"}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.section);
    std::set<int> numbers = NumbersOf(header, t.heading);
    EXPECT_GT(numbers.size(), 3u);
    std::string section = Section(page, t.section);
    ASSERT_FALSE(section.empty());
    for (int n : numbers) {
      SCOPED_TRACE(n);
      // ".TP", ".B n", then a line of text that says what it means.
      const std::string entry = "\n.TP\n.B " + std::to_string(n) + "\n";
      size_t at = section.find(entry);
      ASSERT_NE(at, std::string::npos) << "no entry";
      std::string meaning = section.substr(at + entry.size());
      meaning = meaning.substr(0, meaning.find('\n'));
      EXPECT_GT(meaning.size(), 3u);
      EXPECT_NE(meaning[0], '.') << "no meaning after the entry";
    }
  }
}

TEST(Manual, ListsEveryTypeOfSortKeyWithItsWidthAndOrder) {
  const std::string page =
      ReadFile(KELDORAN_SOURCE_DIR "/man/keldoran-reorder.1");
  std::string section = Section(page, "\"SORT KEYS\"");
  size_t from = section.find("\n.TS\n");
  size_t to = section.find("\n.TE\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // The table's rows after its format and heading lines, one a type in the
  // program's order.
  std::string table = section.substr(from + 5, to + 1 - from - 5);
  std::string want = "l l l.\nTYPE\tBYTES\tORDER\n";
  for (const KeyTypeInfo& t : KeyTypes()) {
    std::string order = t.order;
    // An option's minus in the page is "\-"; a hyphen in a word is not.
    for (size_t at = order.find(" -"); at != std::string::npos;
         at = order.find(" -", at + 3)) {
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(at) + 1, '\\');
    }
    want += std::string(t.name) + "\t" +
            (t.width == 0 ? "any" : std::to_string(t.width)) + "\t" + order +
            "\n";
  }
  EXPECT_EQ(table, want);
}

TEST(Readme, ShowsTheRunTimeErrorExampleAsTheProgramWritesIt) {
  // The README's example: the block of output after its command.
  const std::string readme = ReadFile(KELDORAN_SOURCE_DIR "/README.md");
  const std::string command = "build/keldoran 0 build/records.dat";
  size_t at = readme.find(command);
  ASSERT_NE(at, std::string::npos);
  at = readme.find("```\n\n```\n", at);
  ASSERT_NE(at, std::string::npos);
  at += 9;
  const std::string shown = readme.substr(at, readme.find("\n", at) - at);
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "build").c_str(), 0700), 0);
  WriteFile(dir / "build/records.dat",
            ReadFile(KELDORAN_SOURCE_DIR "/examples/records.dat"));
  RunResult r =
      RunProgram(dir.path(), {"0", "build/records.dat",
                              KELDORAN_SOURCE_DIR "/examples/swaps.txt", "16"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.err, shown + "\r\n");
}

}  // namespace

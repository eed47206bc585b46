// SPDX-License-Identifier: MIT
// The command line of keldoran-reorder as getopt_long reads it: the forms
// of each option, the choice of the order's source, and the words of wrong
// use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reorder/options.h"

namespace {

// Reads args, after a program name, through copies that getopt_long may
// permute.
OptionsRead Read(const std::vector<std::string>& args) {
  // getopt_long takes argv[0] for the program's name and starts reading at argv[1]; without this
  // entry the first argument of a test would be skipped.
  std::vector<std::string> copies = {"keldoran-reorder"};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once copies has its final size: growing the vector later would move the
  // strings and leave argv pointing at freed or moved bytes.
  for (auto& a : copies) argv.push_back(a.data());
  // As in main, argv ends in a null pointer that the count leaves out: {"-r8", "d"} gives a count
  // of 3 and 4 pointers.
  argv.push_back(nullptr);
  // The copies die on return while the tests go on to read the result, so whatever OptionsRead
  // keeps of an argument must be its own string and no pointer into argv.
  return ReadReorderOptions(static_cast<int>(copies.size()), argv.data());
}

// Names a row in a failure's trace. The brackets keep an empty argument and the borders between
// arguments visible: {"-r", "", "d"} reads [-r][][d].
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += "[" + a + "]";
  return text;
}

// Each row is a whole command line with the options it must give. A value may be attached or come
// as the next argument, and a long option may be cut to any prefix that fits no other: --record-s
// can only be --record-size, as --records has no hyphen there.
TEST(ReorderOptions, TakesEachFormOfTheOptions) {
  struct {
    std::vector<std::string> args;
    uint64_t record_size, header;
    // Also marks the row that must be refused: OrderSource::None stands for no accepted command
    // line here, and the row's other expectations are then not read.
    OrderSource source;
    const char* list;
    const char* data;
  } cases[] = {
      // the record size in every form getopt_long offers
      {{"-r8", "-o", "o", "d"}, 8, 0, OrderSource::OrderFile, "o", "d"},
      {{"-r", "8", "-oo", "d"}, 8, 0, OrderSource::OrderFile, "o", "d"},
      {{"--record-size=8", "--order=o", "d"},
       8,
       0,
       OrderSource::OrderFile,
       "o",
       "d"},
      {{"--record-size", "8", "--swaps", "s", "d"},
       8,
       0,
       OrderSource::SwapFile,
       "s",
       "d"},
      {{"--record-s=8", "--sw=s", "d"}, 8, 0, OrderSource::SwapFile, "s", "d"},
      // the header, 64 bits wide
      {{"-r", "16", "-H", "18446744073709551615", "-s", "-", "d"},
       16,
       UINT64_MAX,
       OrderSource::SwapFile,
       "-",
       "d"},
      {{"-r1", "--header=0", "-s-", "d"},
       1,
       0,
       OrderSource::SwapFile,
       "-",
       "d"},
      // the data file anywhere, and "--" before one that looks like an
      // option
      {{"d", "-r4", "-oo"}, 4, 0, OrderSource::OrderFile, "o", "d"},
      {{"-r4", "-oo", "--", "-d"}, 4, 0, OrderSource::OrderFile, "o", "-d"},
      {{"-r4", "--", "-oo"}, 0, 0, OrderSource::None, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    OptionsRead r = Read(c.args);
    // Reached by the last row: after "--" the argument "-oo" is the data file and no longer an
    // option, so the line names no source for the order and is refused.
    if (c.source == OrderSource::None) {
      EXPECT_FALSE(r.ok);
      continue;
    }
    // ASSERT leaves the whole test at the first refused row, since the fields compared below mean
    // something only after an accepted line; the message says why it was refused.
    ASSERT_TRUE(r.ok) << r.wrong_use;
    EXPECT_EQ(r.options.record_size, c.record_size);
    EXPECT_EQ(r.options.header, c.header);
    EXPECT_EQ(r.options.source, c.source);
    EXPECT_EQ(r.options.list, c.list);
    EXPECT_EQ(r.options.data_file, c.data);
  }
}

TEST(ReorderOptions, CombinesShortFlagsAndKeepsTheSwitches) {
  // In the cluster -nqr the first two letters take no value, and r, the last one, takes the next
  // argument, 32. A letter placed after r would be read as part of the record size. The data file
  // comes last, after three keys given in separate -k options.
  OptionsRead r = Read({"-nqr", "32", "--reverse", "-k0:4:u32be", "-k4:2",
                        "--undo=u", "--progress", "-k8:6:dec:desc", "file"});
  ASSERT_TRUE(r.ok) << r.wrong_use;
  // This refers into r and does not copy it. The assignment to r further down changes what o
  // shows, so the later checks go through r.options.
  const ReorderOptions& o = r.options;
  EXPECT_TRUE(o.dry_run);
  EXPECT_TRUE(o.quiet);
  // --reverse is a switch beside the source and does not compete with it: the same line still
  // reports SortKeys below, where a second source such as --order would be refused.
  EXPECT_TRUE(o.reverse);
  EXPECT_EQ(o.record_size, 32u);
  EXPECT_EQ(o.source, OrderSource::SortKeys);
  // The checks below index keys[0] to keys[2], so a wrong count has to end the test before they
  // run. The keys keep the order of the command line, which the offsets 0, 4 and 8 show.
  ASSERT_EQ(o.keys.size(), 3u);
  EXPECT_EQ(o.keys[0].offset, 0u);
  EXPECT_EQ(o.keys[0].type, KeyType::U32Be);
  EXPECT_EQ(o.keys[1].offset, 4u);
  EXPECT_EQ(o.keys[1].length, 2u);
  // The key 4:2 gives neither a type nor a direction, and so is compared as plain bytes,
  // ascending.
  EXPECT_EQ(o.keys[1].type, KeyType::Bytes);
  EXPECT_FALSE(o.keys[1].descending);
  EXPECT_EQ(o.keys[2].offset, 8u);
  EXPECT_EQ(o.keys[2].length, 6u);
  EXPECT_EQ(o.keys[2].type, KeyType::Dec);
  // The direction belongs to a single key: desc on the third leaves the second ascending.
  EXPECT_TRUE(o.keys[2].descending);
  EXPECT_TRUE(o.undo);
  EXPECT_EQ(o.undo_file, "u");
  EXPECT_EQ(o.progress, Progress::On);
  EXPECT_EQ(o.data_file, "file");

  // Of two opposite progress options the last one counts, so this line ends with Off. The "-o-"
  // names "-" as the order file.
  r = Read({"-r1", "-o-", "--progress", "--no-progress", "f"});
  ASSERT_TRUE(r.ok) << r.wrong_use;
  EXPECT_EQ(r.options.progress, Progress::Off);
  // A switch that is not given is false, even though the command line read just before set all
  // four.
  EXPECT_FALSE(r.options.dry_run || r.options.quiet || r.options.reverse ||
               r.options.undo);
  // With neither progress option the setting is a third value, Auto, which differs from both On
  // and Off.
  EXPECT_EQ(Read({"-r1", "-o-", "f"}).options.progress, Progress::Auto);
}

// Rows with --format may leave out -r, which is otherwise required; rows without it give the
// record size and a count of records. None of them names an order or swap file: the keys or
// --reverse alone are source enough.
TEST(ReorderOptions, TakesTheLayoutFromTheFileOrTheRecordsGiven) {
  struct {
    std::vector<std::string> args;
    FileFormat format;
    // Kept apart from the count because 0 is a valid count: --records=0 gives true and 0, no
    // --records gives false and 0.
    bool records_given;
    uint64_t records;
    std::vector<std::string> names;  // by key: "" for one by offset
  } cases[] = {
      {{"--format=npy", "-k", "user", "-k4:2", "-kt:desc", "d"},
       FileFormat::Npy,
       false,
       0,
       {"user", "", "t:desc"}},
      // -r and -H beside it are judged against the file's header.
      {{"--format", "wav", "-r4", "-H44", "--reverse", "d"},
       FileFormat::Wav,
       false,
       0,
       {}},
      {{"-r512", "--records=0", "--reverse", "d"},
       FileFormat::None,
       true,
       0,
       {}},
      {{"-r512", "--records", "18446744073709551615", "-k0:100", "d"},
       FileFormat::None,
       true,
       UINT64_MAX,
       {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    OptionsRead r = Read(c.args);
    ASSERT_TRUE(r.ok) << r.wrong_use;
    EXPECT_EQ(r.options.format, c.format);
    EXPECT_EQ(r.options.records_given, c.records_given);
    EXPECT_EQ(r.options.records, c.records);
    // A name is kept as typed, direction included: -kt:desc gives "t:desc", while -k4:2 is by
    // offset and leaves an empty name in its place.
    EXPECT_EQ(r.options.key_names, c.names);
    // A key by name takes a slot in keys as well, so the two vectors run in parallel and one index
    // serves both.
    ASSERT_EQ(r.options.keys.size(), c.names.size());
  }
  OptionsRead r = Read({"--format=npy", "-k", "user", "-k4:2", "d"});
  ASSERT_TRUE(r.ok);
  // The key by offset stands at index 1, behind the slot of the key named user, and its numbers
  // are already filled in.
  EXPECT_EQ(r.options.keys[1].offset, 4u);
  EXPECT_EQ(r.options.keys[1].length, 2u);
  // An explicit header of 0 must be told from none at all, though the number is the same, because
  // a given header is judged against the file's own.
  EXPECT_TRUE(
      Read({"--format=wav", "-H", "0", "--reverse", "d"}).options.header_given);
}

// A unit multiplies by a power of 1024 in either letter case: 64M is 64 * 1024 * 1024 = 67108864.
// The limit is 2^63 - 1 bytes. 8388607t is (2^23 - 1) * 2^40 = 2^63 - 2^40 and fits; one T more is
// exactly 2^63, which the table of wrong uses has refused.
TEST(ReorderOptions, TakesTheJournalSizeInPowersOf1024) {
  struct {
    std::vector<std::string> args;
    uint64_t size;
  } cases[] = {
      {{"--journal-size=0"}, 0},
      {{"--journal-size=1"}, 1},
      {{"--journal-size", "4096"}, 4096},
      {{"--journal-size=1K"}, 1024},
      {{"--journal-size=64M"}, 67108864},
      {{"--journal-size=3G"}, 3221225472},
      {{"--journal-size=1T"}, 1099511627776},
      {{"--journal-s=2k"}, 2048},
      {{"--journal-size=5m"}, 5242880},
      {{"--journal-size=7g"}, 7516192768},
      {{"--journal-size=0T"}, 0},
      // the largest a size may be, in bytes and in T
      {{"--journal-size=9223372036854775807"}, 9223372036854775807u},
      {{"--journal-size=8388607t"}, 9223370937343148032u},
      // given again, the last one counts
      {{"--journal-size=1G", "--journal-size=5"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    std::vector<std::string> args = c.args;
    // Completes the line with a record size, a source and a data file, without which it would be
    // refused whatever its journal size. The rows then hold just the part that varies.
    args.insert(args.end(), {"-r8", "--reverse", "d"});
    OptionsRead r = Read(args);
    EXPECT_TRUE(r.ok) << r.wrong_use;
    EXPECT_EQ(r.options.journal_size, c.size);
    // True for each row, also for a size of 0 and for 64M, which equals the default.
    EXPECT_TRUE(r.options.journal_size_given);
  }
  // Not given: 64 MiB.
  OptionsRead r = Read({"-r8", "--reverse", "d"});
  ASSERT_TRUE(r.ok) << r.wrong_use;
  EXPECT_EQ(r.options.journal_size, 67108864u);
  // The size is the same as after --journal-size=64M; this flag alone tells the two command lines
  // apart.
  EXPECT_FALSE(r.options.journal_size_given);
}

// Help and version end the reading where they stand, so neither a later unknown option nor the
// lack of a record size, source and data file makes the line wrong.
TEST(ReorderOptions, HelpAndVersionAnswerWhateverFollows) {
  OptionsRead r = Read({"--help", "--frobnicate"});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.options.help);
  r = Read({"-V"});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.options.version);
  // r was assigned anew, so the help asked for on the first line must not show here.
  EXPECT_FALSE(r.options.help);
  // What came before is still judged.
  EXPECT_FALSE(Read({"-x", "--help"}).ok);
  // Searching backwards from position 0 can match at the very start alone, so this asks whether
  // the text begins with the program's name and a space.
  EXPECT_EQ(std::string(ReorderVersionText).rfind("keldoran-reorder ", 0), 0u);
  EXPECT_NE(std::string(ReorderHelpText).find("--sort-key=OFFSET:LENGTH"),
            std::string::npos);
}

// The list of types is built from KeyTypeNames(), so a type added there but not to the help fails
// this test. Wherever the help breaks its lines, the search still matches.
TEST(ReorderOptions, HelpNamesEveryTypeOfKey) {
  // The help's words, its lines and their indents read as single spaces.
  std::string words;
  for (char c : std::string(ReorderHelpText)) {
    bool blank = c == ' ' || c == '\n';
    // A blank is dropped at the very start and after another blank, so "  read\n    as" becomes
    // "read as"; one blank may remain at the end.
    if (!blank || (!words.empty() && words.back() != ' ')) {
      words += blank ? ' ' : c;
    }
  }
  // The " (" after the names pins the end of the list: a type in the help beyond those of
  // KeyTypeNames() fails as well.
  EXPECT_NE(words.find("read as TYPE, one of " + KeyTypeNames() + " ("),
            std::string::npos)
      << words;
}

// Each row's message is compared whole. A prefix that fits several options is refused: --rec could
// be --record-size or --records. An escape byte in an unknown option comes back as the four
// characters \x1b, so that the message cannot steer the terminal.
TEST(ReorderOptions, SaysWhatIsWrongWithTheCommandLine) {
  struct {
    std::vector<std::string> args;
    // An empty text marks a row that must be accepted. Such rows sit next to the refused ones to
    // show the border: the key 4:4 ends exactly at the 8 bytes of the record, 4:5 one byte past
    // it.
    const char* wrong;
  } cases[] = {
      // getopt_long's refusals
      {{"-r"}, "option requires an argument -- 'r'"},
      {{"-o", "o", "d", "--record-size"},
       "option '--record-size' requires an argument"},
      {{"-r8", "-o", "o", "d", "--undo"},
       "option '--undo' requires an argument"},
      {{"-x", "-r8"}, "invalid option -- 'x'"},
      {{"-nx"}, "invalid option -- 'x'"},
      {{"--order=o", "-qx"}, "invalid option -- 'x'"},
      {{"--frob", "-r8"}, "unrecognized option '--frob'"},
      {{"--frob=1"}, "unrecognized option '--frob=1'"},
      {{"--re=8"}, "option '--re=8' is ambiguous"},
      {{"--rec=8"}, "option '--rec=8' is ambiguous"},
      {{"--quiet=1"}, "option '--quiet' doesn't allow an argument"},
      {{"--reverse=yes"}, "option '--reverse' doesn't allow an argument"},
      {{"-r8", "-o", "o", "--\x1b[2J"}, "unrecognized option '--\\x1b[2J'"},
      // numbers
      {{"-r", "0", "-oo", "d"},
       "invalid record size '0': a record has 1 byte or more"},
      {{"-r", "08", "-oo", "d"},
       "invalid record size '08': it has a leading zero"},
      {{"-r", "+8", "-oo", "d"},
       "invalid record size '+8': it has a sign: a number is digits alone"},
      {{"-r", "8k", "-oo", "d"},
       "invalid record size '8k': it holds \"k\", which is no digit"},
      {{"-r", "", "-oo", "d"}, "invalid record size '': it is empty"},
      {{"-r8", "-H", "18446744073709551616", "-oo", "d"},
       "invalid header size '18446744073709551616': it is past "
       "18446744073709551615"},
      // the source of the order
      {{"-r8", "d"},
       "one of --order, --swaps, --sort-key and --reverse is required"},
      {{"-r8", "-oo", "-ss", "d"},
       "only one of --order, --swaps and --sort-key may be given: --order and "
       "--swaps are"},
      {{"-r8", "-k0:1", "-oo", "d"},
       "only one of --order, --swaps and --sort-key may be given: --sort-key "
       "and --order are"},
      {{"-r8", "-ss", "-k0:1", "d"},
       "only one of --order, --swaps and --sort-key may be given: --swaps and "
       "--sort-key are"},
      {{"-r8", "-oa", "-ob", "d"}, "--order is given twice"},
      // the undo order's name
      {{"-r8", "-oo", "-u", "", "d"},
       "the undo FILE is an empty name: give a name, or - for standard "
       "output"},
      {{"-r8", "-oo", "--undo=", "d"},
       "the undo FILE is an empty name: give a name, or - for standard "
       "output"},
      // a key inside the record, judged once the record size is known
      {{"-k4:4", "-r8", "d"}, ""},
      {{"-k4:5", "-r8", "d"},
       "sort key 4:5 reaches past the end of a record of 8 bytes"},
      {{"-r8", "-k0:1", "-k7:2", "d"},
       "sort key 7:2 reaches past the end of a record of 8 bytes"},
      {{"-r8", "-k4", "d"}, "sort key '4' is not OFFSET:LENGTH[:TYPE][:desc]"},
      {{"-r8", "-k0:8:f64le:up", "d"},
       "sort key '0:8:f64le:up' ends in 'up', not desc"},
      {{"-r8", "-k0:9:dec", "d"},
       "sort key 0:9 reaches past the end of a record of 8 bytes"},
      // the layout
      {{"--format=tar", "--reverse", "d"},
       "invalid format 'tar': it is neither npy nor wav"},
      {{"--records=-1", "-r8", "--reverse", "d"},
       "invalid record count '-1': it has a sign: a number is digits alone"},
      {{"--records=3", "--reverse", "d"}, "the record size (-r) is required"},
      // a key by name only with a dtype; what begins with no letter is
      // read as an offset
      {{"-r8", "-k", "user", "d"},
       "sort key 'user' names a field, and only --format=npy gives fields"},
      // by name, only a direction may follow
      {{"--format=npy", "-k", "user:asc", "d"},
       "sort key 'user:asc' ends in 'asc', not desc"},
      {{"--format=npy", "-k", "user:f64le:desc", "d"},
       "sort key 'user:f64le:desc' ends in 'f64le:desc', not desc"},
      {{"--format=wav", "-k", "_t:desc", "d"},
       "sort key '_t:desc' names a field, and only --format=npy gives "
       "fields"},
      {{"-r8", "-k", "", "d"},
       "sort key '' is not OFFSET:LENGTH[:TYPE][:desc]"},
      {{"-r8", "-k", "-1:2", "d"},
       "sort key offset '-1' has a sign: a number is digits alone"},
      // with --format the record size is the file's: known later
      {{"--format=npy", "-k0:1000", "d"}, ""},
      // the journal's size: digits and at most one unit, in 63 bits
      {{"-r8", "--reverse", "--journal-size", "", "d"},
       "invalid journal size '': a size is digits, optionally followed by "
       "K, M, G or T"},
      {{"-r8", "--reverse", "--journal-size=K", "d"},
       "invalid journal size 'K': a size is digits, optionally followed by "
       "K, M, G or T"},
      {{"-r8", "--reverse", "--journal-size=12Q", "d"},
       "invalid journal size '12Q': a size is digits, optionally followed "
       "by K, M, G or T"},
      {{"-r8", "--reverse", "--journal-size=1.5M", "d"},
       "invalid journal size '1.5M': a size is digits, optionally followed "
       "by K, M, G or T"},
      {{"-r8", "--reverse", "--journal-size=-1", "d"},
       "invalid journal size '-1': a size is digits, optionally followed by "
       "K, M, G or T"},
      {{"-r8", "--reverse", "--journal-size=+1", "d"},
       "invalid journal size '+1': a size is digits, optionally followed by "
       "K, M, G or T"},
      {{"-r8", "--reverse", "--journal-size=1KB", "d"},
       "invalid journal size '1KB': a size is digits, optionally followed "
       "by K, M, G or T"},
      {{"-r8", "--reverse", "--journal-size=1MK", "d"},
       "invalid journal size '1MK': a size is digits, optionally followed "
       "by K, M, G or T"},
      {{"-r8", "--reverse", "--journal-size= 1", "d"},
       "invalid journal size ' 1': a size is digits, optionally followed by "
       "K, M, G or T"},
      {{"-r8", "--reverse", "--journal-size=08M", "d"},
       "invalid journal size '08M': it has a leading zero"},
      {{"-r8", "--reverse", "--journal-size=9223372036854775808", "d"},
       "invalid journal size '9223372036854775808': it is past "
       "9223372036854775807 bytes"},
      {{"-r8", "--reverse", "--journal-size=18446744073709551616", "d"},
       "invalid journal size '18446744073709551616': it is past "
       "9223372036854775807 bytes"},
      {{"-r8", "--reverse", "--journal-size=8388608T", "d"},
       "invalid journal size '8388608T': it is past 9223372036854775807 "
       "bytes"},
      {{"-r8", "--reverse", "--journal-size=9007199254740992K", "d"},
       "invalid journal size '9007199254740992K': it is past "
       "9223372036854775807 bytes"},
      {{"-r8", "--reverse", "d", "--journal-size"},
       "option '--journal-size' requires an argument"},
      // the record size and the data file
      {{"-oo", "d"}, "the record size (-r) is required"},
      {{"-r8", "-oo"}, "missing DATAFILE"},
      {{"-r8", "-oo", "d", "e"}, "extra operand 'e'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    OptionsRead r = Read(c.args);
    // Holds both ways: a row with a message must be refused and a row without one accepted. The
    // next check also demands that an accepted line leaves wrong_use empty.
    EXPECT_EQ(r.ok, *c.wrong == '\0');
    EXPECT_EQ(r.wrong_use, c.wrong);
  }
}

TEST(ReorderOptions, ReadsASecondCommandLineAfresh) {
  // getopt_long keeps its place between calls unless it is reset; a cluster
  // left half read would otherwise go on into the next command line.
  EXPECT_FALSE(Read({"-xn"}).ok);
  OptionsRead r = Read({"-r2", "-s", "s", "d"});
  ASSERT_TRUE(r.ok) << r.wrong_use;
  // The line before stopped at x with n still unread in its cluster. Had the reader gone on from
  // there, n would have set dry_run here.
  EXPECT_FALSE(r.options.dry_run);
  EXPECT_EQ(r.options.record_size, 2u);
}

TEST(ReorderOptions, WrongUseNamesTheProgramAndPointsToHelp) {
  // The messages in the table above carry neither the program's name nor a line end. This function
  // adds both, along with the second line that points to --help.
  EXPECT_EQ(WrongUseText("missing DATAFILE"),
            "keldoran-reorder: missing DATAFILE\n"
            "Try 'keldoran-reorder --help' for more information.\n");
}

}  // namespace

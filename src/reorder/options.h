// SPDX-License-Identifier: MIT
// The command line of keldoran-reorder, read by getopt_long into a plain
// struct. Nothing here ends the run: the caller decides.
#ifndef KELDORAN_REORDER_OPTIONS_H_
#define KELDORAN_REORDER_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "reorder/layout.h"
#include "reorder/sort_key.h"

extern const char ReorderHelpText[];     // --help, on standard output
extern const char ReorderVersionText[];  // --version, on standard output

// Where the new order comes from.
enum class OrderSource { None, OrderFile, SwapFile, SortKeys };
// --progress, --no-progress, or neither: on a terminal only.
enum class Progress { Auto, On, Off };

struct ReorderOptions {
  uint64_t record_size = 0;  // 0: not given
  uint64_t header = 0;
  bool header_given = false;
  uint64_t records = 0;  // --records: the records, when records_given
  bool records_given = false;
  FileFormat format = FileFormat::None;  // --format: the layout's source
  OrderSource source = OrderSource::None;
  std::string list;           // the --order or --swaps file; "-": stdin
  std::vector<SortKey> keys;  // in the order given
  // For each key, the text of a key given by field name, to be read once
  // the file's dtype is known (keys holds nothing for it yet), or "".
  std::vector<std::string> key_names;
  bool reverse = false;
  bool dry_run = false;
  bool undo = false;
  std::string undo_file;
  // --journal-size: the most bytes of old records the journal holds at once
  uint64_t journal_size = uint64_t{64} << 20;
  bool journal_size_given = false;
  Progress progress = Progress::Auto;
  bool quiet = false;
  bool help = false;     // --help came first: nothing else is checked
  bool version = false;  // the same for --version
  std::string data_file;
};

// The options, or what is wrong with the command line.
struct OptionsRead {
  bool ok;
  ReorderOptions options;
  std::string wrong_use;  // when not ok: one line, without the program name
};

// Reads argv[1] to argv[argc - 1] by getopt_long (whose state it resets
// first and which may permute argv): options and one DATAFILE, in any
// order, "--" ending the options.
OptionsRead ReadReorderOptions(int argc, char** argv);

// What standard error gets for wrong use: "keldoran-reorder: " and
// wrong_use, then the line that points to --help.
std::string WrongUseText(const std::string& wrong_use);

#endif  // KELDORAN_REORDER_OPTIONS_H_

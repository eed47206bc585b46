// SPDX-License-Identifier: MIT
// The command line of keldoran-reorder.
#include "reorder/options.h"

#include <getopt.h>

#include <string_view>

#include "end_run.h"
#include "reorder/decimal.h"

// Turns argv into a ReorderOptions, or into one line that says what is wrong, and leaves printing
// and exiting to the caller. ReadReorderOptions loops over getopt_long and stops at the first
// fault; checks that need several options at once wait until the loop is over, as options come in
// any order. The helpers that read a value return "" for success and the fault's text otherwise,
// so one test after the switch serves them all. With --format=npy, a sort key given by field name
// passes through as text, to be read once the dtype is known.
const char ReorderHelpText[] =
    "Usage: keldoran-reorder [OPTION]... DATAFILE\n"
    "Puts the fixed-size records of DATAFILE in a new order, in place.\n"
    "\n"
    "  -r, --record-size=N      bytes in a record (required without --format;\n"
    "                           1 or more)\n"
    "  -H, --header=N           bytes before the first record (default 0)\n"
    "      --records=N          only the first N whole records after the\n"
    "                           header are records; the bytes after them\n"
    "                           stay as they are\n"
    "      --format=FORMAT      take the header, the record size and the\n"
    "                           records from the file itself: npy (a .npy\n"
    "                           array of one dimension, its elements the\n"
    "                           records) or wav (the frames of a WAV file's\n"
    "                           data chunk); -r, -H and --records may then\n"
    "                           be given only as the file has them\n"
    "\n"
    "The new order, from exactly one of:\n"
    "  -o, --order=FILE         line i (from 0) holds the old number of the\n"
    "                           record that is to end at place i; every\n"
    "                           record of the file is named once\n"
    "  -s, --swaps=FILE         each line holds two record numbers; their\n"
    "                           records are exchanged, in line order\n"
    "  -k, --sort-key=OFFSET:LENGTH[:TYPE][:desc]\n"
    "                           sort the records by the bytes OFFSET to\n"
    "                           OFFSET+LENGTH-1 of each record, read as TYPE,\n"
    "                           one of bytes, u8, u16le, u16be, u32le, u32be,\n"
    "                           u64le, u64be, i8, i16le, i16be, i32le, i32be,\n"
    "                           i64le, i64be, f32le, f32be, f64le, f64be, dec\n"
    "                           (bytes, the default: unsigned byte order; u\n"
    "                           and i: integers; f: IEEE 754 floats, NaN\n"
    "                           last; dec: decimal text, as sort -n reads\n"
    "                           it); desc: from the largest down; the sort is\n"
    "                           stable; -k may be given again: a later key\n"
    "                           orders the records an earlier key ties\n"
    "  -k, --sort-key=NAME[:desc]\n"
    "                           with --format=npy: the field NAME of the\n"
    "                           array's dtype, at its offset, length and\n"
    "                           type; a key that begins with a digit is an\n"
    "                           offset\n"
    "\n"
    "      --reverse            reverse the order of the records; with -k,\n"
    "                           turn every key's direction (records equal on\n"
    "                           every key keep their order); alone, put the\n"
    "                           records in reverse order\n"
    "  -n, --dry-run            check everything and say what the run would\n"
    "                           do; write nothing\n"
    "  -u, --undo=FILE          before the data file changes, write to FILE\n"
    "                           (and sync it) the --order file that puts the\n"
    "                           data file back (- for standard output)\n"
    "      --journal-size=SIZE  hold at most SIZE bytes of old records in\n"
    "                           the journal at once (K, M, G, T: powers of\n"
    "                           1024; default 64M)\n"
    "      --progress           show progress\n"
    "      --no-progress        show no progress (the default when standard\n"
    "                           error is no terminal)\n"
    "  -q, --quiet              no line on standard output\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "\n"
    "The --order or --swaps FILE may be - for standard input. Record\n"
    "numbers count from 0, in decimal, separated by spaces or tabs; a line\n"
    "ends at LF or CR LF.\n"
    "\n"
    "Exit status: 0 done (or nothing to change); 1 inputs refused, nothing\n"
    "written; 2 wrong use; 3 the data file or the journal could not be read\n"
    "or written (the file as it was, or put back), or only standard output\n"
    "failed (the file holds the new order); 4 a journal beside the data\n"
    "file that cannot be used; 128+N interrupted by signal N.\n";

// The pieces join at compile time, so KELDORAN_VERSION must be a string literal.
const char ReorderVersionText[] = "keldoran-reorder " KELDORAN_VERSION "\n";

namespace {

// The values getopt_long returns for the options without a short form.
enum : int {
  // Starting at 256 keeps these values clear of every option letter and of the '?' and ':' that
  // getopt_long returns. Refusal takes any value from ReverseOption up as a long-only option, so
  // this one must stay the smallest.
  ReverseOption = 256,
  ProgressOption,
  NoProgressOption,
  RecordsOption,
  FormatOption,
  JournalSizeOption,
};

// The leading colon makes getopt_long return ':' for a missing argument instead of '?', and
// Refusal tells the two apart by that. A colon after a letter means the option takes an argument.
constexpr char ShortOptions[] = ":r:H:o:s:k:nu:qhV";

// With a null flag getopt_long returns the last member, so an entry that holds a letter lands in
// the same case as its short form. The loops here stop at the null name, so that entry must stay
// last.
constexpr option LongOptions[] = {
    {"record-size", required_argument, nullptr, 'r'},
    {"header", required_argument, nullptr, 'H'},
    {"records", required_argument, nullptr, RecordsOption},
    {"format", required_argument, nullptr, FormatOption},
    {"order", required_argument, nullptr, 'o'},
    {"swaps", required_argument, nullptr, 's'},
    {"sort-key", required_argument, nullptr, 'k'},
    {"reverse", no_argument, nullptr, ReverseOption},
    {"dry-run", no_argument, nullptr, 'n'},
    {"undo", required_argument, nullptr, 'u'},
    {"journal-size", required_argument, nullptr, JournalSizeOption},
    {"progress", no_argument, nullptr, ProgressOption},
    {"no-progress", no_argument, nullptr, NoProgressOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Finds the full name even when the user typed an abbreviation: --rev=1 leaves ReverseOption in
// optopt, which gives "reverse".
const char* LongName(int value) {
  for (const option* o = LongOptions; o->name != nullptr; ++o) {
    if (o->val == value) return o->name;
  }
  return "";
}

std::string Shown(std::string_view text) {
  std::string shown = "'";
  shown += ShownName(text);
  shown += '\'';
  return shown;
}

// What getopt_long refused, by what it left in optopt and argv. It was
// told to say nothing itself, so the words are made here.
std::string Refusal(int got, char** argv) {
  // For a long option, optind is already past the refused element, so the one before it is the
  // option as typed. Within a cluster such as -xn, optind has not moved on yet, so below last is
  // used only for a missing argument, which ends its cluster, and for long options.
  std::string_view last = argv[optind - 1];
  bool long_form = last.substr(0, 2) == "--";
  if (got == ':') {
    if (long_form) {
      return "option '--" + std::string(LongName(optopt)) +
             "' requires an argument";
    }
    return "option requires an argument -- " +
           Shown(std::string(1, static_cast<char>(optopt)));
  }
  // A value of an option of ours: its long form was given an argument.
  if (optopt != 0 &&
      (optopt >= ReverseOption ||
       std::string_view(ShortOptions).find(static_cast<char>(optopt)) !=
           std::string_view::npos)) {
    return "option '--" + std::string(LongName(optopt)) +
           "' doesn't allow an argument";
  }
  // A letter that no option has, as in -x. Unknown and ambiguous long options leave 0 in optopt
  // and go on below.
  if (optopt != 0) {
    return "invalid option -- " +
           Shown(std::string(1, static_cast<char>(optopt)));
  }
  // Cuts the dashes and any value: in "--re=5" the '=' is at 4, so 2 characters from place 2 give
  // "re". Without '=' the count is huge and substr stops at the end of the text.
  std::string_view name = last.substr(2, last.find('=') - 2);
  int matches = 0;
  for (const option* o = LongOptions; o->name != nullptr; ++o) {
    // getopt_long takes any prefix that fits one option alone, so a refused prefix fits none or
    // several: "re" fits record-size, records and reverse, which makes 3 and is ambiguous.
    matches += std::string_view(o->name).substr(0, name.size()) == name;
  }
  if (matches > 1) return "option " + Shown(last) + " is ambiguous";
  return "unrecognized option " + Shown(last);
}

// Reads the number of an option; "" or what is wrong.
std::string TakeNumber(const char* what, const char* text, uint64_t& value) {
  DecimalRead r = ReadDecimal(text);
  if (r.fault != DecimalFault::None) {
    return std::string("invalid ") + what + " " + Shown(text) + ": it " +
           DecimalFaultText(r);
  }
  // Written only on success, so a refused text leaves the caller's value as it was.
  value = r.value;
  return "";
}

// Reads a size of an option: digits, then at most one of K, M, G and T
// (or k, m, g and t), each a power of 1024; "" or what is wrong. A size
// is held in 63 bits, as a file's offset is.
std::string TakeSize(const char* what, const char* text, uint64_t& value) {
  std::string_view digits = text;
  int shift = 0;
  // The test for empty text must come first, as back() on an empty view is undefined.
  size_t unit = digits.empty()
                    ? std::string_view::npos
                    : std::string_view("KMGTkmgt").find(digits.back());
  if (unit != std::string_view::npos) {
    // Capitals and small letters stand four apart: M at 1 and m at 5 both give 1, hence a shift of
    // 20.
    shift = 10 * static_cast<int>(unit % 4 + 1);
    digits.remove_suffix(1);
  }
  std::string wrong = std::string("invalid ") + what + " " + Shown(text) + ": ";
  DecimalRead r = ReadDecimal(digits);
  if (r.fault == DecimalFault::LeadingZero)
    return wrong + "it has a leading zero";
  // The limit is shifted down rather than the value up, so that nothing overflows before the test.
  // For T the shift is 40 and the limit 8388607: 8388607T passes, and 8388608T, which is 2^63, is
  // refused.
  if (r.fault == DecimalFault::TooLarge ||
      (r.fault == DecimalFault::None &&
       r.value > uint64_t{INT64_MAX} >> shift)) {
    return wrong + "it is past " + std::to_string(INT64_MAX) + " bytes";
  }
  if (r.fault != DecimalFault::None) {
    return wrong + "a size is digits, optionally followed by K, M, G or T";
  }
  value = r.value << shift;
  return "";
}

std::string SourceName(OrderSource source) {
  switch (source) {
    case OrderSource::OrderFile:
      return "--order";
    case OrderSource::SwapFile:
      return "--swaps";
    case OrderSource::SortKeys:
      return "--sort-key";
    case OrderSource::None:
      break;
  }
  return "";
}

// Takes the order's source; "" or what is wrong. Only --sort-key may be
// given again.
std::string TakeSource(ReorderOptions& o, OrderSource source) {
  // The first source given fixes the kind. --reverse is no source and so goes with any of them.
  if (o.source == OrderSource::None || o.source == source) {
    if (source != OrderSource::SortKeys && o.source == source) {
      return SourceName(source) + " is given twice";
    }
    o.source = source;
    return "";
  }
  return "only one of --order, --swaps and --sort-key may be given: " +
         SourceName(o.source) + " and " + SourceName(source) + " are";
}

// Drops the options read so far, so callers below may store a value before its fault is looked at.
OptionsRead Wrong(std::string what) { return {false, {}, std::move(what)}; }

}  // namespace

OptionsRead ReadReorderOptions(int argc, char** argv) {
  ReorderOptions o;
  // 0, not 1: the C library starts afresh, for a second command line read
  // by the same process.
  optind = 0;
  opterr = 0;
  for (;;) {
    int got = getopt_long(argc, argv, ShortOptions, LongOptions, nullptr);
    if (got == -1) break;
    std::string wrong;
    switch (got) {
      case 'r':
        wrong = TakeNumber("record size", optarg, o.record_size);
        // 0 stands for "not given" in record_size, so a typed 0 has to be refused here, before it
        // is taken for a missing option.
        if (wrong.empty() && o.record_size == 0) {
          wrong = "invalid record size '0': a record has 1 byte or more";
        }
        break;
      case 'H':
        wrong = TakeNumber("header size", optarg, o.header);
        // 0 is both the default and a valid header, so only this flag tells -H 0 from no -H.
        o.header_given = true;
        break;
      case RecordsOption:
        wrong = TakeNumber("record count", optarg, o.records);
        o.records_given = true;
        break;
      case FormatOption:
        if (!FormatNamed(optarg, o.format)) {
          wrong =
              "invalid format " + Shown(optarg) + ": it is neither npy nor wav";
        }
        break;
      case 'o':
      case 's':
        wrong = TakeSource(
            o, got == 'o' ? OrderSource::OrderFile : OrderSource::SwapFile);
        // Both kinds share this field; source says how the file is to be read.
        o.list = optarg;
        break;
      case 'k': {
        wrong = TakeSource(o, OrderSource::SortKeys);
        SortKey key{};
        // A key that begins with a digit is an offset; any other but an
        // empty one may name a field, read once the file's dtype is known.
        bool named = optarg[0] != '\0' && (optarg[0] < '0' || optarg[0] > '9');
        // ParseSortKey runs only when the source was accepted, or its "" would wipe out the fault
        // found by TakeSource.
        if (wrong.empty() && !named) wrong = ParseSortKey(optarg, key);
        // The two vectors grow together, so index i means the same key in both. For -k 0:4 -k
        // price, keys[1] is a zeroed placeholder and key_names is "", "price".
        o.keys.push_back(key);
        o.key_names.push_back(named ? optarg : "");
        break;
      }
      case ReverseOption:
        o.reverse = true;
        break;
      case 'n':
        o.dry_run = true;
        break;
      case 'u':
        o.undo = true;
        o.undo_file = optarg;
        // An empty name, as from a variable left unset, would change the
        // file with no undo order.
        if (o.undo_file.empty()) {
          wrong =
              "the undo FILE is an empty name: give a name, or - for "
              "standard output";
        }
        break;
      case JournalSizeOption:
        wrong = TakeSize("journal size", optarg, o.journal_size);
        o.journal_size_given = true;
        break;
      case ProgressOption:
        // Of --progress and --no-progress, the later one counts.
        o.progress = Progress::On;
        break;
      case NoProgressOption:
        o.progress = Progress::Off;
        break;
      case 'q':
        o.quiet = true;
        break;
      case 'h':
        o.help = true;
        // Returns at once, so a fault before --help is still reported, while what follows it is
        // not read and no DATAFILE is needed.
        return {true, o, ""};
      case 'V':
        o.version = true;
        return {true, o, ""};
      default:
        wrong = Refusal(got, argv);
        break;
    }
    if (!wrong.empty()) return Wrong(wrong);
  }
  // Without a dtype a name is no key: the text is read as an offset,
  // which says what is wrong with it.
  for (size_t i = 0; i < o.keys.size(); ++i) {
    // Names are judged only after the loop, since --format may follow -k.
    const std::string& name = o.key_names[i];
    if (name.empty()) continue;
    if (o.format == FileFormat::Npy) {
      // A field's name holds no colon: what follows the first is the
      // direction, and nothing else may be there.
      size_t colon = name.find(':');
      // "price:desc" passes; "price:asc", "price:" and "price:desc:x" are refused.
      if (colon != std::string::npos && name.substr(colon + 1) != "desc") {
        return Wrong("sort key " + Shown(name) + " ends in " +
                     Shown(name.substr(colon + 1)) + ", not desc");
      }
      continue;
    }
    // A letter or underscore looks like a field's name and gets its own message; other text, such
    // as "-4:2", goes to ParseSortKey.
    char c = name[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      return Wrong("sort key " + Shown(name) +
                   " names a field, and only --format=npy gives fields");
    }
    std::string wrong = ParseSortKey(name, o.keys[i]);
    if (!wrong.empty()) return Wrong(wrong);
    // An empty name marks a key that is held in keys, as for keys read in the loop.
    o.key_names[i].clear();
  }
  if (o.record_size == 0 && o.format == FileFormat::None) {
    return Wrong("the record size (-r) is required");
  }
  // --reverse alone is enough, and source then stays None.
  if (o.source == OrderSource::None && !o.reverse) {
    return Wrong(
        "one of --order, --swaps, --sort-key and --reverse is required");
  }
  // With --format the record size is the file's, and is known later.
  for (size_t i = 0; i < o.keys.size() && o.format == FileFormat::None; ++i) {
    // Without --format every key has been parsed by now, as a name has either been refused or read
    // above. A key 4:8 fits a record of 12 bytes; 5:8 does not.
    std::string wrong = CheckSortKey(o.keys[i], o.record_size);
    if (!wrong.empty()) return Wrong(wrong);
  }
  // Once getopt_long has returned -1, optind is the index of the first operand.
  if (optind >= argc) return Wrong("missing DATAFILE");
  if (argc - optind > 1)
    return Wrong("extra operand " + Shown(argv[optind + 1]));
  o.data_file = argv[optind];
  return {true, o, ""};
}

std::string WrongUseText(const std::string& wrong_use) {
  // Adds the line ends itself, so wrong_use must come without one.
  return "keldoran-reorder: " + wrong_use +
         "\nTry 'keldoran-reorder --help' for more information.\n";
}

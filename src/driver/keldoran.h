// SPDX-License-Identifier: MIT
// The state of one run, its limits, its error numbers and the ways it ends.
#ifndef KELDORAN_DRIVER_KELDORAN_H_
#define KELDORAN_DRIVER_KELDORAN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "errors.h"

inline constexpr uint16_t MaxRecords = 3001;  // slots of the RecordTable
inline constexpr uint16_t MaxSwaps = 1000;    // pairs of the SwapList
inline constexpr size_t MaxText = 255;        // longest parameter or line

struct SwapPair {
  uint16_t a;
  uint16_t b;
};

struct SwapPairs {
  uint16_t count;            // pairs accepted so far
  SwapPair pairs[MaxSwaps];  // in the order they were accepted
};

// Run state, reset by ReadCommandLine before anything else reads it.
inline uint16_t recsize;                  // bytes per record
inline uint16_t headerbytes;              // bytes before record 0
inline uint16_t RecordCount;              // whole records in the data area
inline uint8_t* RecordTable[MaxRecords];  // slot n is written to record n
inline SwapPairs SwapList;                // the accepted pairs, in file order
// The two file names, made complete by MakeFullPath.
inline std::string datafile;
inline std::string swapfile;

// Resets the run state and fills it from the parameters. Ends the run with
// ExitTooFewParameters when one or two parameters are given.
void ReadCommandLine();

// Makes a name complete against the current directory (see ExpandPath).
std::string MakeFullPath(std::string_view name);

// Puts cwd in front of a relative name and resolves "." and ".." by text
// alone, never climbing above "/". Nothing on the disk is looked at.
std::string ExpandPath(std::string_view name, std::string_view cwd);

// Returns text without the spaces (20h only) at either end.
std::string_view TrimSpaces(std::string_view text);

// Takes the first space-delimited word off text and returns its value
// modulo 65536, or 0 when it is not a number. Leaves the rest trimmed.
uint16_t TakeNumber(std::string& text);

// Reads one word by the number syntax: an optional sign, then decimal
// digits up to 2147483647 or "$" and hexadecimal digits up to FFFFFFFF.
bool ReadNumber(std::string_view word, uint16_t& value);

// Ends the run at once with an exit status and no report.
[[noreturn]] void EndRun(int status);

// Ends the run with the run-time error report for number, naming the
// place in the program just after the call, and exits with number. Each
// call must stay a call of its own for the place to name one check: GCC
// is told so by the build's flags, clang by this attribute.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nomerge)
#define KELDORAN_NOMERGE [[clang::nomerge]]
#endif
#endif
#ifndef KELDORAN_NOMERGE
#define KELDORAN_NOMERGE
#endif
KELDORAN_NOMERGE [[noreturn]] void FailRun(int number);

#endif  // KELDORAN_DRIVER_KELDORAN_H_

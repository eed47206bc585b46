// SPDX-License-Identifier: MIT
// The state of one run and its limits, declared once for the stages, the
// checker and the tests; ReadCommandLine resets it.
#ifndef KELDORAN_RUN_STATE_H_
#define KELDORAN_RUN_STATE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint16_t MaxRecords = 3001;  // slots of the RecordTable
inline constexpr uint16_t MaxSwaps = 1000;    // pairs of the SwapList
inline constexpr size_t MaxText = 255;        // longest parameter or line

// What a skipped line's report starts with.
inline constexpr char SkippingText[] = "Skipping : ";

struct SwapPair {
  uint16_t a;
  uint16_t b;
};

struct SwapPairs {
  uint16_t count;            // pairs accepted so far
  SwapPair pairs[MaxSwaps];  // in the order they were accepted
};

inline uint16_t recsize;                  // bytes per record
inline uint16_t headerbytes;              // bytes before record 0
inline uint16_t RecordCount;              // whole records in the data area
inline uint8_t* RecordTable[MaxRecords];  // slot n is written to record n
// The record each slot's buffer was loaded from: it moves with the buffer.
inline uint16_t RecordFrom[MaxRecords];
inline SwapPairs SwapList;  // the accepted pairs, in file order
// The two file names, made complete by MakeFullPath, and as the command
// line gave them, for messages.
inline std::string datafile;
inline std::string swapfile;
inline std::string datafile_as_given;
inline std::string swapfile_as_given;
// KELDORAN_STRICT set (and not 0): a run that keldoran-check would flag is
// refused before anything is written.
inline bool strict;
// What strict mode refuses the run for, as keldoran-check tells it: one
// line each.
inline std::vector<std::string> flagged;
// The load found an earlier run's journal and put the file right by it.
inline bool journal_recovered;

#endif  // KELDORAN_RUN_STATE_H_

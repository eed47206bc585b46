// SPDX-License-Identifier: MIT
// The order file and the swap file of a reorder run: read in pieces,
// judged strictly against the number of records, turned into the order of
// the records. Judgements that return; they end nothing.
#ifndef KELDORAN_REORDER_INPUTS_H_
#define KELDORAN_REORDER_INPUTS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "reorder/moves.h"
#include "swaplist/findings.h"

// Reads up to n bytes into buf: how many it read, 0 at the end, or minus
// the run-time error number.
using ReadSome = std::function<long(char* buf, size_t n)>;

// Reads from the descriptor fd through HostReadSome.
ReadSome DescriptorReader(int fd);

// The findings a list shows at most; one line with the count of the rest
// follows them.
inline constexpr size_t MaxShownFindings = 20;

// What reading a list gave.
struct InputVerdict {
  bool accepted;      // no finding and no failed read
  Order order;        // when accepted: new place -> old record
  Findings findings;  // "NAME:LINE: message", in line order
  int64_t failure;    // the run-time error number of a failed read, or 0
};

// Reads an order file, called name in the findings, for a data file of
// records records: line i (from 0) holds the old number of the record that
// is to end at place i, each record named once, one line a record; an
// empty last line is no line. Memory holds the lines whose record changes
// place, whatever the file's size, and no more when the file is refused.
// records is below 2^63, as a file's are.
// How an order file's reader keeps which records are named: a bit a
// record where that is little next to the lines that move one, else a mark
// on each of those lines, found by search. Both judge alike.
enum class NameMarks { Cheapest, BySearch };

InputVerdict ReadOrderInput(const ReadSome& read, std::string_view name,
                            uint64_t records,
                            NameMarks marks = NameMarks::Cheapest);

// Reads a swap file: each line holds two record numbers, whose records are
// exchanged, in line order; an empty last line is no line.
InputVerdict ReadSwapInput(const ReadSome& read, std::string_view name,
                           uint64_t records);

#endif  // KELDORAN_REORDER_INPUTS_H_

// SPDX-License-Identifier: MIT
// The swap list: reading its lines, judging each, and applying the
// accepted pairs.
#ifndef KELDORAN_SWAPLIST_SWAPLIST_H_
#define KELDORAN_SWAPLIST_SWAPLIST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fields.h"
#include "run_state.h"

// A text file read through one buffer of its own, so that a pipe serves as
// well as a file and a line costs no request of its own.
struct LineReader {
  int fd;
  size_t at;   // next byte of buffer
  size_t end;  // bytes held in buffer
  bool ended;  // the physical end has been read, or a read failed
  bool at_cr;  // a CR has just ended a line: an LF next belongs to it
  int error;   // the run-time error number of a failed read, or 0
  char buffer[1 << 16];
};

// Starts reading fd from its current position.
void StartReading(LineReader& in, int fd);

// Whether the file is at its end: a Ctrl-Z is next, no byte is left, or a
// read failed (in.error tells).
bool AtListEnd(LineReader& in);

// Reads one line into line: its first MaxText characters up to the CR or
// Ctrl-Z that ends it. Moves past the CR, and past an LF right after it
// when that LF is next looked at, so that a line is judged as soon as its
// CR has come in. A Ctrl-Z is never passed over. Returns whether the line
// was longer than MaxText. A failed read ends the line (in.error tells).
bool ReadLine(LineReader& in, std::string& line);

// Reads the next line into line, as ReadLine does, unless the list is at
// its end: returns false then, and when a read failed (in.error tells).
// cut tells whether the line was longer than MaxText.
bool NextLine(LineReader& in, std::string& line, bool& cut);

// At a Ctrl-Z that ends the list: whether any byte follows it, among the
// bytes read already, or, with read_on, further on (for a regular file,
// where a read never waits). The list is not read further afterwards.
bool TextAfterCtrlZ(LineReader& in, bool read_on);

// Why a line is skipped, by the first acceptance test it fails.
enum class SkipReason { None, FirstPastEnd, SecondPastEnd, ListFull, Same };

// The judgement of one line: its pair, whether it is accepted or why it is
// skipped, how its two words read, and what the skip report shows of it.
// The views point into the judged line.
struct LineVerdict {
  SwapPair pair;
  SkipReason why;  // None: accepted
  WordRead words[2];
  std::string_view rest;  // the words from the third on
  bool has_lf;            // an LF stands inside the line
};

// Judges line as the acceptance tests do, with record_count records and
// accepted pairs accepted before it. Ends nothing.
LineVerdict JudgeLine(std::string_view line, uint32_t record_count,
                      uint16_t accepted);

// Reads the swap list, accepts the usable pairs into the SwapList and
// reports every other line, then says in plain words how many it skipped.
// In strict mode it also keeps what keldoran-check would find in the list.
// Completes or ends the run.
void ReadSwapList(const std::string& name);

// In strict mode, ends the run with ExitRefused when keldoran-check would
// flag the list or the parameters, after it writes each finding on
// standard error. Does nothing otherwise.
void RefuseFlaggedRun(int argc, char** argv);

// Exchanges the buffers of the two slots of each pair, in list order.
void ApplySwaps();

#endif  // KELDORAN_SWAPLIST_SWAPLIST_H_

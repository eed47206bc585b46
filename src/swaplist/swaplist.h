// SPDX-License-Identifier: MIT
// The swap list: reading its lines and applying the accepted pairs.
#ifndef KELDORAN_SWAPLIST_SWAPLIST_H_
#define KELDORAN_SWAPLIST_SWAPLIST_H_

#include <cstddef>
#include <string>

// A text file read through one buffer of its own, so that a pipe serves as
// well as a file and a line costs no request of its own.
struct LineReader {
  int fd;
  size_t at;   // next byte of buffer
  size_t end;  // bytes held in buffer
  bool ended;  // the physical end has been read
  bool at_cr;  // a CR has just ended a line: an LF next belongs to it
  char buffer[1 << 16];
};

// Starts reading fd from its current position.
void StartReading(LineReader& in, int fd);

// Whether the file is at its end: a Ctrl-Z is next, or no byte is left.
// A failed read ends the run.
bool AtListEnd(LineReader& in);

// Reads one line into line: its first MaxText characters up to the CR or
// Ctrl-Z that ends it. Moves past the CR, and past an LF right after it
// when that LF is next looked at, so that a line is judged as soon as its
// CR has come in. A Ctrl-Z is never passed over. A failed read ends the run.
void ReadLine(LineReader& in, std::string& line);

// Reads the swap list, accepts the usable pairs into the SwapList, reports
// every other line, and applies the pairs. Completes or ends the run.
void ReadSwapList(const std::string& name);

// Exchanges the buffers of the two slots of each pair, in list order.
void ApplySwaps();

#endif  // KELDORAN_SWAPLIST_SWAPLIST_H_

// SPDX-License-Identifier: MIT
// The command line: parameters into the run state, names made complete.
#ifndef KELDORAN_DRIVER_COMMAND_LINE_H_
#define KELDORAN_DRIVER_COMMAND_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "fields.h"

// Resets the run state and fills it from the parameters after argv[0].
// Returns false when there is none; ends the run with ExitTooFewParameters
// when one or two are given.
bool ReadCommandLine(int argc, char** argv);

// How a number parameter, recsize or headerbytes, reads: its first
// MaxText characters, taken by TakeNumber. The run and every judgement of
// its parameters read them through this alone.
struct NumberParameter {
  uint16_t value;     // what the run takes
  NumberTaken first;  // the word that gives it
  std::string read;   // the characters read, trimmed
  std::string rest;   // the words after the first, trimmed
  bool cut;           // the parameter is longer than MaxText
};
NumberParameter ReadNumberParameter(std::string_view parameter);

// Puts cwd in front of a relative name and resolves "." and ".." by text
// alone, never climbing above "/". Nothing on the disk is looked at.
std::string ExpandPath(std::string_view name, std::string_view cwd);

#endif  // KELDORAN_DRIVER_COMMAND_LINE_H_

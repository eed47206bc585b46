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

// Puts cwd in front of a relative name and resolves "." and ".." by text
// alone, never climbing above "/". Nothing on the disk is looked at.
std::string ExpandPath(std::string_view name, std::string_view cwd);

#endif  // KELDORAN_DRIVER_COMMAND_LINE_H_

// SPDX-License-Identifier: MIT
// The two ways a run ends.
#ifndef KELDORAN_END_RUN_H_
#define KELDORAN_END_RUN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "errors.h"

// Ends the run at once with an exit status and no report.
[[noreturn]] void EndRun(int status);

// Ends the run with the run-time error report for number, naming the
// place in the program just after the call, and exits with number. It
// takes minus what a host routine returned as it stands, whatever its type.
// Each call must stay a call of its own for the place to name one check: GCC is
// told so by the build's flags, clang by this attribute.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nomerge)
#define KELDORAN_NOMERGE [[clang::nomerge]]
#endif
#endif
#ifndef KELDORAN_NOMERGE
#define KELDORAN_NOMERGE
#endif
KELDORAN_NOMERGE [[noreturn]] void FailRun(int64_t number);

// Names what the run is doing, on the file named as the user gave it (or
// on none), for the line of plain words that FailRun writes on standard
// error before its report: "FILE: what: the system's words (error N)", the
// system's words only when the failure came from a system call made since.
void Doing(const char* what, const std::string* file);

// Writes one line of plain words on standard error: "keldoran: ", text and
// CR LF, apart from the fixed texts that scripts may look for. A failed
// write ends the run.
void TellPlainly(const std::string& text);

// A name as a line may show it: control bytes, a backslash and bytes that
// are no well-formed UTF-8 (or a C1 control) written as \xHH, so that a
// terminal never takes them as commands; other UTF-8 text as it stands.
std::string ShownName(std::string_view name);

#endif  // KELDORAN_END_RUN_H_

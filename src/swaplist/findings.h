// SPDX-License-Identifier: MIT
// The findings about a swap list and the number parameters: every line
// that keldoran skips, and every one that it reads otherwise than its
// writer may mean. keldoran-check reports them; keldoran's strict mode
// refuses a run that has any. Judgements that return; they end nothing.
#ifndef KELDORAN_SWAPLIST_FINDINGS_H_
#define KELDORAN_SWAPLIST_FINDINGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "swaplist/swaplist.h"

// Each finding is one line, "WHERE:LINE: message", or "WHERE: message" for
// one that belongs to no line; WHERE is shown with its control bytes
// escaped.
using Findings = std::vector<std::string>;

void AddFinding(Findings& out, std::string_view where, long line,
                std::string_view what);

// A word in double quotes, with the bytes that do not show as themselves
// written as escapes.
std::string Quoted(std::string_view word);

// What a skipped line fails, in words, with records records in the file.
std::string SkipText(const LineVerdict& v, uint32_t records);

// The findings about line number (from 1) of the list called list, read as
// ReadLine read it (cut: longer than MaxText) and judged as v.
void NoteListLine(Findings& out, std::string_view list, long number,
                  std::string_view line, bool cut, const LineVerdict& v,
                  uint32_t records);

// The findings about the parameters argv[1] to argv[argc - 1] as the
// command line takes them: recsize and headerbytes that are no numbers or
// are taken modulo 65536, and parameters after headerbytes. WHERE is
// program.
void NoteParameters(Findings& out, std::string_view program, int argc,
                    char** argv);

#endif  // KELDORAN_SWAPLIST_FINDINGS_H_

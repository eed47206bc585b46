// SPDX-License-Identifier: MIT
// The run, in order: command line, load, swap list, the strict check,
// swaps, write back, end.
#include <new>

#include "driver/command_line.h"
#include "end_run.h"
#include "host/host.h"
#include "records/records.h"
#include "run_state.h"
#include "swaplist/swaplist.h"

namespace {

// A memory request that fails, in the program or in the C++ library, ends
// the run with the report instead of an abort.
void OnNoMemory() { FailRun(NoMemory); }

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(OnNoMemory);
  int ready = HostStartUp();
  if (ready < 0) FailRun(-ready);
  if (ReadCommandLine(argc, argv)) {
    LoadRecords(datafile);
    ReadSwapList(swapfile);
    RefuseFlaggedRun(argc, argv);
    ApplySwaps();
    StoreRecords(datafile);
    // An interrupt held through the write-back still ends the run as an
    // interrupt, so that the caller's loop or chain stops too.
    if (int sig = HostHeldStop()) {
      TellPlainly(ShownName(datafile_as_given) +
                  ": interrupted: the write-back was finished first, so the "
                  "file holds the new order");
      HostEndBySignal(sig);
    }
  } else {
    static const char blank[] = "\r\n";
    static const char usage[] =
        "Usage: KELDORAN recsize datafile swapfile headerbytes\r\n";
    long put = HostConsole(blank, sizeof blank - 1);
    if (put < 0) FailRun(-put);
    put = HostConsole(usage, sizeof usage - 1);
    if (put < 0) FailRun(-put);
    put = HostConsole(blank, sizeof blank - 1);
    if (put < 0) FailRun(-put);
  }
  EndRun(ExitDone);
}

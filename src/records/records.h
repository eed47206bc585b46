// SPDX-License-Identifier: MIT
// The record table's two passes over the data file.
#ifndef KELDORAN_RECORDS_RECORDS_H_
#define KELDORAN_RECORDS_RECORDS_H_

#include <cstdint>
#include <string>

// How the load sees a data file of size bytes: the quotient of its data
// area by recsize (truncated toward zero, negative when the file ends
// inside the header), and the run-time error the load ends with before it
// reads a record, or 0 and the number of whole records.
struct Layout {
  int error;         // DivisionByZero, NoMemory, ShortRead or 0
  int64_t quotient;  // 0 when recsize is 0
  uint16_t records;  // whole records, when error is 0
  int64_t size;      // the file's, as judged
};
Layout JudgeLayout(int64_t size, uint16_t record_size, uint16_t header_size);

// What the layout's error means, in words and with its figures, for the
// run and the checker alike.
std::string LayoutFault(const Layout& layout);

// Reads every whole record after the header into a buffer of its own, slot
// n for record n, and holds an exclusive lock on the file until the run
// ends, so that runs on one file take their turns; says so when it has to
// wait for one. The file is opened for writing although it is only read
// here, so that a file that cannot be written is refused before the swap
// list is read. Ends the run, too, when standard output or error is the
// file. Under the lock, before the records are read, a journal left by a
// run that was cut short puts the file back first. Completes or ends the
// run.
void LoadRecords(const std::string& name);

// Writes slot n to the place of record n for every slot whose bytes
// changed, releasing every buffer, starts the write-out to the disk every
// few MiB, and syncs; a write-back that changes nothing writes nothing.
// Writes nothing, and ends the run with FileChanged, unless the name still
// names the loaded file and its data area still holds the loaded records.
// Before the first write, the old bytes of the changed slots go into a
// journal beside the file, made durable, and its removal, made durable, ends
// the write-back: a run stopped by anything, a power cut included, is put
// back by the next run. Every signal that can be held is held from the
// journal on. On a failure it first puts back what it wrote, then ends the
// run: with NotRestored when it could not, leaving the journal.
void StoreRecords(const std::string& name);

#endif  // KELDORAN_RECORDS_RECORDS_H_

// The record table's two passes over the data file.
#ifndef KELDORAN_RECORDS_RECORDS_H_
#define KELDORAN_RECORDS_RECORDS_H_

#include <string>

// Reads every whole record after the header into a buffer of its own, slot
// n for record n. Completes or ends the run; the file is never written.
void LoadRecords(const std::string& name);

// Writes slot n to the place of record n for every slot, releasing each
// buffer, and syncs. Signals that would end the run are held from the first
// write on. On a failure it first writes every record back to the place it
// was read from, then ends the run.
void StoreRecords(const std::string& name);

#endif  // KELDORAN_RECORDS_RECORDS_H_

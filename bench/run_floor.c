/* SPDX-License-Identifier: MIT */
/* The floor of a write-back journaled in one run, for the benchmark: the
 * least such a run must do, with no checks. It parses the order, reads the
 * data area, writes a journal of a header, one entry a run of adjacent
 * changed slots and their old bytes, syncs it and its directory, writes
 * the slots in runs, syncs the data, removes the journal and syncs the
 * directory. The whole area is held in memory.
 * Usage: run_floor recsize headerbytes datafile (orderfile | --reverse) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor_common.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  size_t recsize = strtoul(argv[1], NULL, 10);
  off_t header = strtol(argv[2], NULL, 10);
  int fd = open(argv[3], O_RDWR);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  size_t count = (size_t)(st.st_size - header) / recsize;
  uint64_t* from = ReadOrder(argv[4], count);
  uint8_t* area = malloc(count * recsize);
  if (from == NULL || area == NULL) return 1;
  if (ReadAll(fd, area, count * recsize, header) != 0) return 1;

  /* The journal: a header, an entry a run, then the old bytes of the runs,
   * each written straight from the area. */
  char journal[4096];
  snprintf(journal, sizeof journal, "%s.floor-journal", argv[3]);
  int j = open(journal, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (j < 0) return 1;
  uint8_t head[88] = {0};
  if (write(j, head, sizeof head) != (ssize_t)sizeof head) return 1;
  size_t runs = 0;
  for (size_t n = 0; n < count;) {
    if (from[n] == n) {
      ++n;
      continue;
    }
    size_t end = n + 1;
    while (end < count && from[end] != end) ++end;
    uint64_t entry[2] = {header + n * recsize, end - n};
    if (write(j, entry, sizeof entry) != (ssize_t)sizeof entry) return 1;
    ++runs;
    n = end;
  }
  for (size_t n = 0; n < count;) {
    if (from[n] == n) {
      ++n;
      continue;
    }
    size_t end = n + 1;
    while (end < count && from[end] != end) ++end;
    if (WriteAll(j, area + n * recsize, (end - n) * recsize) != 0) return 1;
    n = end;
  }
  fsync(j);
  close(j);
  SyncDirectoryOf(journal);

  /* The new order, a run at a time through one piece of memory. */
  uint8_t* piece = malloc(PieceBytes);
  size_t each = PieceBytes / recsize;
  for (size_t n = 0; n < count;) {
    if (from[n] == n) {
      ++n;
      continue;
    }
    size_t end = n + 1;
    while (end < count && from[end] != end && end - n < each) ++end;
    for (size_t k = n; k < end; ++k) {
      CopyRecord(piece + (k - n) * recsize, area + from[k] * recsize, recsize);
    }
    if (pwrite(fd, piece, (end - n) * recsize, header + (off_t)(n * recsize)) !=
        (ssize_t)((end - n) * recsize)) {
      return 1;
    }
    n = end;
  }
  fdatasync(fd);
  close(fd);
  unlink(journal);
  SyncDirectoryOf(journal);
  printf("%zu runs\n", runs);
  return 0;
}

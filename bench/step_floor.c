/* SPDX-License-Identifier: MIT */
/* The floor of a write-back in steps within a room of SIZE bytes, for the
 * benchmark: the least such a run must do, with no checks. It parses the
 * order and reads the data area; writes the plan once (8 bytes a changed
 * slot, none for a reversal) and makes it durable with its name; then for
 * each SIZE of old bytes, the changed slots taken in file order, writes
 * them at one place in the journal and syncs, writes the step's slots and
 * syncs the data, writes the step's number and syncs; at the end removes
 * the journal and syncs the directory. The whole area is held in memory.
 * Usage: step_floor recsize headerbytes datafile (orderfile | --reverse)
 *        size */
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
  if (argc != 6) return 2;
  size_t recsize = strtoul(argv[1], NULL, 10);
  off_t header = strtol(argv[2], NULL, 10);
  size_t room = strtoull(argv[5], NULL, 10);
  int reverse = strcmp(argv[4], "--reverse") == 0;
  int fd = open(argv[3], O_RDWR);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  size_t count = (size_t)(st.st_size - header) / recsize;
  uint64_t* from = ReadOrder(argv[4], count);
  uint8_t* area = malloc(count * recsize);
  if (from == NULL || area == NULL) return 1;
  if (ReadAll(fd, area, count * recsize, header) != 0) return 1;

  char journal[4096];
  snprintf(journal, sizeof journal, "%s.floor-journal", argv[3]);
  int j = open(journal, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (j < 0) return 1;
  uint8_t head[128] = {0};
  if (WriteAll(j, head, sizeof head) != 0) return 1;
  if (!reverse) {
    /* The plan: each changed slot's source, through one piece. */
    uint64_t* plan = malloc(PieceBytes);
    size_t held = 0, each = PieceBytes / sizeof *plan;
    for (size_t n = 0; n < count; ++n) {
      if (from[n] == n) continue;
      plan[held++] = from[n];
      if (held == each) {
        if (WriteAll(j, (uint8_t*)plan, held * sizeof *plan) != 0) return 1;
        held = 0;
      }
    }
    if (WriteAll(j, (uint8_t*)plan, held * sizeof *plan) != 0) return 1;
    free(plan);
  }
  off_t mark = lseek(j, 0, SEEK_CUR);
  off_t place = mark + 4096;
  fsync(j);
  SyncDirectoryOf(journal);

  size_t step_records = room / recsize;
  if (step_records == 0) step_records = 1;
  uint8_t* fresh = malloc(step_records * recsize);
  size_t* slots = malloc(step_records * sizeof *slots);
  uint64_t number = 0;
  for (size_t n = 0; n < count;) {
    /* The step: the next step_records changed slots in file order. */
    size_t taken = 0;
    while (n < count && taken < step_records) {
      if (from[n] != n) slots[taken++] = n;
      ++n;
    }
    if (taken == 0) break;
    /* The old bytes, straight from the area a run of slots at a time, one
     * after the other at the journal's one place. */
    off_t at = place;
    for (size_t k = 0; k < taken;) {
      size_t end = k + 1;
      while (end < taken && slots[end] == slots[end - 1] + 1) ++end;
      size_t bytes = (end - k) * recsize;
      if (pwrite(j, area + slots[k] * recsize, bytes, at) != (ssize_t)bytes) {
        return 1;
      }
      at += (off_t)bytes;
      k = end;
    }
    fsync(j);
    for (size_t k = 0; k < taken; ++k) {
      CopyRecord(fresh + k * recsize, area + from[slots[k]] * recsize, recsize);
    }
    for (size_t k = 0; k < taken;) {
      size_t end = k + 1;
      while (end < taken && slots[end] == slots[end - 1] + 1) ++end;
      size_t bytes = (end - k) * recsize;
      if (pwrite(fd, fresh + k * recsize, bytes,
                 header + (off_t)(slots[k] * recsize)) != (ssize_t)bytes) {
        return 1;
      }
      k = end;
    }
    fdatasync(fd);
    ++number;
    if (pwrite(j, &number, sizeof number, mark) != (ssize_t)sizeof number) {
      return 1;
    }
    fsync(j);
  }
  close(fd);
  close(j);
  unlink(journal);
  SyncDirectoryOf(journal);
  printf("%llu steps\n", (unsigned long long)number);
  return 0;
}

/* SPDX-License-Identifier: MIT */
/* The design floor of keldoran-reorder's write-back, for the benchmark: the
 * same parse of an order file, the reads, the journal's write and syncs,
 * the writes in place of runs of changed slots, the journal's removal, and
 * nothing else: no checks, no messages, no lock, and the whole data area
 * in memory, which the command itself never holds.
 * Usage: reorder_floor recsize headerbytes datafile orderfile */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void SyncDirectoryOf(const char* path) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char* slash = strrchr(dir, '/');
  if (slash == NULL) {
    strcpy(dir, ".");
  } else {
    *slash = '\0';
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  fsync(fd);
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  size_t recsize = strtoul(argv[1], NULL, 10);
  off_t header = strtol(argv[2], NULL, 10);
  int fd = open(argv[3], O_RDWR);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  size_t count = (size_t)(st.st_size - header) / recsize;
  uint32_t* order = malloc(count * sizeof *order);
  FILE* list = fopen(argv[4], "rb");
  if (order == NULL || list == NULL) return 1;
  for (size_t n = 0; n < count; ++n) {
    unsigned long v;
    if (fscanf(list, "%lu", &v) != 1) return 1;
    order[n] = (uint32_t)v;
  }
  fclose(list);
  uint8_t* area = malloc(count * recsize);
  if (area == NULL) return 1;
  if (pread(fd, area, count * recsize, header) != (ssize_t)(count * recsize)) {
    return 1;
  }
  /* The journal: the old bytes of every changed slot, one write. */
  uint8_t* old = malloc(count * recsize);
  size_t changed = 0;
  for (size_t n = 0; n < count; ++n) {
    if (order[n] == n) continue;
    memcpy(old + changed * recsize, area + n * recsize, recsize);
    ++changed;
  }
  char journal[4096], temporary[4200];
  snprintf(journal, sizeof journal, "%s.floor-journal", argv[3]);
  snprintf(temporary, sizeof temporary, "%s.new", journal);
  int j = open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (j < 0) return 1;
  if (write(j, old, changed * recsize) != (ssize_t)(changed * recsize)) {
    return 1;
  }
  fsync(j);
  close(j);
  if (renameat2(AT_FDCWD, temporary, AT_FDCWD, journal, RENAME_NOREPLACE)) {
    return 1;
  }
  SyncDirectoryOf(journal);
  /* The new order, written in runs of neighbouring changed slots. */
  uint8_t* fresh = malloc(count * recsize);
  for (size_t n = 0; n < count; ++n) {
    memcpy(fresh + n * recsize, area + (size_t)order[n] * recsize, recsize);
  }
  for (size_t n = 0; n < count;) {
    if (order[n] == n) {
      ++n;
      continue;
    }
    size_t end = n + 1;
    while (end < count && order[end] != end) ++end;
    size_t bytes = (end - n) * recsize;
    if (pwrite(fd, fresh + n * recsize, bytes, header + (off_t)(n * recsize)) !=
        (ssize_t)bytes) {
      return 1;
    }
    n = end;
  }
  fdatasync(fd);
  close(fd);
  unlink(journal);
  SyncDirectoryOf(journal);
  return 0;
}

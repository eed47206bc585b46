/* SPDX-License-Identifier: MIT */
/* The design floors of the write-back, for the benchmark. By default, a
 * journaled write-back: the same reads, journal writes, syncs, writes in
 * place of the changed records and removal as keldoran makes, and nothing
 * else: no checks, no messages, no lock. With "rewrite" after the
 * parameters, a full rewrite: every record written back and synced, no
 * journal. The records are read into memory as keldoran reads them, into
 * one mapping with huge pages. It prints on standard error the milliseconds
 * its XXH3 sum took.
 * Usage: journal_floor recsize datafile swapfile headerbytes [rewrite] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <xxhash.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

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

/* Writes in place each record whose place changed, or every one when all
 * is set; 0, or 1 on a failed write. */
static int WriteBack(int fd, const uint8_t* records, const size_t* slot,
                     size_t count, size_t recsize, long header, int all) {
  for (size_t n = 0; n < count; ++n) {
    if (!all && slot[n] == n) continue;
    off_t at = header + (off_t)(n * recsize);
    if (pwrite(fd, records + slot[n] * recsize, recsize, at) !=
        (ssize_t)recsize) {
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  size_t recsize = (size_t)atol(argv[1]);
  long header = atol(argv[4]);
  int fd = open(argv[2], O_RDWR);
  struct stat st;
  fstat(fd, &st);
  size_t count = (size_t)(st.st_size - header) / recsize;
  size_t area = count * recsize;
  uint8_t* records = mmap(NULL, area, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  madvise(records, area, MADV_HUGEPAGE);
  size_t* slot = malloc(count * sizeof *slot);
  lseek(fd, header, SEEK_SET);
  for (size_t n = 0; n < count; ++n) {
    if (read(fd, records + n * recsize, recsize) != (ssize_t)recsize) return 1;
    slot[n] = n;
  }
  FILE* list = fopen(argv[3], "rb");
  unsigned long a, b;
  while (fscanf(list, "%lu %lu", &a, &b) == 2) {
    if (a < count && b < count && a != b) {
      size_t t = slot[a];
      slot[a] = slot[b];
      slot[b] = t;
    }
  }
  fclose(list);
  if (argc > 5 && strcmp(argv[5], "rewrite") == 0) {
    if (WriteBack(fd, records, slot, count, recsize, header, 1)) return 1;
    fdatasync(fd);
    close(fd);
    fprintf(stderr, "0\n");
    return 0;
  }

  char journal[4096], temporary[4200];
  snprintf(journal, sizeof journal, "%s.floor-journal", argv[2]);
  snprintf(temporary, sizeof temporary, "%s.new", journal);
  int j = open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  XXH3_state_t* sum = XXH3_createState();
  XXH3_64bits_reset(sum);
  double summed = 0;
  uint8_t table[16 * 3001 + 72] = {0};
  size_t changed = 0;
  for (size_t n = 0; n < count; ++n) {
    if (slot[n] == n) continue;
    int64_t at = header + (int64_t)(n * recsize);
    int64_t from = header + (int64_t)(slot[n] * recsize);
    memcpy(table + 72 + 16 * changed, &at, 8);
    memcpy(table + 72 + 16 * changed + 8, &from, 8);
    ++changed;
  }
  size_t table_size = 72 + 16 * changed;
  double t0 = Now();
  XXH3_64bits_update(sum, table, table_size);
  summed += Now() - t0;
  if (write(j, table, table_size) != (ssize_t)table_size) return 1;
  for (size_t n = 0; n < count; ++n) {
    if (slot[n] == n) continue;
    const uint8_t* old = records + n * recsize;
    t0 = Now();
    XXH3_64bits_update(sum, old, recsize);
    summed += Now() - t0;
    if (write(j, old, recsize) != (ssize_t)recsize) return 1;
  }
  uint64_t digest = XXH3_64bits_digest(sum);
  if (write(j, &digest, sizeof digest) != sizeof digest) return 1;
  fsync(j);
  close(j);
  if (renameat2(AT_FDCWD, temporary, AT_FDCWD, journal, RENAME_NOREPLACE)) {
    return 1;
  }
  SyncDirectoryOf(journal);
  if (WriteBack(fd, records, slot, count, recsize, header, 0)) return 1;
  fdatasync(fd);
  close(fd);
  unlink(journal);
  SyncDirectoryOf(journal);
  fprintf(stderr, "%.3f\n", summed);
  return 0;
}

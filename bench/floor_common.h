/* SPDX-License-Identifier: MIT */
/* What the benchmark's floors share: the order read, the area read and
 * written in large requests, the directory synced. No checks beyond what
 * keeps a floor from timing a failed run. */
#ifndef KELDORAN_BENCH_FLOOR_COMMON_H_
#define KELDORAN_BENCH_FLOOR_COMMON_H_

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { PieceBytes = 8 << 20 };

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

/* The order of count records: line i holds the record that moves to i, or
 * with --reverse the reversal. NULL when it cannot be read. */
static uint64_t* ReadOrder(const char* name, size_t count) {
  uint64_t* from = malloc(count * sizeof *from);
  if (from == NULL) return NULL;
  if (strcmp(name, "--reverse") == 0) {
    for (size_t n = 0; n < count; ++n) from[n] = count - 1 - n;
    return from;
  }
  FILE* list = fopen(name, "rb");
  if (list == NULL) return NULL;
  static char buf[1 << 16];
  size_t n = 0, got;
  uint64_t v = 0;
  int digits = 0;
  while ((got = fread(buf, 1, sizeof buf, list)) > 0) {
    for (size_t i = 0; i < got; ++i) {
      char c = buf[i];
      if (c >= '0' && c <= '9') {
        v = v * 10 + (uint64_t)(c - '0');
        digits = 1;
      } else if (digits) {
        if (n < count) from[n++] = v;
        v = 0;
        digits = 0;
      }
    }
  }
  if (digits && n < count) from[n++] = v;
  fclose(list);
  return n == count ? from : NULL;
}

static int ReadAll(int fd, uint8_t* to, size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = pread(fd, to, n, at);
    if (got <= 0) return -1;
    to += got;
    at += got;
    n -= (size_t)got;
  }
  return 0;
}

static int WriteAll(int fd, const uint8_t* from, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, from, n);
    if (put <= 0) return -1;
    from += put;
    n -= (size_t)put;
  }
  return 0;
}

/* Copies one record; the common lengths by a copy of known length, which
 * the compiler makes a move or two rather than a call. */
static inline void CopyRecord(uint8_t* to, const uint8_t* from, size_t n) {
  switch (n) {
    case 4:
      memcpy(to, from, 4);
      break;
    case 8:
      memcpy(to, from, 8);
      break;
    case 64:
      memcpy(to, from, 64);
      break;
    default:
      memcpy(to, from, n);
  }
}

#endif /* KELDORAN_BENCH_FLOOR_COMMON_H_ */

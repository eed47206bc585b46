// SPDX-License-Identifier: MIT
// Exit statuses and run-time error numbers, shared by the driver and the
// host layer.
#ifndef KELDORAN_ERRORS_H_
#define KELDORAN_ERRORS_H_

// Exit statuses of a run that ends without the run-time error report.
enum : int {
  ExitDone = 0,
  ExitTooFewParameters = 2,
  ExitNoSwapList = 6,
  ExitBreak = 255,
};

// Run-time error numbers: the report carries one and the run exits with it.
enum : int {
  FileNotFound = 2,
  PathNotFound = 3,
  TooManyOpenFiles = 4,
  AccessDenied = 5,
  InvalidHandle = 6,
  NotEnoughMemory = 8,
  // The data file was replaced or changed during the run, or standard
  // output or error is the data file or the swap list.
  FileChanged = 32,
  ShortRead = 100,
  ShortWrite = 101,
  WriteProtected = 150,
  DriveNotReady = 152,
  SeekError = 156,
  WriteFault = 160,
  GeneralFailure = 162,
  DivisionByZero = 200,
  NoMemory = 203,
  BadRelease = 204,
  NotRestored = 210,  // a failed write-back could not be put back
  // A journal beside the data file is not to be trusted, belongs to another
  // file, or its slots were changed since the run that made it was cut
  // short: nothing is written, and the journal is kept.
  JournalRefused = 211,
};

#endif  // KELDORAN_ERRORS_H_

// SPDX-License-Identifier: MIT
// Exit statuses and run-time error numbers, shared by the driver and the
// host layer.
#ifndef KELDORAN_ERRORS_H_
#define KELDORAN_ERRORS_H_

// Exit statuses of a run that ends without the run-time error report.
enum : int {
  ExitDone = 0,
  ExitRefused = 1,  // strict mode: the list or the parameters have findings
  ExitTooFewParameters = 2,
  ExitNoSwapList = 6,
  ExitBreak = 255,
};

// Run-time error numbers: the report carries one and the run exits with it.
// What each means, and the system errors behind it, is told once, in the
// manual page's DIAGNOSTICS; a test holds the two together.
enum : int {
  FileNotFound = 2,
  PathNotFound = 3,
  TooManyOpenFiles = 4,
  AccessDenied = 5,
  InvalidHandle = 6,
  NotEnoughMemory = 8,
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
  NotRestored = 210,
  JournalRefused = 211,
  SharedLockHandedOn = 212,
};

#endif  // KELDORAN_ERRORS_H_

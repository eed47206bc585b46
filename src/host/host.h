// The only door to the operating system: files, console, memory, signals.
#ifndef KELDORAN_HOST_HOST_H_
#define KELDORAN_HOST_HOST_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Every routine here returns a count, a descriptor or a size, or minus the
// run-time error number; none of them ends the run.

// Installs the break handler, ignores SIGPIPE and keeps the parameters.
void HostStartUp(int argc, char** argv);
int HostParameterCount();
const char* HostParameter(int n);  // "" beyond the count

// The current directory, or "" when the system gives none.
std::string HostCurrentDirectory();

// Opens an existing file, never creating or truncating it. For reading
// only, a directory is refused with AccessDenied.
int HostOpen(const char* path, bool write);
int64_t HostSize(int fd);  // by seeking to the end; the position is kept
int64_t HostSeek(int fd, int64_t offset);
long HostRead(int fd, void* buf, size_t n);      // fewer only at the end
long HostReadSome(int fd, void* buf, size_t n);  // one request, 0 at the end
long HostWrite(int fd, const void* buf, size_t n);
int HostSync(int fd);
int HostClose(int fd);

// Writes one console line, whole, to standard error.
long HostConsole(const char* text, size_t n);
// Writes the run-time error report to standard output.
void HostReport(const char* text, size_t n);

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT until the process ends.
void HostHoldSignals();

// The memory pool: one mapping for all of the run's record buffers, handed
// out in order. Released blocks stay readable until the process ends.
bool HostReserve(size_t total);
void* HostObtain(size_t n);
bool HostRelease(void* block, size_t n);

[[noreturn]] void HostExit(int status);

// The system's error number mapped to a run-time error number.
int ErrorNumber(int err);

#endif  // KELDORAN_HOST_HOST_H_

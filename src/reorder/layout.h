// SPDX-License-Identifier: MIT
// The layout of a data file read from the file's own header: a .npy
// array's header and dtype, or a WAV file's chunks. Pure: the file's bytes
// come through a reader the caller hands in.
#ifndef KELDORAN_REORDER_LAYOUT_H_
#define KELDORAN_REORDER_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reads up to n bytes at offset into buf: the count read, fewer only at
// the end of the file, or minus a run-time error number.
using ReadAt = std::function<long(uint8_t* buf, size_t n, uint64_t offset)>;

enum class FileFormat { None, Npy, Wav };

// "npy" or "wav" as FileFormat; false for any other name.
bool FormatNamed(std::string_view name, FileFormat& format);

// One field of a record, as a structured dtype names it.
struct LayoutField {
  std::string name;  // "" for the one field of a plain dtype
  uint64_t offset;   // from the record's start
  uint64_t length;
  std::string dtype;     // as the header writes it: "<u4", "|S8", ...
  std::string key_type;  // the sort key type that orders it, or ""
  std::string no_key;    // when key_type is "": why none does
};

struct FileLayout {
  FileFormat format = FileFormat::None;
  uint64_t header = 0;              // bytes before the first record
  uint64_t record_size = 0;         // bytes in a record
  uint64_t records = 0;             // the records the file's header names
  std::vector<LayoutField> fields;  // npy only
  std::vector<std::string> shown;   // the layout in lines, for a dry run
};

// A layout, or what keeps the file from having one.
struct LayoutRead {
  int failure = 0;    // a read's run-time error number, or 0
  std::string wrong;  // "" when the layout reads; else why not, in words
  FileLayout layout;
};

// The most bytes a .npy header may take: more is no header numpy writes.
inline constexpr uint64_t MaxNpyHeader = uint64_t{1} << 20;

// The layout of a .npy file of size bytes: versions 1.0, 2.0 and 3.0, a
// one-dimensional array in C order of a plain or structured dtype.
LayoutRead ReadNpyLayout(const ReadAt& read, uint64_t size);

// The layout of a RIFF WAVE file of size bytes: the data chunk's frames,
// of the fmt chunk's block align, are the records.
LayoutRead ReadWavLayout(const ReadAt& read, uint64_t size);

// A sort key given by name, NAME or NAME:REST, as OFFSET:LENGTH:TYPE with
// :REST after it, for the sort key reader; "" and why in wrong when the
// dtype has no such field or no key type orders it.
std::string FieldKeyText(const FileLayout& layout, std::string_view given,
                         std::string& wrong);

#endif  // KELDORAN_REORDER_LAYOUT_H_

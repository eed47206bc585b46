// SPDX-License-Identifier: MIT
// Sort keys: the bytes of each record that order the records, how each
// type of key compares, and the stable sort of the records by them.
#ifndef KELDORAN_REORDER_SORT_KEY_H_
#define KELDORAN_REORDER_SORT_KEY_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reorder/moves.h"

// bytes: unsigned byte order; u and i: an integer of that width, unsigned
// or two's complement; f: an IEEE 754 binary32 or binary64; le or be:
// little or big endian; dec: decimal text, read as sort -n reads it.
enum class KeyType {
  Bytes,
  U8,
  U16Le,
  U16Be,
  U32Le,
  U32Be,
  U64Le,
  U64Be,
  I8,
  I16Le,
  I16Be,
  I32Le,
  I32Be,
  I64Le,
  I64Be,
  F32Le,
  F32Be,
  F64Le,
  F64Be,
  Dec,
};

// One type of key, as the help, the errors and the manual name it.
struct KeyTypeInfo {
  const char* name;
  KeyType type;
  unsigned width;     // bytes; 0: any length
  const char* order;  // how two fields of the type compare, in words
};

// Every type, in the order the help and the manual list them.
std::span<const KeyTypeInfo> KeyTypes();

// The names of the types, "bytes, u8, ..., dec".
std::string KeyTypeNames();

// The bytes offset to offset + length - 1 of each record, read as type;
// descending: from the largest down.
struct SortKey {
  uint64_t offset;
  uint64_t length;
  KeyType type;
  bool descending = false;
};

// Reads OFFSET:LENGTH[:TYPE][:desc] into key: "" when it reads, else what
// is wrong, in words. A type of a fixed width takes a length of its own.
std::string ParseSortKey(std::string_view text, SortKey& key);

// "" when key lies inside a record of record_size bytes, else what is
// wrong, in words.
std::string CheckSortKey(const SortKey& key, uint64_t record_size);

// Compares the key fields a and b, each key.length bytes long: less than,
// equal to or greater than 0 as a sorts before, with or after b, the
// key's direction taken into account.
int CompareField(const SortKey& key, const uint8_t* a, const uint8_t* b);

// The key fields of every record, each turned into bytes whose unsigned
// order is the key's order (its direction included), one row a record:
// the first 8 bytes of the row as a number beside the record's number,
// and the bytes past them in a table of their own.
struct KeyTable {
  std::vector<SortKey> keys;
  uint64_t width = 0;         // bytes in a row
  uint64_t rows = 0;          // records added
  MoveArray heads;            // slot: the row's first 8 bytes; from: record
  std::vector<uint8_t> rest;  // width - 8 bytes a record, when wider
  std::vector<uint8_t> row;   // the row being made
};

// An empty table for the keys, with room for records rows, so that adding
// them never moves it; reverse turns every key's direction.
KeyTable StartKeyTable(const std::vector<SortKey>& keys, uint64_t records,
                       bool reverse);

// Adds the row of the next record; record holds the whole record, and
// every key lies inside it (CheckSortKey).
void AddRecordKeys(KeyTable& table, const uint8_t* record);

// Bytes offset to offset + length - 1 of a record, to be read to place at
// of a buffer that holds the keys' bytes alone.
struct KeyPiece {
  uint64_t offset;
  uint64_t length;
  uint64_t at;
};

// The pieces that hold the table's key bytes, overlapping keys read once,
// in record order; the keys are moved onto the buffer, so that
// AddRecordKeys then takes the buffer in place of the record. The buffer
// takes the pieces' lengths, however far apart the keys lie.
std::vector<KeyPiece> PackKeys(KeyTable& table);

// How far the sort is: records in their places, of all.
using SortProgress = std::function<void(uint64_t done, uint64_t total)>;

// The order of the records sorted by the keys, a later key ordering the
// records that an earlier one ties; records equal on every key keep their
// order. progress, when set, is called as the sort goes. The table is let
// go: its rows become the order's moves.
Order SortedOrder(KeyTable&& table, const SortProgress& progress);

#endif  // KELDORAN_REORDER_SORT_KEY_H_

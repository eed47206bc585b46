// SPDX-License-Identifier: MIT
// Sort keys: the bytes of each record that order the records, how each
// type of key compares, and the stable sort of the records by them.
#ifndef KELDORAN_REORDER_SORT_KEY_H_
#define KELDORAN_REORDER_SORT_KEY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reorder/moves.h"

// bytes: unsigned byte order; the others: an integer of that width,
// unsigned (u) or two's complement (i), little (le) or big (be) endian.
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
};

// The bytes offset to offset + length - 1 of each record, read as type.
struct SortKey {
  uint64_t offset;
  uint64_t length;
  KeyType type;
};

// Reads OFFSET:LENGTH[:TYPE] into key: "" when it reads, else what is
// wrong, in words. An integer type takes a length of its own width.
std::string ParseSortKey(std::string_view text, SortKey& key);

// "" when key lies inside a record of record_size bytes, else what is
// wrong, in words.
std::string CheckSortKey(const SortKey& key, uint64_t record_size);

// Compares the key fields a and b, each key.length bytes long: less than,
// equal to or greater than 0 as a sorts before, with or after b.
int CompareField(const SortKey& key, const uint8_t* a, const uint8_t* b);

// The key bytes of every record, one row a record: the fields of the keys
// one after another, as the record holds them.
struct KeyTable {
  std::vector<SortKey> keys;
  uint64_t width = 0;  // bytes in a row
  uint64_t rows = 0;   // records added
  std::vector<uint8_t> bytes;
};

// An empty table for the keys, with room for records rows, so that adding
// them never moves it.
KeyTable StartKeyTable(const std::vector<SortKey>& keys, uint64_t records);

// Adds the row of the next record; record holds the whole record, and
// every key lies inside it (CheckSortKey).
void AddRecordKeys(KeyTable& table, const uint8_t* record);

// The order of the records sorted by the keys, a later key ordering the
// records that an earlier one ties; records of equal keys keep their order.
// largest_first: from the largest key down, equal keys still in order.
// The table's bytes are let go once the order no longer needs them.
Order SortedOrder(KeyTable&& table, bool largest_first);

#endif  // KELDORAN_REORDER_SORT_KEY_H_

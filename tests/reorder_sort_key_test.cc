// SPDX-License-Identifier: MIT
// Sort keys: their syntax, the order of each type, and the sort of the
// records against a plain stable sort of the decoded values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "reorder/sort_key.h"

namespace {

// Parses text into a key, for tests that need a valid one. A refusal is recorded with EXPECT_EQ
// and not ASSERT_EQ, which returns from a void function alone, so after a failed parse the key is
// still returned and the caller goes on with whatever it holds.
SortKey Key(const char* text) {
  SortKey key{};
  std::string wrong = ParseSortKey(text, key);
  EXPECT_EQ(wrong, "") << text;
  return key;
}

// Flattens an order into a vector so that one EXPECT_EQ can compare it whole: element i is the
// number of the record that comes i-th. With records 0, 1, 2 of keys 5, 9, 1 the ascending result
// is {2, 0, 1}.
std::vector<uint64_t> Places(const Order& order) {
  std::vector<uint64_t> places;
  for (uint64_t i = 0; i < order.records; ++i) places.push_back(order.At(i));
  return places;
}

// The order of records of record_size bytes each, held one after another
// in bytes, sorted by keys.
std::vector<uint64_t> Sorted(const std::string& bytes, size_t record_size,
                             const std::vector<SortKey>& keys, bool reverse) {
  // record_size must not be 0, and bytes should be a whole number of records, as the division
  // drops a shorter tail: 10 bytes in records of 3 give 3 records.
  uint64_t records = bytes.size() / record_size;
  KeyTable table = StartKeyTable(keys, records, reverse);
  // AddRecordKeys is given a pointer and no record number, so the order of these calls is what
  // numbers the records. They must run from 0 up, once for each record counted in StartKeyTable.
  for (uint64_t n = 0; n < records; ++n) {
    AddRecordKeys(table, reinterpret_cast<const uint8_t*>(bytes.data()) +
                             n * record_size);
  }
  // The table is moved into the sort and must not be used afterwards. The null second argument
  // stands where a progress callback could go.
  return Places(SortedOrder(std::move(table), nullptr));
}

TEST(SortKey, ReadsOffsetLengthAndType) {
  struct {
    const char* text;
    uint64_t offset, length;
    KeyType type;
    // Rows that leave the last member out expect an ascending key, so a row names a direction only
    // where its text ends in desc.
    bool descending = false;
  } cases[] = {
      {"0:1", 0, 1, KeyType::Bytes},
      {"3:10:bytes", 3, 10, KeyType::Bytes},
      {"18446744073709551615:18446744073709551615", UINT64_MAX, UINT64_MAX,
       KeyType::Bytes},
      {"0:1:u8", 0, 1, KeyType::U8},
      {"1:1:i8", 1, 1, KeyType::I8},
      {"2:2:u16le", 2, 2, KeyType::U16Le},
      {"2:2:u16be", 2, 2, KeyType::U16Be},
      {"2:2:i16le", 2, 2, KeyType::I16Le},
      {"2:2:i16be", 2, 2, KeyType::I16Be},
      {"4:4:u32le", 4, 4, KeyType::U32Le},
      {"4:4:u32be", 4, 4, KeyType::U32Be},
      {"4:4:i32le", 4, 4, KeyType::I32Le},
      {"4:4:i32be", 4, 4, KeyType::I32Be},
      {"8:8:u64le", 8, 8, KeyType::U64Le},
      {"8:8:u64be", 8, 8, KeyType::U64Be},
      {"8:8:i64le", 8, 8, KeyType::I64Le},
      {"8:8:i64be", 8, 8, KeyType::I64Be},
      {"4:4:f32le", 4, 4, KeyType::F32Le},
      {"4:4:f32be", 4, 4, KeyType::F32Be},
      {"8:8:f64le", 8, 8, KeyType::F64Le},
      {"8:8:f64be", 8, 8, KeyType::F64Be},
      {"0:1:dec", 0, 1, KeyType::Dec},
      {"5:300:dec", 5, 300, KeyType::Dec},
      // a direction after the type, or in its place for bytes
      {"0:3:desc", 0, 3, KeyType::Bytes, true},
      {"0:3:bytes:desc", 0, 3, KeyType::Bytes, true},
      {"4:4:f32le:desc", 4, 4, KeyType::F32Le, true},
      {"0:9:dec:desc", 0, 9, KeyType::Dec, true},
  };
  // The third row shows that parsing takes offset and length up to 2^64 - 1 with no regard to
  // their sum. Whether a key fits a record is asked of CheckSortKey, once the record size is
  // known.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SortKey key = Key(c.text);
    EXPECT_EQ(key.offset, c.offset);
    EXPECT_EQ(key.length, c.length);
    EXPECT_EQ(key.type, c.type);
    EXPECT_EQ(key.descending, c.descending);
  }
}

// Walks the type table itself, so a type added there is checked for its name and width without a
// new row here. The fixed count at the end, and the list spelled out in RefusesWhatIsNoKey, must
// still be brought up to date by hand.
TEST(SortKey, EachTypeOfTheTableReadsByItsNameAndWidth) {
  std::string names;
  for (const KeyTypeInfo& t : KeyTypes()) {
    SCOPED_TRACE(t.name);
    // Width 0 marks a type that takes any length. 5 serves for those, as it is no fixed width in
    // the table and so could not pass as one by chance.
    uint64_t length = t.width == 0 ? 5 : t.width;
    std::string text = "0:" + std::to_string(length) + ":" + t.name;
    EXPECT_EQ(Key(text.c_str()).type, t.type);
    // Any length, or its own width alone.
    SortKey key{};
    // One byte more than the first length: for u16le that is 0:3:u16le, which must be refused,
    // while for dec it is 0:6:dec, which must parse.
    std::string other = "0:" + std::to_string(length + 1) + ":" + t.name;
    EXPECT_EQ(ParseSortKey(other, key).empty(), t.width == 0);
    names += (names.empty() ? "" : ", ") + std::string(t.name);
  }
  // The list of names must follow the table's order, joined by a comma and a space with none at
  // either end, because the refusal of an unknown type quotes it.
  EXPECT_EQ(KeyTypeNames(), names);
  EXPECT_EQ(KeyTypes().size(), 20u);
}

// The messages are compared whole, so rewording one in the parser means changing its row. Several
// rows fix which complaint wins: 4:0:dec is refused for its length, and 4:2:desc:desc for its
// type, since desc stands for a direction in third place only when nothing follows it.
TEST(SortKey, RefusesWhatIsNoKey) {
  const std::string none =
      " is none of bytes, u8, u16le, u16be, u32le, u32be, u64le, u64be, "
      "i8, i16le, i16be, i32le, i32be, i64le, i64be, f32le, f32be, f64le, "
      "f64be, dec";
  struct {
    const char* text;
    std::string wrong;
  } cases[] = {
      {"4", "sort key '4' is not OFFSET:LENGTH[:TYPE][:desc]"},
      {"", "sort key '' is not OFFSET:LENGTH[:TYPE][:desc]"},
      {"0:1:u8:desc:x",
       "sort key '0:1:u8:desc:x' is not OFFSET:LENGTH[:TYPE][:desc]"},
      {":4", "sort key offset '' is empty"},
      {"4:", "sort key length '' is empty"},
      {"04:2", "sort key offset '04' has a leading zero"},
      {"4:-2", "sort key length '-2' has a sign: a number is digits alone"},
      {"4:2:", "sort key type ''" + none},
      {"4:2:U16LE", "sort key type 'U16LE'" + none},
      {"4:2:DESC", "sort key type 'DESC'" + none},
      {"4:8:f64", "sort key type 'f64'" + none},
      {"4:2:u16le:x", "sort key '4:2:u16le:x' ends in 'x', not desc"},
      {"4:2:desc:u16le", "sort key '4:2:desc:u16le' ends in 'u16le', not desc"},
      {"4:2:u16le:", "sort key '4:2:u16le:' ends in '', not desc"},
      {"4:2:desc:desc", "sort key type 'desc'" + none},
      {"4:0", "sort key length 0: a key has 1 byte or more"},
      {"4:0:dec", "sort key length 0: a key has 1 byte or more"},
      {"4:4:u16be", "sort key type u16be is 2 bytes long, not 4"},
      {"4:2:i8", "sort key type i8 is 1 byte long, not 2"},
      {"0:1:u64le", "sort key type u64le is 8 bytes long, not 1"},
      {"0:8:f32le:desc", "sort key type f32le is 4 bytes long, not 8"},
      {"0:4:f64be", "sort key type f64be is 8 bytes long, not 4"},
      {"0:18446744073709551616",
       "sort key length '18446744073709551616' is "
       "past 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh key for each row, so nothing parsed earlier carries over. What a refused parse
    // leaves in it is not checked, and callers should not rely on it.
    SortKey key{};
    EXPECT_EQ(ParseSortKey(c.text, key), c.wrong);
  }
}

// A key is inside when its last byte is, so one ending exactly at the record's end passes: 7:1 in
// 8 bytes does, 7:2 does not. Testing offset + length <= record_size would break on large numbers:
// UINT64_MAX + 2 wraps to 1, which is below 8. Comparing length with record_size - offset, after
// offset is known to be in range, does not wrap.
TEST(SortKey, MustLieInsideTheRecord) {
  struct {
    uint64_t offset, length, record_size;
    bool inside;
  } cases[] = {
      {0, 8, 8, true},
      {7, 1, 8, true},
      {7, 2, 8, false},
      {8, 1, 8, false},
      {0, 9, 8, false},
      // offset + length past 2^64 must not wrap into the record
      {UINT64_MAX, 2, 8, false},
      {2, UINT64_MAX, 8, false},
      {UINT64_MAX - 1, 1, UINT64_MAX, true},
      {UINT64_MAX, 1, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + ":" + std::to_string(c.length) +
                 " in " + std::to_string(c.record_size));
    // Built directly and not through the parser, to keep this check apart from the syntax. The
    // bytes type has no width of its own, so any length here is a valid one.
    SortKey key{c.offset, c.length, KeyType::Bytes};
    EXPECT_EQ(CheckSortKey(key, c.record_size).empty(), c.inside);
  }
}

// Operands with a zero byte are built with an explicit length, because a bare literal would end at
// its first zero. The same two bytes can order both ways: 00 01 against ff 00 is 256 against 255
// in u16le, hence 1, but 1 against 65280 in u16be, hence -1.
TEST(SortKey, ComparesEachTypeBySignAndEndianness) {
  struct {
    const char* key;
    std::string a, b;
    int order;  // of a against b
  } cases[] = {
      // bytes: unsigned, first byte first
      {"0:2", std::string("\x80\x00", 2), "\x7f\xff", 1},
      {"0:2", std::string("\x01\x00", 2), std::string("\x00\xff", 2), 1},
      {"0:2", "ab", "ab", 0},
      {"0:1:u8", "\xff", "\x01", 1},
      {"0:1:i8", "\xff", "\x01", -1},
      {"0:1:i8", "\x80", "\x7f", -1},
      // the high byte is the second in le and the first in be
      {"0:2:u16le", std::string("\x00\x01", 2), std::string("\xff\x00", 2), 1},
      {"0:2:u16be", std::string("\x00\x01", 2), std::string("\xff\x00", 2), -1},
      {"0:2:i16be", std::string("\x80\x00", 2), "\x7f\xff", -1},
      {"0:2:i16be", "\xff\xff", std::string("\x00\x00", 2), -1},
      {"0:2:i16le", std::string("\x00\x80", 2), "\xff\x7f", -1},
      {"0:2:i16le", std::string("\x80\x00", 2), std::string("\x7f\x00", 2), 1},
      {"0:4:u32le", std::string("\x00\x00\x00\x01", 4),
       std::string("\xff\xff\xff\x00", 4), 1},
      {"0:4:u32be", std::string("\x00\x00\x00\x01", 4),
       std::string("\xff\xff\xff\x00", 4), -1},
      {"0:4:i32le", std::string("\x00\x00\x00\x80", 4),
       std::string("\xff\xff\xff\x7f", 4), -1},
      {"0:4:i32be", "\xff\xff\xff\xfe", "\xff\xff\xff\xff", -1},
      {"0:8:u64le", std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8),
       std::string("\xff\xff\xff\xff\xff\xff\xff\x00", 8), 1},
      {"0:8:u64be", std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8),
       std::string("\xff\xff\xff\xff\xff\xff\xff\x00", 8), -1},
      {"0:8:i64le", std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8),
       std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8), -1},
      {"0:8:i64be", std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8),
       std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8), -1},
      {"0:8:i64be", "\xff\xff\xff\xff\xff\xff\xff\xff",
       std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8), -1},
      {"0:8:i64be", std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8),
       std::string("\x00\xff\xff\xff\xff\xff\xff\xff", 8), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.order));
    SortKey key = Key(c.key);
    // ASSERT and not EXPECT: CompareField gets bare pointers and takes the length from the key, so
    // a string shorter than the key would be read past its end.
    ASSERT_EQ(c.a.size(), key.length);
    ASSERT_EQ(c.b.size(), key.length);
    auto a = reinterpret_cast<const uint8_t*>(c.a.data());
    auto b = reinterpret_cast<const uint8_t*>(c.b.data());
    // The result must be exactly -1, 0 or 1, not just of the right sign. Comparing again with the
    // operands swapped checks that the order is antisymmetric, without which a sort built on it
    // would have no defined result.
    EXPECT_EQ(CompareField(key, a, b), c.order);
    EXPECT_EQ(CompareField(key, b, a), -c.order);
  }
}

TEST(SortKey, OrdersFloatsAndDecimalTextAtTheirEdges) {
  // Made by count, since a literal of zero bytes converted without a length would give an empty
  // string and fail the size check below.
  const std::string zero4(4, '\0'), zero8(8, '\0');
  struct {
    const char* key;
    std::string a, b;
    int order;  // of a against b
  } cases[] = {
      // -0 is 0; the smallest denormals beside it
      {"0:4:f32be", std::string("\x80\0\0\0", 4), zero4, 0},
      {"0:4:f32be", std::string("\0\0\0\x01", 4), zero4, 1},
      {"0:4:f32be", std::string("\x80\0\0\x01", 4),
       std::string("\x80\0\0\0", 4), -1},
      {"0:4:f32be", std::string("\x80\0\0\x02", 4),
       std::string("\x80\0\0\x01", 4), -1},
      // -inf first, then the largest negative; inf last of the numbers
      {"0:4:f32be", std::string("\xff\x80\0\0", 4), "\xff\x7f\xff\xff", -1},
      {"0:4:f32be", "\x7f\x7f\xff\xff", std::string("\x7f\x80\0\0", 4), -1},
      // every NaN after inf and equal to every other, either way
      {"0:4:f32be", std::string("\x7f\xc0\0\0", 4),
       std::string("\x7f\x80\0\0", 4), 1},
      {"0:4:f32be", std::string("\xff\xc0\0\0", 4),
       std::string("\x7f\x80\0\0", 4), 1},
      {"0:4:f32be", std::string("\xff\x80\0\x01", 4),
       std::string("\x7f\xc0\0\0", 4), 0},
      {"0:4:f32be:desc", std::string("\x7f\xc0\0\0", 4),
       std::string("\xff\x80\0\0", 4), 1},
      {"0:4:f32be:desc", std::string("\x7f\x80\0\0", 4), zero4, -1},
      {"0:4:f32be:desc", std::string("\x80\0\0\0", 4), zero4, 0},
      {"0:4:f32le", std::string("\0\0\x80\x3f", 4),
       std::string("\0\0\0\x40", 4), -1},
      {"0:4:f32le", std::string("\0\0\x80\xbf", 4),
       std::string("\0\0\0\xc0", 4), 1},
      {"0:8:f64le", std::string("\0\0\0\0\0\0\xf0\x3f", 8),
       std::string("\0\0\0\0\0\0\0\x40", 8), -1},
      {"0:8:f64le", std::string("\0\0\0\0\0\0\0\x80", 8), zero8, 0},
      {"0:8:f64le", std::string("\0\0\0\0\0\0\xf8\x7f", 8),
       std::string("\0\0\0\0\0\0\xf0\x7f", 8), 1},
      {"0:8:f64be", std::string("\xff\xf0\0\0\0\0\0\0", 8),
       "\xff\xef\xff\xff\xff\xff\xff\xff", -1},
      {"0:8:f64be", std::string("\0\0\0\0\0\0\0\x01", 8), zero8, 1},
      {"0:8:f64be:desc", std::string("\xff\xf8\0\0\0\0\0\0", 8),
       std::string("\x7f\xf0\0\0\0\0\0\0", 8), 1},
      // dec: blanks, a minus, digits, a fraction; all else ends the number
      {"0:4:dec", "  -0", "0000", 0},
      {"0:4:dec", "-0.0", "0   ", 0},
      {"0:4:dec", "-.00", "    ", 0},
      {"0:4:dec", "-   ", "    ", 0},
      {"0:4:dec", "- 5 ", "0   ", 0},
      {"0:4:dec", "+3  ", "0   ", 0},
      {"0:4:dec", "1e5 ", "1   ", 0},
      {"0:4:dec", "1.50", "1.5 ", 0},
      {"0:4:dec", ".5  ", "0.5 ", 0},
      {"0:4:dec", "007 ", "7   ", 0},
      {"0:4:dec", "1.2.", "1.2 ", 0},
      {"0:4:dec", "\t 12", "12  ", 0},
      {"0:4:dec", "abc ", "-1  ", 1},
      {"0:4:dec", "-.5 ", "-0  ", -1},
      {"0:4:dec", "10  ", "9.99", 1},
      {"0:4:dec", "-10 ", "-9.9", -1},
      {"0:4:dec", "0.05", "0.5 ", -1},
      {"0:4:dec", "-.05", "-.5 ", 1},
      {"0:4:dec", "\r5  ", "0   ", 0},
      {"0:4:dec:desc", "10  ", "9   ", -1},
      {"0:4:dec:desc", "-0  ", "0   ", 0},
      {"0:4:dec:desc", "-1  ", "x   ", 1},
  };
  // Two rules in the rows are easy to break. NaN comes after the numbers in both directions: desc
  // puts inf before 0 but still puts NaN after -inf, so negating the ascending result is not
  // enough. And dec text without a number at its start counts as 0: "abc" comes after -1, and "+3"
  // and a leading carriage return both give 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " '" + c.a + "' " +
                 std::to_string(c.order));
    SortKey key = Key(c.key);
    ASSERT_EQ(c.a.size(), key.length);
    ASSERT_EQ(c.b.size(), key.length);
    auto a = reinterpret_cast<const uint8_t*>(c.a.data());
    auto b = reinterpret_cast<const uint8_t*>(c.b.data());
    EXPECT_EQ(CompareField(key, a, b), c.order);
    EXPECT_EQ(CompareField(key, b, a), -c.order);
  }
}

// A value decoded by hand: little or big endian, signed by sign extension.
int64_t Decode(const std::string& record, size_t at, size_t width, bool little,
               bool is_signed) {
  // Works on its own, without the library's decoding, so that the two can disagree. Bytes are
  // gathered in an unsigned 64-bit value, where the shifts are well defined whatever the sign of
  // the number.
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    // Through unsigned char, as a plain char may be signed and 0xff would then widen to 64 set
    // bits, overwriting the bytes already gathered.
    auto byte = static_cast<unsigned char>(record[at + i]);
    if (little) {
      v |= uint64_t{byte} << (8 * i);
    } else {
      v = (v << 8) | byte;
    }
  }
  // Sign extension: ff fe as a signed 16-bit big-endian field gives v = 0xfffe, bit 15 is set, and
  // filling the bits from 16 up yields -2. A width of 8 is left out because it has no bits to fill
  // and a shift by 64 is undefined.
  if (is_signed && width < 8 && (v >> (8 * width - 1)) != 0) {
    v |= ~uint64_t{0} << (8 * width);
  }
  return static_cast<int64_t>(v);
}

// PackKeys joins key ranges that overlap or touch into pieces sorted by offset, laid end to end in
// a buffer, and moves the table's keys to their places there. For 9:1, 20:1 and 5:5, the first and
// last join as bytes 5 to 9, held at 0, and byte 20 follows at 5, so the keys now begin at 4, 5
// and 0.
TEST(PackKeys, ReadsEachByteOfTheKeysOnceAndNothingBetweenThem) {
  struct Case {
    std::vector<const char*> keys;
    std::vector<KeyPiece> pieces;
    std::vector<uint64_t> offsets;  // each key's, in the buffer
  } cases[] = {
      {{"1000:4", "0:2"}, {{0, 2, 0}, {1000, 4, 2}}, {2, 0}},
      {{"4:8", "0:6"}, {{0, 12, 0}}, {4, 0}},
      {{"0:10", "2:3:bytes", "2:3"}, {{0, 10, 0}}, {0, 2, 2}},
      {{"0:4:u32le", "4:4:u32le:desc"}, {{0, 8, 0}}, {0, 4}},
      {{"9:1", "20:1", "5:5"}, {{5, 5, 0}, {20, 1, 5}}, {4, 5, 0}},
  };
  for (const auto& c : cases) {
    std::vector<SortKey> keys;
    for (const char* k : c.keys) keys.push_back(Key(k));
    SCOPED_TRACE(c.keys[0]);
    // No records are needed, as packing depends on the keys alone. PackKeys changes the table it
    // is given, while the local keys stay as parsed and serve below to show that lengths and types
    // are kept.
    KeyTable table = StartKeyTable(keys, 0, false);
    std::vector<KeyPiece> pieces = PackKeys(table);
    // ASSERT, because the loop indexes both lists by the same i.
    ASSERT_EQ(pieces.size(), c.pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].offset, c.pieces[i].offset) << i;
      EXPECT_EQ(pieces[i].length, c.pieces[i].length) << i;
      EXPECT_EQ(pieces[i].at, c.pieces[i].at) << i;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      // The keys keep their rank in the table even though the pieces are sorted by offset: in the
      // first row the key at 1000 is still the first to compare, now read from buffer offset 2.
      EXPECT_EQ(table.keys[i].offset, c.offsets[i]) << i;
      EXPECT_EQ(table.keys[i].length, keys[i].length) << i;
      EXPECT_EQ(table.keys[i].type, keys[i].type) << i;
    }
  }
}

TEST(SortedOrder, MatchesAStableSortOfTheDecodedValues) {
  // Records of 8 bytes: a signed 16-bit big-endian first key with ties, an
  // unsigned 32-bit little-endian second key with ties of its own, and two
  // bytes that tell the records apart.
  const int16_t first[] = {3, -1, 3, 0, -32768, 32767, -1, 3, 0, 3};
  // Where the first key is 3, the high bytes of the second key order the
  // records one way and its low bytes the other.
  const uint32_t second[] = {0x20001, 9, 0x10002, 0xffffffff, 2,
                             2,       9, 0x20001, 0,          3};
  std::string bytes;
  for (int n = 0; n < 10; ++n) {
    // Through uint16_t, so that the shift and mask see the two's complement bits: -1 becomes
    // 0xffff and is written as ff ff.
    auto f = static_cast<uint16_t>(first[n]);
    bytes += static_cast<char>(f >> 8);
    bytes += static_cast<char>(f & 0xff);
    for (int i = 0; i < 4; ++i) {
      // Low byte first, to match u32le: 0x20001 is written as 01 00 02 00.
      bytes += static_cast<char>((second[n] >> (8 * i)) & 0xff);
    }
    bytes += static_cast<char>(n);
    bytes += '\0';
  }
  // The expected order, from a stable sort of record numbers by values decoded by hand. With both
  // false the second key is ignored, and records equal in the first keep file order.
  auto by = [&](bool reverse, bool both) {
    std::vector<uint64_t> expected(10);
    for (uint64_t n = 0; n < 10; ++n) expected[n] = n;
    std::stable_sort(
        expected.begin(), expected.end(), [&](uint64_t a, uint64_t b) {
          std::string ra = bytes.substr(a * 8, 8), rb = bytes.substr(b * 8, 8);
          int64_t fa = Decode(ra, 0, 2, false, true),
                  fb = Decode(rb, 0, 2, false, true);
          // Reverse turns the comparison round and not the finished list. Turning the list round
          // would also put tied records in backward order.
          if (fa != fb) return reverse ? fa > fb : fa < fb;
          if (!both) return false;
          // Decoded as unsigned, so 0xffffffff in record 3 is the largest value and not -1.
          // Records 3 and 8 both have 0 as first key, so ascending order puts 8 before 3.
          int64_t sa = Decode(ra, 2, 4, true, false),
                  sb = Decode(rb, 2, 4, true, false);
          return reverse ? sa > sb : sa < sb;
        });
    return expected;
  };
  std::vector<SortKey> one = {Key("0:2:i16be")};
  std::vector<SortKey> two = {Key("0:2:i16be"), Key("2:4:u32le")};
  EXPECT_EQ(Sorted(bytes, 8, one, false), by(false, false));
  EXPECT_EQ(Sorted(bytes, 8, one, true), by(true, false));
  // Among the records whose first key is 3 this wants 9, 2, 0, 7, for the values 3, 0x10002,
  // 0x20001, 0x20001. Comparing the field's bytes from the first on would give 0, 7, 2, 9 instead.
  EXPECT_EQ(Sorted(bytes, 8, two, false), by(false, true));
  EXPECT_EQ(Sorted(bytes, 8, two, true), by(true, true));
  // The table written out, so that a fault in the comparator above shows too.
  EXPECT_EQ(Sorted(bytes, 8, one, false),
            (std::vector<uint64_t>{4, 1, 6, 3, 8, 0, 2, 7, 9, 5}));
  EXPECT_EQ(Sorted(bytes, 8, one, true),
            (std::vector<uint64_t>{5, 0, 2, 7, 9, 3, 8, 1, 6, 4}));
}

TEST(SortedOrder, KeepsTiesInFileOrderEitherWay) {
  // Many equal keys, so that a sort that is not stable shows it.
  std::string bytes;
  for (int n = 0; n < 200; ++n) bytes += static_cast<char>(n % 3);
  std::vector<SortKey> keys = {Key("0:1")};
  std::vector<uint64_t> up, down;
  // Each pass collects one value's records in rising number, for up from the smallest value and
  // for down from the largest. So up begins 0, 3, 6 and down begins 2, 5, 8: the groups change
  // places, the records within them do not.
  for (int v : {0, 1, 2}) {
    for (uint64_t n = 0; n < 200; ++n) {
      if (static_cast<int>(n % 3) == v) up.push_back(n);
      if (static_cast<int>(n % 3) == 2 - v) down.push_back(n);
    }
  }
  EXPECT_EQ(Sorted(bytes, 1, keys, false), up);
  EXPECT_EQ(Sorted(bytes, 1, keys, true), down);
}

TEST(SortedOrder, ReadsTheKeyAtItsOffsetAndBytesInOrder) {
  // Records of 3 bytes: the key is the last two, bytes order; the first
  // byte would sort them otherwise.
  std::string bytes = std::string("\x00zb", 3) + "\x01za" + "\x02\x01\xff" +
                      std::string("\x03\x01\x00", 3);
  // The keys are "zb", "za", 01 ff and 01 00, so the order is the exact reverse of the file's.
  // Reading from offset 0 would give 0, 1, 2, 3, and comparing 01 ff and 01 00 as signed bytes
  // would swap records 2 and 3.
  EXPECT_EQ(Sorted(bytes, 3, {Key("1:2")}, false),
            (std::vector<uint64_t>{3, 2, 1, 0}));
  // With no keys every record ties with every other, and file order remains.
  EXPECT_EQ(Sorted(bytes, 3, {}, false), (std::vector<uint64_t>{0, 1, 2, 3}));
}

// The (u8, i8) pairs are (1,2), (0,-1), (1,-1), (0,2), (1,2), (0,-1). Records 0 and 4 are equal,
// as are 1 and 5, so 0 comes before 4 and 1 before 5 in every row. Reverse flips each key's own
// direction: u8 with i8:desc reversed gives the same order as u8:desc with i8.
TEST(SortedOrder, SortsEachKeyInItsDirectionAndReverseTurnsThemAll) {
  // Records of 3 bytes: a u8, an i8, the record's number.
  const char records[] = {1, 2, 0, 0, -1, 1, 1, -1, 2,
                          0, 2, 3, 1, 2,  4, 0, -1, 5};
  // The size is passed because the array holds zero bytes and no terminator.
  const std::string bytes(records, sizeof records);
  struct {
    std::vector<const char*> keys;
    bool reverse;
    std::vector<uint64_t> order;
  } cases[] = {
      {{"0:1:u8", "1:1:i8"}, false, {1, 5, 3, 2, 0, 4}},
      {{"0:1:u8", "1:1:i8:desc"}, false, {3, 1, 5, 0, 4, 2}},
      {{"0:1:u8:desc", "1:1:i8"}, false, {2, 0, 4, 1, 5, 3}},
      {{"0:1:u8:desc", "1:1:i8:desc"}, false, {0, 4, 2, 3, 1, 5}},
      {{"0:1:u8", "1:1:i8:desc"}, true, {2, 0, 4, 1, 5, 3}},
      {{"0:1:u8", "1:1:i8"}, true, {0, 4, 2, 3, 1, 5}},
      {{"0:1:u8:desc", "1:1:i8:desc"}, true, {1, 5, 3, 2, 0, 4}},
      // ties keep file order in either direction
      {{"0:1:desc"}, false, {0, 2, 4, 1, 3, 5}},
      {{"0:1:desc"}, true, {1, 3, 5, 0, 2, 4}},
      {{"0:1"}, true, {0, 2, 4, 1, 3, 5}},
  };
  for (const auto& c : cases) {
    std::vector<SortKey> keys;
    std::string shown;
    for (const char* k : c.keys) {
      keys.push_back(Key(k));
      // Builds a label of the keys and the flag, since the same keys appear with and without
      // reverse and a failure must tell them apart.
      shown += std::string(k) + " ";
    }
    SCOPED_TRACE(shown + (c.reverse ? "--reverse" : ""));
    EXPECT_EQ(Sorted(bytes, 3, keys, c.reverse), c.order);
  }
}

TEST(SortedOrder, SortsManyRecordsAsAStableSortDoes) {
  // 70000 records of 16 bytes: a u16be of 40 values, then a 12-byte key
  // that differs in its last bytes alone, past the first 8 bytes of a row,
  // sorted from the largest down; many records tie on both, so that the
  // record's number, in 3 bytes, decides.
  constexpr size_t Size = 16, Count = 70000;
  std::string bytes(Size * Count, '\0');
  // A fixed seed gives the same records on every run, so a failure can be repeated. The low 8 bits
  // of the state are dropped, because in a generator modulo a power of two they repeat after short
  // cycles and would show in the remainders taken below.
  uint32_t seed = 1;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  for (size_t n = 0; n < Count; ++n) {
    char* r = &bytes[n * Size];
    unsigned first = next() % 40;
    r[0] = static_cast<char>(first >> 8);
    r[1] = static_cast<char>(first & 0xff);
    // Bytes 2 to 10 are equal in all records and bytes 11 to 13 take 3 values each. That makes 27
    // second keys, and with 40 first keys at most 1080 pairs for 70000 records, so ties are
    // certain.
    std::memset(r + 2, 'k', 9);
    for (int i = 11; i < 14; ++i) r[i] = static_cast<char>(next() % 3);
    // The low 16 bits of the record's number, outside the keys sorted on, so they must have no
    // effect. They repeat after 65536 records, and the results are therefore compared by record
    // number and not by these bytes.
    r[14] = static_cast<char>(n >> 8);
    r[15] = static_cast<char>(n);
  }
  auto expected = [&](bool second_down) {
    std::vector<uint64_t> order(Count);
    for (uint64_t n = 0; n < Count; ++n) order[n] = n;
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
      const char* x = &bytes[a * Size];
      const char* y = &bytes[b * Size];
      // memcmp gives the numeric order of a u16be field, as its high byte comes first and memcmp
      // compares bytes as unsigned.
      int c = std::memcmp(x, y, 2);
      if (c != 0) return c < 0;
      c = std::memcmp(x + 2, y + 2, 12);
      // Only the second key turns round. Equal keys give false in both directions, which leaves
      // the tie to the stable sort.
      return second_down ? c > 0 : c < 0;
    });
    return order;
  };
  EXPECT_EQ(Sorted(bytes, Size, {Key("0:2:u16be"), Key("2:12:desc")}, false),
            expected(true));
  EXPECT_EQ(Sorted(bytes, Size, {Key("0:2:u16be"), Key("2:12")}, false),
            expected(false));
  // One key of 8 bytes, the row's head alone.
  std::vector<uint64_t> by_head(Count);
  for (uint64_t n = 0; n < Count; ++n) by_head[n] = n;
  // The first 8 bytes are the 16-bit value and six equal letters, so there are at most 40
  // different keys and nearly the whole order rests on keeping ties in file order.
  std::stable_sort(by_head.begin(), by_head.end(), [&](uint64_t a, uint64_t b) {
    return std::memcmp(&bytes[a * Size], &bytes[b * Size], 8) < 0;
  });
  EXPECT_EQ(Sorted(bytes, Size, {Key("0:8")}, false), by_head);
}

TEST(SortedOrder, TellsItsProgressUpToEveryRecord) {
  std::string bytes;
  for (int n = 0; n < 5000; ++n) bytes += static_cast<char>(n * 7919 % 251);
  // Goes through the table calls directly, as Sorted passes no callback. The 5000 given here must
  // match the number of records added below.
  KeyTable table = StartKeyTable({Key("0:1")}, 5000, false);
  for (size_t n = 0; n < bytes.size(); ++n) {
    AddRecordKeys(table, reinterpret_cast<const uint8_t*>(&bytes[n]));
  }
  std::vector<uint64_t> told;
  // The resulting order is dropped, since this test looks at the callback alone. The total must be
  // the record count on every call, so that a caller can show a fraction at any moment.
  SortedOrder(std::move(table), [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, 5000u);
    told.push_back(done);
  });
  // Stops the test on a short list, as front and back are undefined on an empty one.
  ASSERT_GT(told.size(), 2u);
  EXPECT_EQ(told.front(), 0u);
  EXPECT_EQ(told.back(), 5000u);
  // The count may stand still between two calls but must not go back.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  // Between the first and the last, the sort tells how far it is.
  EXPECT_GT(std::count_if(told.begin(), told.end(),
                          [](uint64_t d) { return d > 0 && d < 5000; }),
            0);
}

TEST(SortedOrder, OrdersAKeyLongerThanEightBytesByItsLaterBytes) {
  // Records of 16 bytes, the first 8 the same in each: only the bytes past
  // the 8th tell them apart, and the 9th ties some that the rest orders.
  const std::string same = "SAMEPREF";
  // The literals are split after the first byte because a hex escape takes in every hex digit that
  // follows: joined, the a's after 02 would become part of the escape.
  const std::string tails[] = {
      std::string("\x02"
                  "aaaaaaz",
                  8),
      std::string("\x01"
                  "zzzzzzz",
                  8),
      std::string("\x02"
                  "aaaaaab",
                  8),
      std::string("\x01"
                  "zzzzzza",
                  8),
      std::string("\xff\x00\x00\x00\x00\x00\x00\x00", 8),
      std::string("\x00\xff\xff\xff\xff\xff\xff\xff", 8),
  };
  std::string bytes;
  for (const std::string& tail : tails) bytes += same + tail;
  const uint64_t records = bytes.size() / 16;
  // With 9 bytes, records 0 and 2 tie, as do 1 and 3, and must keep file order even when reversed.
  // With 16 bytes the last byte separates them.
  for (size_t length : {9, 16}) {
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(std::to_string(length) +
                   (reverse ? " bytes, reversed" : " bytes"));
      // A plain stable sort of the keys' bytes as unsigned bytes.
      std::vector<uint64_t> expected(records);
      for (uint64_t n = 0; n < records; ++n) expected[n] = n;
      auto key = [&](uint64_t n) {
        std::string k = bytes.substr(n * 16, length);
        return std::vector<unsigned char>(k.begin(), k.end());
      };
      std::stable_sort(expected.begin(), expected.end(),
                       [&](uint64_t a, uint64_t b) {
                         // The operands are swapped for reverse, so equal keys still compare as
                         // not less and ties stay in file order.
                         return reverse ? key(b) < key(a) : key(a) < key(b);
                       });
      std::vector<SortKey> keys = {
          Key(("0:" + std::to_string(length)).c_str())};
      EXPECT_EQ(Sorted(bytes, 16, keys, reverse), expected);
    }
  }
  // The orders the two lengths give differ only by the bytes past the 9th.
  EXPECT_EQ(Sorted(bytes, 16, {Key("0:9")}, false),
            (std::vector<uint64_t>{5, 1, 3, 0, 2, 4}));
  // Compared with the 9-byte order, 3 now comes before 1, since its tail ends in a and not z, and
  // 2 before 0, ending in b and not z. Records 5 and 4 keep their places, as their ninth bytes, 00
  // and ff, already decide.
  EXPECT_EQ(Sorted(bytes, 16, {Key("0:16")}, false),
            (std::vector<uint64_t>{5, 3, 1, 2, 0, 4}));
}

}  // namespace

// SPDX-License-Identifier: MIT
// The layouts read from a file's own header: .npy files as numpy writes
// them (tests/layout/make_fixtures.py), WAV files built here, the
// refusals, and keys given by field name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reorder/layout.h"
#include "test_util.h"

namespace {

// A reader over bytes held in memory, as the program's reads the file.
ReadAt Over(const std::string& bytes) {
  // The string is captured by reference, so it must outlive the reader. Npy and Wav keep to this
  // by using the reader only within the call that builds it.
  return [&bytes](uint8_t* buf, size_t n, uint64_t offset) -> long {
    // A read at or past the end gives 0. The check has to come before the subtraction below, which
    // is unsigned and would wrap to a huge count if offset were larger than the size.
    if (offset >= bytes.size()) return 0;
    // A read that crosses the end is cut short: 8 bytes asked at offset 36 of 40 gives 4. The type
    // is spelled out because size_t and uint64_t may be distinct types, and std::min would then
    // deduce no common one.
    size_t k = std::min<size_t>(n, bytes.size() - offset);
    std::memcpy(buf, bytes.data() + offset, k);
    return static_cast<long>(k);
  };
}

// The reader is told the true size of the bytes, so a case that names more records than it holds
// is judged as a file cut short.
LayoutRead Npy(const std::string& bytes) {
  return ReadNpyLayout(Over(bytes), bytes.size());
}

LayoutRead Wav(const std::string& bytes) {
  return ReadWavLayout(Over(bytes), bytes.size());
}

std::string Fixture(const std::string& name) {
  return ReadFile(KELDORAN_SOURCE_DIR "/tests/layout/" + name);
}

// Little-endian whatever the host's byte order, as RIFF sizes are: 1000 is 0x3e8 and comes out as
// e8 03 00 00.
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The id must be four characters. The size field counts the body alone, not the pad byte: "xyz" is
// stored with size 3 but takes 8 + 3 + 1 = 12 bytes.
std::string Chunk(const std::string& id, const std::string& body) {
  std::string c = id + U32(static_cast<uint32_t>(body.size())) + body;
  if (body.size() % 2 != 0) c += '\0';
  return c;
}

// A fmt chunk's body: PCM, or WAVE_FORMAT_EXTENSIBLE with its 22 more
// bytes; only the block align at byte 12 counts.
std::string Fmt(uint16_t align, bool extensible = false) {
  std::string f(extensible ? 40 : 16, '\0');
  // The format tag, low byte first: 0xfffe for the extensible form, 1 for PCM.
  f[0] = extensible ? '\xfe' : '\x01';
  f[1] = extensible ? '\xff' : '\0';
  f[2] = 2;  // channels
  f[12] = static_cast<char>(align);
  f[13] = static_cast<char>(align >> 8);
  // The count of the bytes that follow the first 18: 18 + 22 makes the 40 allocated above.
  if (extensible) f[16] = 22;
  return f;
}

// The size counts "WAVE" and the chunks but not the 8 bytes of tag and size before them, hence the
// 4. With no chunks the result is a bare 12-byte header, which the refusals below give other tags.
std::string Riff(const std::string& chunks) {
  return "RIFF" + U32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" +
         chunks;
}

TEST(NpyLayout, ReadsWhatNumpyWritesInEachVersion) {
  struct Field {
    const char* name;
    uint64_t offset, length;
    const char* key_type;  // "" for none
  };
  // The fields are packed, so each offset is the sum of the lengths before it, up to 28 + 1 = 29,
  // the record size. The same UTF-8 name is expected from all three header versions.
  const std::vector<Field> fields = {{"user", 0, 4, "u32le"},
                                     {"time", 4, 8, "i64le"},
                                     {"tag", 12, 3, "bytes"},
                                     {"level", 15, 2, "i16be"},
                                     {"\xc3\xbcnits", 17, 2, "u16le"},
                                     {"z", 19, 8, ""},
                                     {"2nd", 27, 1, "u8"},
                                     {"a:b", 28, 1, "u8"}};
  // The header length is where the first record starts, so it takes in the magic and length bytes
  // before the header text. In padded.npy the fields cover 6 of 12 bytes: the gaps are bytes 4 to
  // 5 and 8 to 11.
  struct {
    const char* file;
    uint64_t header, record_size, records;
    std::vector<Field> fields;
  } cases[] = {
      {"fields_v1.npy", 256, 29, 7, fields},
      {"fields_v2.npy", 256, 29, 7, fields},
      {"fields_v3.npy", 256, 29, 7, fields},
      {"plain.npy", 128, 4, 6, {{"", 0, 4, "i32be"}}},
      {"floats.npy", 128, 12, 8, {{"t", 0, 8, "f64le"}, {"g", 8, 4, "f32be"}}},
      // The gaps numpy writes as unnamed raw bytes are no fields.
      {"padded.npy", 192, 12, 4, {{"a", 0, 4, "u32le"}, {"b", 6, 2, "u16le"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = Fixture(c.file);
    LayoutRead r = Npy(bytes);
    ASSERT_EQ(r.wrong, "");
    EXPECT_EQ(r.layout.format, FileFormat::Npy);
    EXPECT_EQ(r.layout.header, c.header);
    EXPECT_EQ(r.layout.record_size, c.record_size);
    EXPECT_EQ(r.layout.records, c.records);
    // The header and records must fill the fixture exactly, as 256 + 7 * 29 = 459 does for the
    // first, so a misread header length shows up here as well.
    EXPECT_EQ(r.layout.header + c.records * c.record_size, bytes.size());
    // Fatal, since the loop indexes the layout's fields by the expected count.
    ASSERT_EQ(r.layout.fields.size(), c.fields.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const LayoutField& f = r.layout.fields[i];
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.name, c.fields[i].name);
      EXPECT_EQ(f.offset, c.fields[i].offset);
      EXPECT_EQ(f.length, c.fields[i].length);
      EXPECT_EQ(f.key_type, c.fields[i].key_type);
      // Just one of the two is filled: a field either has a key type or says why it has none.
      EXPECT_EQ(f.no_key.empty(), *c.fields[i].key_type != '\0');
    }
  }
}

TEST(NpyLayout, TakesAFieldOfFieldsOrOfSeveralValuesAsOneWithNoKey) {
  // The unnamed '|V2' inside p is not listed but still takes room, so p is 4 + 2 + 2 = 8 bytes
  // long. With v at 3 * 2 = 6, w at 2 and s at 1, a record is 17 bytes.
  const std::string text =
      "{'descr': [('p', [('x', '<f4'), ('', '|V2'), ('y', '<i2')]), "
      "('v', '<i2', (3,)), (('Title', 'w'), '<u2'), ('s', '<u1', ())], "
      "'fortran_order': False, 'shape': (2,), }\n";
  // The explicit 8 keeps the NUL of the version, where a plain literal would end. The header
  // length is two bytes, low first, with the high one fixed at 0, so the text must stay under 256
  // bytes.
  std::string bytes = std::string("\x93NUMPY\x01\x00", 8) +
                      static_cast<char>(text.size()) + '\0' + text +
                      std::string(2 * 17, '\0');
  LayoutRead r = Npy(bytes);
  ASSERT_EQ(r.wrong, "");
  EXPECT_EQ(r.layout.record_size, 17u);
  struct {
    const char* name;
    uint64_t offset, length;
    const char* key_type;
    const char* no_key;
  } fields[] = {
      {"p", 0, 8, "",
       "a field of fields has no key type: give its parts by offset"},
      {"v", 8, 6, "", "a field of several values has no key type"},
      {"w", 14, 2, "u16le", ""},  // a field with a title: its name
      {"s", 16, 1, "u8", ""},     // a shape of no sizes: one value
  };
  ASSERT_EQ(r.layout.fields.size(), std::size(fields));
  for (size_t i = 0; i < std::size(fields); ++i) {
    SCOPED_TRACE(fields[i].name);
    EXPECT_EQ(r.layout.fields[i].name, fields[i].name);
    EXPECT_EQ(r.layout.fields[i].offset, fields[i].offset);
    EXPECT_EQ(r.layout.fields[i].length, fields[i].length);
    EXPECT_EQ(r.layout.fields[i].key_type, fields[i].key_type);
    EXPECT_EQ(r.layout.fields[i].no_key, fields[i].no_key);
  }
}

TEST(NpyLayout, RefusesWhatIsNoArrayOfRecordsSayingWhy) {
  // A version 1.0 file of the header text given, and bytes enough for one
  // record of 8 bytes after it.
  auto made = [](const std::string& text, char major = 1) {
    // The major version is a parameter so that an unknown one can be made. The length's high byte
    // is fixed at 0, which again limits the text to 255 bytes.
    std::string h = "\x93NUMPY";
    h += major;
    h += '\0';
    h += static_cast<char>(text.size());
    h += '\0';
    return h + text + std::string(8, '\0');
  };
  const std::string plain =
      "{'descr': '<u8', 'fortran_order': False, 'shape': (1,), }\n";
  // The plain file has to read first, so that a refusal below comes from what its case changes and
  // not from how made builds a file.
  ASSERT_EQ(Npy(made(plain)).wrong, "");
  // The plain text is 58 bytes, which with the 10 before it gives the header of 68 that the cut at
  // byte 30 falls inside. Shape (2,) asks for 16 bytes where 8 follow. Two records of '|S0' would
  // need none, so that case is refused for its record size, not for missing data.
  struct {
    std::string bytes;
    const char* wrong;
  } cases[] = {
      {Fixture("fortran.npy"),
       "holds its array in Fortran order, whose records are not one after "
       "another"},
      {Fixture("objects.npy"),
       "its dtype holds Python objects, which the file keeps as a pickle "
       "rather than as records"},
      {made("{'descr': [('a', '<u4'), ('o', '|O')], 'fortran_order': False, "
            "'shape': (1,)}"),
       "its dtype holds Python objects, which the file keeps as a pickle "
       "rather than as records"},
      {made("{'descr': '<u8', 'fortran_order': False, 'shape': (1, 1), }"),
       "holds an array of 2 dimensions, and only one dimension is records"},
      {made("{'descr': '<u8', 'fortran_order': False, 'shape': (), }"),
       "holds an array of 0 dimensions, and only one dimension is records"},
      {made("{'descr': '<u8', 'fortran_order': False, 'shape': (2,), }"),
       "ends before the 2 records of 8 bytes its .npy header names"},
      {made("{'descr': '|S0', 'fortran_order': False, 'shape': (2,), }"),
       "holds records of 0 bytes"},
      {made("{'descr': '<u8', 'shape': (1,), }"),
       "has a .npy header without one of descr, fortran_order and shape"},
      {made("{'descr': '<u8', 'fortran_order': False, 'shape': (1,), "),
       "has a .npy header that ends where a value should be"},
      {made("{'descr': '<q8', 'fortran_order': False, 'shape': (1,), }"),
       "its dtype holds a type '<q8' of a kind it does not know"},
      {made(plain, 4),
       "is a .npy file of version 4.0, and only 1.0, 2.0 and "
       "3.0 are read"},
      {"\x93NUMPX\x01\x00" + std::string(60, ' '),
       "is not a .npy file: it does not start with \\x93NUMPY"},
      {made(plain).substr(0, 30), "ends inside its .npy header of 68 bytes"},
      {"\x93NUM", "is too short for a .npy header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrong);
    EXPECT_EQ(Npy(c.bytes).wrong, c.wrong);
  }
}

TEST(NpyLayout, GivesAKeyByFieldNameOrSaysWhyNot) {
  std::string bytes = Fixture("fields_v1.npy");
  LayoutRead r = Npy(bytes);
  ASSERT_EQ(r.wrong, "");
  // An accepted key comes out as offset:length:type, with what followed the name, such as ":desc",
  // kept at the end. The name stops at the first colon, so 'a:b' is looked up as 'a' and refused,
  // although the fixture has a field called a:b.
  struct {
    const char* given;
    const char* text;  // "" when refused
    const char* wrong;
  } cases[] = {
      {"user", "0:4:u32le", ""},
      {"time:desc", "4:8:i64le:desc", ""},
      {"tag", "12:3:bytes", ""},
      {"level", "15:2:i16be", ""},
      {"\xc3\xbcnits", "17:2:u16le", ""},  // a Latin-1 name, as UTF-8
      {"z", "",
       "sort key 'z' is a field of type <c8: complex numbers have no key "
       "type"},
      {"usr", "", "sort key 'usr' names no field of the file's dtype"},
      {"a:b", "", "sort key 'a' names no field of the file's dtype"},
      {"", "", "sort key '' names no field of the file's dtype"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Fresh for each case, so an accepted key is also shown to leave no message.
    std::string wrong;
    EXPECT_EQ(FieldKeyText(r.layout, c.given, wrong), c.text);
    EXPECT_EQ(wrong, c.wrong);
  }
}

TEST(WavLayout, TakesTheDataChunksFramesAndLeavesTheOtherChunks) {
  const std::string frames(40, 'f');
  // The header runs up to the first frame: 12 bytes of RIFF, 8 + 16 of fmt and the 8 that open the
  // data chunk make 44. The padded junk chunk adds 12 for 56, and the extensible fmt adds 24 for
  // 68. Records are whole frames only: 40 / 6 gives 6 and leaves 4 bytes.
  struct {
    const char* name;
    std::string bytes;
    uint64_t header, record_size, records;
  } cases[] = {
      {"plain", Riff(Chunk("fmt ", Fmt(4)) + Chunk("data", frames)), 44, 4, 10},
      {"LIST after the data",
       Riff(Chunk("fmt ", Fmt(4)) + Chunk("data", frames) +
            Chunk("LIST", "INFOISFT\x05\0\0\0abcd\0")),
       44, 4, 10},
      // A chunk of odd size is padded to an even one.
      {"odd chunk first",
       Riff(Chunk("fmt ", Fmt(6)) + Chunk("junk", "xyz") +
            Chunk("data", frames + "ab")),
       56, 6, 7},
      {"extensible", Riff(Chunk("fmt ", Fmt(8, true)) + Chunk("data", frames)),
       68, 8, 5},
      // Bytes of the data chunk after its last whole frame stay.
      {"part of a frame", Riff(Chunk("fmt ", Fmt(6)) + Chunk("data", frames)),
       44, 6, 6},
      // A RIFF size that counts more than the file holds.
      {"short RIFF size",
       "RIFF" + U32(1000) + "WAVE" + Chunk("fmt ", Fmt(4)) +
           Chunk("data", frames),
       44, 4, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutRead r = Wav(c.bytes);
    ASSERT_EQ(r.wrong, "");
    EXPECT_EQ(r.layout.format, FileFormat::Wav);
    EXPECT_EQ(r.layout.header, c.header);
    EXPECT_EQ(r.layout.record_size, c.record_size);
    EXPECT_EQ(r.layout.records, c.records);
    EXPECT_TRUE(r.layout.fields.empty());
  }
}

TEST(WavLayout, RefusesAFileWhoseFramesItCannotFind) {
  const std::string frames(40, 'f');
  // The oversized data chunk is written by hand because Chunk always stores the true size. It
  // starts at byte 36, after 12 bytes of RIFF and 24 of fmt.
  struct {
    std::string bytes;
    const char* wrong;
  } cases[] = {
      {Riff(Chunk("data", frames)), "has no fmt chunk"},
      {Riff(Chunk("fmt ", Fmt(4))), "has no data chunk"},
      {Riff(Chunk("fmt ", Fmt(0)) + Chunk("data", frames)),
       "has a block align of 0 in its fmt chunk"},
      {Riff(Chunk("fmt ", "abc") + Chunk("data", frames)),
       "has a fmt chunk too short to read"},
      {Riff(Chunk("fmt ", Fmt(4)) + "data" + U32(0xffffffff) + frames),
       "has a chunk 'data' at byte 36 of 4294967295 bytes, past the end of "
       "the file"},
      {"RF64" + Riff("").substr(4),
       "is an RF64 file, whose sizes are not read"},
      {"RIFX" + Riff("").substr(4), "is a big-endian RIFX file, not read"},
      {"RIFF" + U32(4) + "AVI ", "is not a RIFF WAVE file"},
      {"RIFF", "is too short for a RIFF header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrong);
    EXPECT_EQ(Wav(c.bytes).wrong, c.wrong);
  }
}

TEST(Layout, HandsOnAReadThatFails) {
  // A reader reports failure as a negative number, and the layout hands it back with the sign
  // dropped. The size of 1000 leaves room for either header, so the files are not simply too
  // short.
  ReadAt failing = [](uint8_t*, size_t, uint64_t) -> long { return -5; };
  EXPECT_EQ(ReadNpyLayout(failing, 1000).failure, 5);
  EXPECT_EQ(ReadWavLayout(failing, 1000).failure, 5);
}

}  // namespace

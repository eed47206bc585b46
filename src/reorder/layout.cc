// SPDX-License-Identifier: MIT
// The layouts of .npy and WAV files, read from their headers.
#include "reorder/layout.h"

#include <cstring>
#include <utility>

#include "end_run.h"

// Turns the header of a .npy or WAV file into a layout: where the records start, how long each one
// is, how many there are, and lines of text that show this. ReadNpyLayout parses the header's text
// into a tree of Literal values, and LayOut walks that tree to place the fields of a record;
// ReadWavLayout steps through the RIFF chunks instead and adds no fields. Both fetch bytes through
// the caller's ReadAt and pass trouble back as text, "" meaning none, with a read's error number
// kept apart from it. FieldKeyText needs a layout already read, since it looks names up in its
// fields.
bool FormatNamed(std::string_view name, FileFormat& format) {
  if (name == "npy") {
    format = FileFormat::Npy;
  } else if (name == "wav") {
    format = FileFormat::Wav;
  } else {
    // format keeps what it held before; the caller must look at the result before using it.
    return false;
  }
  return true;
}

namespace {

std::string Bytes(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::string Quoted(std::string_view text) {
  // Appended in turn: GCC 12's -Wrestrict at -O3 takes "'" + std::string
  // for an overlapping copy.
  std::string quoted = "'";
  quoted += ShownName(text);
  quoted += '\'';
  return quoted;
}

// Reads exactly n bytes at offset into out; "" or what kept them from it.
std::string ReadExactly(const ReadAt& read, uint64_t offset, size_t n,
                        std::string& out, int& failure) {
  // out gets its full size at once, so after a failure it still has n bytes, with zeros where
  // nothing was read.
  out.assign(n, '\0');
  size_t done = 0;
  // One read may give fewer bytes than asked for, so the rest is asked for again at the place
  // reached so far.
  while (done < n) {
    long got = read(reinterpret_cast<uint8_t*>(out.data()) + done, n - done,
                    offset + done);
    // Only this path sets failure. A file that ends too early leaves it alone, so a caller that
    // started it at 0 can tell a failed read from a short file.
    if (got < 0) {
      failure = static_cast<int>(-got);
      return "cannot read";
    }
    if (got == 0) return "ends inside its header";
    done += static_cast<size_t>(got);
  }
  return "";
}

// Reads an unsigned little-endian number; p must hold at least width bytes, and width is at most
// 8.
uint64_t Little(std::string_view p, size_t width) {
  uint64_t v = 0;
  // Goes from the last byte, the highest, down to the first: the bytes 0x76 0x00 give 0, then 0 <<
  // 8 | 0x76 = 118. The cast keeps a byte of 0x80 or more from being extended with its sign.
  for (size_t i = width; i > 0; --i) {
    v = v << 8 | static_cast<uint8_t>(p[i - 1]);
  }
  return v;
}

// A value of the Python literal that a .npy header is: a dict of strings,
// booleans, integers, tuples and lists.
struct Literal {
  enum Kind { String, Integer, True, False, None, Tuple, List, Dict } kind;
  std::string text;  // String: its characters in UTF-8
  uint64_t number = 0;
  std::vector<Literal> items;  // Tuple, List; Dict: key, value, key, ...
};

// Reads one literal from a header's text: "" or what is wrong.
class LiteralReader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader.
  explicit LiteralReader(std::string_view text) : text_(text) {}

  // Picks the reader by the first character that is not blank and leaves at_ just past the value.
  // ReadItems calls back here for what it holds, so nesting is recursion. A minus sign begins no
  // value, so negative numbers are refused.
  std::string Read(Literal& value) {
    Blanks();
    if (at_ >= text_.size()) return "ends where a value should be";
    char c = text_[at_];
    if (c == '\'' || c == '"') return ReadString(value);
    if (c >= '0' && c <= '9') return ReadInteger(value);
    if (c == '(' || c == '[' || c == '{') return ReadItems(value);
    for (auto [word, kind] :
         {std::pair{"True", Literal::True}, std::pair{"False", Literal::False},
          std::pair{"None", Literal::None}}) {
      // Only the word itself is matched and consumed; whatever follows it is left for the caller
      // to judge.
      if (text_.substr(at_, std::strlen(word)) == word) {
        at_ += std::strlen(word);
        value.kind = kind;
        return "";
      }
    }
    return "holds " + Quoted(text_.substr(at_, 12)) +
           " where a value should be";
  }

  // What follows the value: nothing but blanks.
  bool AtEnd() {
    // Has to be asked after Read, which stops at the end of the first value. The blanks skipped
    // here let a header be padded with spaces and a newline.
    Blanks();
    return at_ == text_.size();
  }

 private:
  void Blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                  text_[at_] == '\t' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // Expects c to be at most 0x10ffff, which ReadString checks first. Each byte after the first
  // carries six bits: 0xe9 gives 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
  static void PutUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  // A string as Python's repr writes it, with its escapes.
  std::string ReadString(Literal& value) {
    // Remembers which quote opened the string, as only the same one closes it: "it's" in double
    // quotes keeps its apostrophe.
    char quote = text_[at_++];
    value.kind = Literal::String;
    value.text.clear();
    while (at_ < text_.size() && text_[at_] != quote) {
      char c = text_[at_++];
      if (c != '\\') {
        value.text += c;
        continue;
      }
      // A backslash as the last character leaves the loop with at_ at the end of the text, so the
      // check below reports an unfinished string.
      if (at_ >= text_.size()) break;
      char e = text_[at_++];
      // How many hex digits the escape must have, or 0 for an escape of one letter. Eight digits
      // just fill the 32 bits of code, so the shifts below lose nothing.
      size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits > 0) {
        uint32_t code = 0;
        for (size_t i = 0; i < digits; ++i, ++at_) {
          // Past the end of the text a NUL stands in, which is no hex digit, so a cut-off escape
          // is refused like a malformed one.
          char h = at_ < text_.size() ? text_[at_] : '\0';
          int d = h >= '0' && h <= '9'   ? h - '0'
                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                         : -1;
          if (d < 0) return "holds a string with a broken escape";
          code = code << 4 | static_cast<uint32_t>(d);
        }
        // The last code point of Unicode. Only the eight-digit form can go past it.
        if (code > 0x10ffff) return "holds a string with a broken escape";
        PutUtf8(value.text, code);
        continue;
      }
      switch (e) {
        case 'n':
          value.text += '\n';
          break;
        case 't':
          value.text += '\t';
          break;
        case 'r':
          value.text += '\r';
          break;
        case '\\':
        case '\'':
        case '"':
          value.text += e;
          break;
        default:
          return "holds a string with an escape it cannot read";
      }
    }
    if (at_ >= text_.size()) return "ends inside a string";
    ++at_;
    return "";
  }

  std::string ReadInteger(Literal& value) {
    value.kind = Literal::Integer;
    value.number = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      uint64_t d = static_cast<uint64_t>(text_[at_++] - '0');
      // Tests before multiplying, so the number cannot wrap: after 1844674407370955161 a digit 5
      // still fits, as (UINT64_MAX - 5) / 10 is that same number, while for a digit 6 the quotient
      // is one less and the number is refused.
      if (value.number > (UINT64_MAX - d) / 10) {
        return "holds a number past 18446744073709551615";
      }
      value.number = value.number * 10 + d;
    }
    if (at_ < text_.size() && text_[at_] == 'L') ++at_;  // an old writer's
    return "";
  }

  // A tuple, a list or a dict: items between commas, a comma after the
  // last allowed; a dict's items are pairs.
  std::string ReadItems(Literal& value) {
    char open = text_[at_++];
    char close = open == '(' ? ')' : open == '[' ? ']' : '}';
    // The opening bracket alone settles the kind, so "(5)" is a tuple of one item here, though
    // Python reads it as a plain integer.
    value.kind = open == '('   ? Literal::Tuple
                 : open == '[' ? Literal::List
                               : Literal::Dict;
    value.items.clear();
    // Bounds the recursion through Read, and with it that of LayOut, which walks the finished
    // tree. The 17th open bracket is refused. The count drops again at each closing bracket, so
    // values side by side do not add up; after an error it stays, as the whole reading ends there.
    if (++depth_ > 16) return "nests deeper than 16 levels";
    for (;;) {
      Blanks();
      // Seen before an item is read, the closing bracket ends both an empty value, "()", and one
      // with a comma after its last item, "(5,)".
      if (at_ < text_.size() && text_[at_] == close) break;
      Literal item;
      std::string wrong = Read(item);
      if (!wrong.empty()) return wrong;
      value.items.push_back(std::move(item));
      Blanks();
      if (value.kind == Literal::Dict) {
        if (at_ >= text_.size() || text_[at_] != ':') {
          return "holds a dict entry with no ':'";
        }
        ++at_;
        Literal entry;
        wrong = Read(entry);
        if (!wrong.empty()) return wrong;
        // Key and value go in one after the other, so a finished dict has an even number of items;
        // Entry relies on that when it steps by two.
        value.items.push_back(std::move(entry));
        Blanks();
      }
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == close) break;
      return at_ < text_.size()
                 ? "holds " + Quoted(text_.substr(at_, 1)) + " where '" +
                       std::string(1, close) + "' or ',' should be"
                 : "ends inside a value";
    }
    ++at_;
    --depth_;
    return "";
  }

  std::string_view text_;
  size_t at_ = 0;
  int depth_ = 0;
};

// Latin-1 text, which .npy headers before version 3.0 are, as UTF-8.
std::string FromLatin1(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xc0 | b >> 6);
      out += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return out;
}

// One type of a dtype, from its string ("<u4", "|S16", "<M8[ns]").
struct Scalar {
  uint64_t length = 0;
  std::string key_type;
  std::string no_key;
  bool object = false;
  bool raw = false;  // bytes of no type: 'V'
};

// "" and the scalar, or what is wrong with the string.
std::string ReadScalar(std::string_view text, Scalar& s) {
  std::string_view t = text;
  // A type without a prefix counts as one whose byte order does not matter or is not given.
  char order = '|';
  if (!t.empty() &&
      (t[0] == '<' || t[0] == '>' || t[0] == '|' || t[0] == '=')) {
    order = t[0];
    t.remove_prefix(1);
  }
  if (t.empty()) return "a type " + Quoted(text) + " of no kind";
  char kind = t[0];
  t.remove_prefix(1);
  // Cuts off a unit in brackets: of "M8[ns]" only "8" is read as the width. Without a bracket,
  // find gives npos and substr takes the whole rest.
  size_t unit = t.find('[');
  std::string_view width = t.substr(0, unit);
  uint64_t n = 0;
  for (char c : width) {
    // n is checked before it grows, so it is at most UINT32_MAX when multiplied by 10, and the
    // result fits easily in 64 bits.
    if (c < '0' || c > '9' || n > UINT32_MAX) {
      return "a type " + Quoted(text) + " it cannot read";
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (width.empty()) {
    // Only these three kinds may come without a width; "S" and "V" then have length 0.
    if (kind != 'O' && kind != 'S' && kind != 'V') {
      return "a type " + Quoted(text) + " with no width";
    }
    n = kind == 'O' ? 8 : 0;
  }
  s.length = n;
  // Booleans are compared as unsigned integers, so their key type begins with "u".
  std::string ints = kind == 'b' ? "u" : std::string(1, kind);
  switch (kind) {
    case 'O':
      s.object = true;
      return "";
    case 'b':
    case 'i':
    case 'u':
    case 'f':
      // A single byte has no byte order, so "|u1" and "|b1" become "u8" here, ahead of the check
      // that demands '<' or '>'.
      if (n == 1 && kind != 'f') {
        s.key_type = kind == 'i' ? "i8" : "u8";
        return "";
      }
      // A width with no key type is not an error: the file can still be read, and only a sort by
      // this field is ruled out.
      if ((kind == 'f' && n != 4 && n != 8) ||
          (kind != 'f' && n != 2 && n != 4 && n != 8)) {
        s.no_key = std::string("no key type is ") +
                   (kind == 'f'   ? "a float"
                    : kind == 'b' ? "a boolean"
                                  : "an integer") +
                   " of " + Bytes(n);
        return "";
      }
      // '=' means the order of the machine that wrote the file, which the header does not tell, so
      // it is treated like a missing order.
      if (order != '<' && order != '>') {
        s.no_key = "its byte order is not given";
        return "";
      }
      // The width goes from bytes to bits: "<f8" gives "f64le" and ">u2" gives "u16be".
      s.key_type = (kind == 'f' ? "f" : ints) + std::to_string(8 * n) +
                   (order == '<' ? "le" : "be");
      return "";
    case 'S':
    case 'a':
      if (n == 0) {
        s.no_key = "it is empty";
      } else {
        s.key_type = "bytes";
      }
      return "";
    case 'c':
      s.no_key = "complex numbers have no key type";
      return "";
    case 'U':
      s.no_key = "text of 4 bytes a character has no key type";
      return "";
    case 'M':
    case 'm':
      s.no_key = "dates and times have no key type";
      return "";
    case 'V':
      s.raw = true;
      s.no_key = "raw bytes of no type have no key type";
      return "";
  }
  return "a type " + Quoted(text) + " of a kind it does not know";
}

// Lays out the dtype descr at offset, appending its fields; sets length.
// "" or what keeps the file from being read.
std::string LayOut(const Literal& descr, uint64_t offset, FileLayout& layout,
                   uint64_t& length, bool top) {
  // A dtype is a single type or a list of fields. Only the call with top set appends to
  // layout.fields; the calls for nested dtypes just check them and measure their length.
  if (descr.kind == Literal::String) {
    Scalar s;
    std::string wrong = ReadScalar(descr.text, s);
    if (!wrong.empty()) return "its dtype holds " + wrong;
    if (s.object) {
      return "its dtype holds Python objects, which the file keeps as a "
             "pickle rather than as records";
    }
    length = s.length;
    if (top) {
      layout.fields.push_back(
          {"", offset, s.length, descr.text, s.key_type, s.no_key});
    }
    return "";
  }
  if (descr.kind != Literal::List) {
    return "its dtype is neither a type nor a list of fields";
  }
  // Grows as the fields are laid end to end, so offset + length is where the next one begins. An
  // empty list leaves it 0, which ReadNpyLayout refuses later.
  length = 0;
  for (const Literal& field : descr.items) {
    if (field.kind != Literal::Tuple ||
        (field.items.size() != 2 && field.items.size() != 3)) {
      return "its dtype holds a field that is no (name, type) pair";
    }
    const Literal& name = field.items[0];
    const Literal& type = field.items[1];
    std::string named;
    if (name.kind == Literal::String) {
      named = name.text;
    } else if (name.kind == Literal::Tuple && name.items.size() == 2 &&
               name.items[1].kind == Literal::String) {
      named = name.items[1].text;  // (title, name)
    } else {
      return "its dtype holds a field whose name is no string";
    }
    // The product of the sizes: a shape of (2, 3) gives 6. An empty shape, (), leaves it 1 with
    // several false, so the field counts as a plain value; a shape of (1,) sets several although
    // it holds one value.
    uint64_t count = 1;
    bool several = false;  // a shape of one or more sizes
    if (field.items.size() == 3) {
      const Literal& shape = field.items[2];
      std::vector<const Literal*> sizes;
      if (shape.kind == Literal::Integer) sizes.push_back(&shape);
      if (shape.kind == Literal::Tuple) {
        for (const Literal& n : shape.items) sizes.push_back(&n);
      }
      if (sizes.empty() && shape.kind != Literal::Tuple) {
        return "its dtype holds a field of a shape it cannot read";
      }
      several = !sizes.empty();
      for (const Literal* n : sizes) {
        if (n->kind != Literal::Integer) {
          return "its dtype holds a field of a shape it cannot read";
        }
        // Keeps count within 32 bits; the test for 0 comes first because the number is a divisor.
        if (n->number != 0 && count > UINT32_MAX / n->number) {
          return "its dtype holds a field too large to read";
        }
        count *= n->number;
      }
    }
    uint64_t each = 0;
    std::string wrong = LayOut(type, offset + length, layout, each, false);
    if (!wrong.empty()) return wrong;
    // Both factors are within 32 bits once the first test passes, so their product cannot wrap in
    // 64. The second test keeps length at or below UINT64_MAX / 2, which in turn keeps this
    // subtraction from wrapping for the next field.
    if (each > UINT32_MAX || count * each > UINT64_MAX / 2 - length) {
      return "its dtype holds a field too large to read";
    }
    uint64_t size = count * each;
    // numpy writes the gaps of a dtype with offsets as unnamed raw bytes.
    Scalar s;
    // The result can be ignored: the LayOut call above already read the same string with success.
    if (type.kind == Literal::String) ReadScalar(type.text, s);
    // A gap is not listed as a field, but its size still counts. With "<u2", an unnamed "|V2" and
    // "<u4", the fields listed start at 0 and 4 and the record is 8 bytes long.
    bool padding = named.empty() && type.kind == Literal::String && s.raw;
    if (top && !padding) {
      LayoutField f{named, offset + length, size, "", "", ""};
      if (type.kind == Literal::String) {
        f.dtype = type.text;
        f.key_type = s.key_type;
        f.no_key = s.no_key;
      } else {
        f.dtype = "a structured dtype";
        f.no_key =
            "a field of fields has no key type: give its parts by "
            "offset";
      }
      // Replaces what was set from the element type: a key type describes one value, not an array
      // of them.
      if (several) {
        f.dtype += " in " + std::to_string(count) + " values";
        f.key_type.clear();
        f.no_key = "a field of several values has no key type";
      }
      layout.fields.push_back(std::move(f));
    }
    length += size;
  }
  return "";
}

// Finds key in a dict's items.
const Literal* Entry(const Literal& dict, std::string_view key) {
  // Returns a pointer into dict, good only as long as dict lives, and the first entry if a key
  // comes twice. A key that is no string is passed over.
  for (size_t i = 0; i + 1 < dict.items.size(); i += 2) {
    if (dict.items[i].kind == Literal::String && dict.items[i].text == key) {
      return &dict.items[i + 1];
    }
  }
  return nullptr;
}

// failure stays 0 when the file's contents are at fault; callers pass it on only after a
// ReadExactly that went wrong.
LayoutRead Refused(std::string why, int failure = 0) {
  LayoutRead r;
  r.wrong = std::move(why);
  r.failure = failure;
  return r;
}

}  // namespace

LayoutRead ReadNpyLayout(const ReadAt& read, uint64_t size) {
  int failure = 0;
  std::string start;
  // Ten bytes are the least that can be judged: six of magic, two of version and the two-byte
  // length of version 1.0.
  if (size < 10) return Refused("is too short for a .npy header");
  std::string wrong = ReadExactly(read, 0, 10, start, failure);
  if (!wrong.empty()) return Refused(wrong, failure);
  if (start.compare(0, 6, "\x93NUMPY") != 0) {
    return Refused("is not a .npy file: it does not start with \\x93NUMPY");
  }
  int major = static_cast<uint8_t>(start[6]);
  int minor = static_cast<uint8_t>(start[7]);
  if (major < 1 || major > 3 || minor != 0) {
    return Refused("is a .npy file of version " + std::to_string(major) + "." +
                   std::to_string(minor) +
                   ", and only 1.0, 2.0 and 3.0 are read");
  }
  // The length of the header's text takes two bytes in version 1.0 and four from 2.0 on, which is
  // why the start is read again with 12 bytes below.
  uint64_t length_bytes = major == 1 ? 2 : 4;
  if (major > 1) {
    if (size < 12) return Refused("is too short for a .npy header");
    wrong = ReadExactly(read, 0, 12, start, failure);
    if (!wrong.empty()) return Refused(wrong, failure);
  }
  uint64_t text_length =
      Little(std::string_view(start).substr(8), length_bytes);
  uint64_t header = 8 + length_bytes + text_length;
  // Stands before the text is read, because ReadExactly sets aside the full length at once, and a
  // four-byte length could ask for up to 4 GiB.
  if (text_length > MaxNpyHeader) {
    return Refused("has a .npy header of " + Bytes(text_length) +
                   ", more than numpy writes");
  }
  // Also makes size - header below safe from wrapping. A 1.0 file with 118 bytes of text has a
  // header of 8 + 2 + 118 = 128.
  if (header > size) {
    return Refused("ends inside its .npy header of " + Bytes(header));
  }
  std::string text;
  wrong = ReadExactly(read, 8 + length_bytes, static_cast<size_t>(text_length),
                      text, failure);
  if (!wrong.empty()) return Refused(wrong, failure);
  if (major < 3) text = FromLatin1(text);
  Literal dict;
  LiteralReader reader(text);
  wrong = reader.Read(dict);
  if (wrong.empty() && !reader.AtEnd()) wrong = "holds more than one value";
  if (wrong.empty() && dict.kind != Literal::Dict) wrong = "is no dict";
  if (!wrong.empty()) return Refused("has a .npy header that " + wrong);
  const Literal* descr = Entry(dict, "descr");
  const Literal* fortran = Entry(dict, "fortran_order");
  const Literal* shape = Entry(dict, "shape");
  if (descr == nullptr || fortran == nullptr || shape == nullptr) {
    return Refused(
        "has a .npy header without one of descr, fortran_order and shape");
  }
  LayoutRead r;
  FileLayout& f = r.layout;
  f.format = FileFormat::Npy;
  f.header = header;
  wrong = LayOut(*descr, 0, f, f.record_size, true);
  if (!wrong.empty()) return Refused(wrong);
  // Whatever is not the word False is refused, a value of another kind included.
  if (fortran->kind != Literal::False) {
    return Refused(
        "holds its array in Fortran order, whose records are not one after "
        "another");
  }
  if (shape->kind != Literal::Tuple || shape->items.size() != 1 ||
      shape->items[0].kind != Literal::Integer) {
    // Separates a shape that makes no sense from a sound one with the wrong number of dimensions,
    // so that each gets its own message; () is reported as 0 dimensions.
    bool numbers = shape->kind == Literal::Tuple;
    for (const Literal& n : shape->items) {
      numbers &= n.kind == Literal::Integer;
    }
    if (!numbers) return Refused("has a .npy shape it cannot read");
    return Refused("holds an array of " + std::to_string(shape->items.size()) +
                   " dimensions, and only one dimension is records");
  }
  // Must come before the division by record_size below.
  if (f.record_size == 0) return Refused("holds records of 0 bytes");
  f.records = shape->items[0].number;
  // Divides rather than multiplies, since records times record_size could overflow. With a header
  // of 128, a size of 1128 and records of 8 bytes, up to 125 records pass. Bytes left after the
  // last record are allowed.
  if (f.records > (size - header) / f.record_size) {
    return Refused("ends before the " + std::to_string(f.records) +
                   " records of " + Bytes(f.record_size) +
                   " its .npy header names");
  }
  f.shown.push_back("format: npy " + std::to_string(major) +
                    ".0: a header of " + Bytes(header) + ", " +
                    std::to_string(f.records) + " records of " +
                    Bytes(f.record_size));
  for (const LayoutField& field : f.fields) {
    std::string line = field.name.empty()
                           ? std::string("dtype ")
                           : "field " + Quoted(field.name) + ": ";
    line += "bytes " + std::to_string(field.offset) + " to " +
            std::to_string(field.offset + field.length - 1) + ", " +
            ShownName(field.dtype) + ": ";
    line +=
        field.key_type.empty() ? field.no_key : "key type " + field.key_type;
    f.shown.push_back(line);
  }
  return r;
}

LayoutRead ReadWavLayout(const ReadAt& read, uint64_t size) {
  int failure = 0;
  std::string start;
  if (size < 12) return Refused("is too short for a RIFF header");
  std::string wrong = ReadExactly(read, 0, 12, start, failure);
  if (!wrong.empty()) return Refused(wrong, failure);
  std::string_view riff = std::string_view(start).substr(0, 4);
  if (riff == "RF64") {
    return Refused("is an RF64 file, whose sizes are not read");
  }
  if (riff == "RIFX") return Refused("is a big-endian RIFX file, not read");
  if (riff != "RIFF" || start.compare(8, 4, "WAVE") != 0) {
    return Refused("is not a RIFF WAVE file");
  }
  // The chunks end where the RIFF chunk says, or where the file does.
  uint64_t end =
      std::min(size, 8 + Little(std::string_view(start).substr(4), 4));
  LayoutRead r;
  FileLayout& f = r.layout;
  f.format = FileFormat::Wav;
  uint64_t align = 0, data_at = 0, data_length = 0;
  bool fmt = false, data = false;
  std::vector<std::string> chunks;
  // at is the start of a chunk's eight-byte head; fewer bytes than that before end are ignored. A
  // fmt chunk of 16 bytes at 12 puts the next chunk at 12 + 8 + 16 = 36.
  for (uint64_t at = 12; at + 8 <= end;) {
    std::string head;
    wrong = ReadExactly(read, at, 8, head, failure);
    if (!wrong.empty()) return Refused(wrong, failure);
    std::string id = head.substr(0, 4);
    uint64_t length = Little(std::string_view(head).substr(4), 4);
    if (at + 8 + length > end) {
      // Once both chunks are found, a later one that is cut off does no harm to the layout; before
      // that, it ends the reading.
      if (fmt && data) break;  // past what the layout needs
      return Refused("has a chunk " + Quoted(id) + " at byte " +
                     std::to_string(at) + " of " + Bytes(length) +
                     ", past the end of the file");
    }
    chunks.push_back(Quoted(id) + " at byte " + std::to_string(at) + ", " +
                     Bytes(length));
    // Only the first fmt and the first data chunk count; later ones are merely listed. They may
    // come in either order, as align is not used until the loop is done.
    if (id == "fmt " && !fmt) {
      if (length < 14) return Refused("has a fmt chunk too short to read");
      std::string two;
      // The block align is the two bytes at offset 12 of the chunk's body, hence the least length
      // of 14.
      wrong = ReadExactly(read, at + 8 + 12, 2, two, failure);
      if (!wrong.empty()) return Refused(wrong, failure);
      align = Little(two, 2);
      fmt = true;
    } else if (id == "data" && !data) {
      data_at = at + 8;
      data_length = length;
      data = true;
    }
    at += 8 + length + (length & 1);  // a chunk of odd size is padded
  }
  if (!fmt) return Refused("has no fmt chunk");
  if (!data) return Refused("has no data chunk");
  // Guards the division below.
  if (align == 0) return Refused("has a block align of 0 in its fmt chunk");
  f.header = data_at;
  f.record_size = align;
  // Rounds down: bytes at the end of the data that do not fill a frame are not counted.
  f.records = data_length / align;
  f.shown.push_back("format: wav: the data chunk's " + Bytes(data_length) +
                    " at byte " + std::to_string(data_at) + ", " +
                    std::to_string(f.records) + " frames of " + Bytes(align) +
                    " (the block align)");
  for (const std::string& chunk : chunks) f.shown.push_back("chunk " + chunk);
  return r;
}

std::string FieldKeyText(const FileLayout& layout, std::string_view given,
                         std::string& wrong) {
  // Splits at the first colon. rest keeps that colon, so it can be put straight after the key
  // type, and is empty when only a name is given.
  std::string_view name = given.substr(0, given.find(':'));
  std::string_view rest =
      name.size() < given.size() ? given.substr(name.size()) : "";
  for (const LayoutField& f : layout.fields) {
    // Fields without a name are passed over, so an empty name matches nothing; of fields with the
    // same name the first is taken.
    if (f.name.empty() || f.name != name) continue;
    if (f.key_type.empty()) {
      wrong = "sort key " + Quoted(name) + " is a field of type " +
              ShownName(f.dtype) + ": " + f.no_key;
      return "";
    }
    // A field "price" of type "<f4" at offset 4 turns "price" into "4:4:f32le". wrong is left as
    // it was here, and is set on both paths that return "".
    return std::to_string(f.offset) + ":" + std::to_string(f.length) + ":" +
           f.key_type + std::string(rest);
  }
  wrong = "sort key " + Quoted(name) + " names no field of the file's dtype";
  return "";
}

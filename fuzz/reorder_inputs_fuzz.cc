// SPDX-License-Identifier: MIT
// keldoran-reorder's order and swap files on any bytes, judged against a
// reference written another way: lines split at LF, words at blanks.
// Whatever the reads' sizes, and however the order file's reader keeps
// which records are named, the verdict is the same; an accepted list
// gives an order of the records that the lines name.
//
// An input is three bytes of choices and the list: the number of records
// (byte 0, and bits 0 and 1 of byte 1; bit 7 adds 2^40), whether the list
// is a swap file (bit 2 of byte 1), whether the read fails after the
// list's bytes (bit 3), and the size of the small reads (byte 2).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "reorder/inputs.h"

namespace {

constexpr std::string_view Name = "order.txt";
constexpr long ReadFault = -5;

// Reads text in pieces of at most piece bytes, then fails when fail is set.
ReadSome Reader(std::string_view text, size_t piece, bool fail) {
  return [text, piece, fail, at = size_t{0}](char* buf, size_t n) mutable {
    size_t k = std::min({n, piece, text.size() - at});
    if (k == 0) return fail ? ReadFault : 0;
    std::copy_n(text.data() + at, k, buf);
    at += k;
    return static_cast<long>(k);
  };
}

// The lines of text, each cut into its words: a line ends at LF, a CR
// before that LF is no part of it, and the last line may end at the end.
std::vector<std::vector<std::string>> Lines(std::string_view text) {
  std::vector<std::vector<std::string>> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
      if (c == ' ' || c == '\t') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) words.push_back(word);
    lines.push_back(words);
  }
  return lines;
}

// Whether word is a plain decimal number below 2^64, without leading zero,
// and its value.
bool Number(const std::string& word, uint64_t& value) {
  if (word.empty() || word.size() > 20 || (word[0] == '0' && word.size() > 1) ||
      word.find_first_not_of("0123456789") != std::string::npos ||
      (word.size() == 20 && word > "18446744073709551615")) {
    return false;
  }
  value = std::stoull(word);
  return true;
}

// Whether the words are count numbers below records, into values.
bool Numbers(const std::vector<std::string>& words, size_t count,
             uint64_t records, uint64_t* values) {
  if (words.size() != count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!Number(words[i], values[i]) || values[i] >= records) return false;
  }
  return true;
}

// The order as its rules have it: moves in slot order, none in place, the
// places they take the ones they leave.
void CheckOrder(const Order& order, uint64_t records) {
  if (order.records != records) abort();
  std::vector<uint64_t> slots, froms;
  for (const Move& m : order.moves) {
    if (m.slot >= records || m.from >= records || m.slot == m.from) abort();
    if (!slots.empty() && m.slot <= slots.back()) abort();
    slots.push_back(m.slot);
    froms.push_back(m.from);
  }
  std::sort(froms.begin(), froms.end());
  if (froms != slots) abort();
}

// The findings: one line each for the terminal, "NAME:LINE: what" in line
// order, then those of no line, "NAME: what".
void CheckFindings(const InputVerdict& v) {
  if (v.accepted != (v.findings.empty() && v.failure == 0)) abort();
  if (v.findings.size() > MaxShownFindings + 1) abort();
  uint64_t last = 0;
  for (const std::string& f : v.findings) {
    if (f.compare(0, Name.size() + 1, std::string(Name) + ":") != 0) abort();
    for (char c : f) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) abort();
    }
    size_t digits = f.find_first_not_of("0123456789", Name.size() + 1);
    uint64_t line = UINT64_MAX;  // of no line
    if (digits > Name.size() + 1 && f[digits] == ':') {
      line = std::stoull(f.substr(Name.size() + 1, digits - Name.size() - 1));
    }
    if (line < last) abort();
    last = line;
  }
}

bool Same(const InputVerdict& a, const InputVerdict& b) {
  return a.accepted == b.accepted && a.order == b.order &&
         a.findings == b.findings && a.failure == b.failure;
}

void CheckOrderFile(const InputVerdict& v, std::string_view text,
                    uint64_t records) {
  auto lines = Lines(text);
  // One number a line, each record once, one line a record: accepted.
  bool plain = lines.size() == records;
  std::vector<uint64_t> values(lines.size());
  for (size_t i = 0; plain && i < lines.size(); ++i) {
    plain = Numbers(lines[i], 1, records, &values[i]);
  }
  if (plain) {
    std::vector<uint64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    plain = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  }
  if (plain && !v.accepted) abort();
  if (!v.accepted) return;
  // Line i names the record that ends at place i; lines past the last
  // record hold no word.
  if (lines.size() < records) abort();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i >= records) {
      if (!lines[i].empty()) abort();
      continue;
    }
    uint64_t value = 0;
    if (!Numbers(lines[i], 1, records, &value) || value != v.order.At(i)) {
      abort();
    }
  }
}

void CheckSwapFile(const InputVerdict& v, std::string_view text,
                   uint64_t records) {
  auto lines = Lines(text);
  bool plain = true;
  std::map<uint64_t, uint64_t> at;  // place -> its record, where it moved
  auto record = [&](uint64_t place) {
    auto it = at.find(place);
    return it == at.end() ? place : it->second;
  };
  for (const auto& words : lines) {
    uint64_t pair[2];
    if (!Numbers(words, 2, records, pair)) {
      plain = false;
      if (v.accepted && !words.empty()) abort();
      continue;
    }
    uint64_t first = record(pair[0]), second = record(pair[1]);
    at[pair[0]] = second;
    at[pair[1]] = first;
  }
  if (plain && !v.accepted) abort();
  if (!v.accepted) return;
  Order want{records, {}};
  for (const auto& [place, from] : at) {
    if (place != from) want.moves.push_back({place, from});
  }
  if (v.order != want) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint64_t records = data[0] | uint64_t{data[1] & 3u} << 8;
  if ((data[1] & 0x80) != 0) records += uint64_t{1} << 40;
  bool swaps = (data[1] & 4) != 0;
  bool fail = (data[1] & 8) != 0;
  size_t piece = size_t{data[2]} + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  auto read = [&](size_t n, NameMarks marks) {
    return swaps ? ReadSwapInput(Reader(text, n, fail), Name, records)
                 : ReadOrderInput(Reader(text, n, fail), Name, records, marks);
  };
  InputVerdict v = read(SIZE_MAX, NameMarks::Cheapest);
  CheckFindings(v);
  if (!Same(v, read(piece, NameMarks::Cheapest))) abort();
  if (!swaps && !Same(v, read(SIZE_MAX, NameMarks::BySearch))) abort();
  if (fail) {
    if (v.accepted || v.failure != -ReadFault) abort();
    return 0;
  }
  if (v.failure != 0) abort();
  if (v.accepted) CheckOrder(v.order, records);
  if (swaps) {
    CheckSwapFile(v, text, records);
  } else {
    CheckOrderFile(v, text, records);
  }
  return 0;
}

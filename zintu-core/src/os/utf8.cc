#include "zintu/os/utf8.h"

#include <cstdint>
#include <cstring>

namespace zintu::os {

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII 32 bytes at a time, then 8: a tool's output is mostly ASCII.
    if (i + 32 <= bytes.size()) {
      std::uint64_t words[4];
      std::memcpy(words, bytes.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence s = utf8_sequence_at(bytes, i);
    if (!s.valid) return Utf8Fault{i, s};
    i += s.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes); }

std::size_t utf8_floor(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t n = limit;
  while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The valid bytes from here are copied as one run: a line of a tool's
    // output is valid from end to end but for the rare stray byte.
    std::size_t end = i;
    Utf8Sequence s{};
    while (end < bytes.size()) {
      if (static_cast<std::uint8_t>(bytes[end]) < 0x80) {
        ++end;
        continue;
      }
      s = utf8_sequence_at(bytes, end);
      if (!s.valid) break;
      end += s.length;
    }
    out.append(bytes.substr(i, end - i));
    if (end == bytes.size()) break;
    out += "\xEF\xBF\xBD";
    i = end + s.length;
  }
  return out;
}

}  // namespace zintu::os

/*
 * Collects bytes across feed() calls until a line feed arrives, then hands the line on and resets
 * for the next.
 */
#include "protocol/line_reader.h"

#include <algorithm>

#include "text/utf8.h"

namespace zintu::voice::protocol {

void LineSplitter::feed(std::string_view bytes, const LineFn& on_line) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    if (!part.empty()) open_ = true;
    if (!cut_) {
      // Cannot wrap, since held_ never exceeds max_held_. With a maximum of 4, "abcdef" leaves
      // "abcd" and sets cut_.
      const std::size_t room = max_held_ - held_.size();
      held_.append(part.substr(0, room));
      if (part.size() > room) cut_ = true;
    }
    if (end == std::string_view::npos) return;
    end_line(on_line);
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::finish(const LineFn& on_line) {
  if (open_) end_line(on_line);
}

void LineSplitter::end_line(const LineFn& on_line) {
  std::string line = std::move(held_);
  held_.clear();
  // In a cut line the last held byte is not the one before the line feed.
  if (!cut_ && !line.empty() && line.back() == '\r') line.pop_back();
  cut_ = false;
  open_ = false;
  on_line(text::repair_utf8(line));
}

}  // namespace zintu::voice::protocol

#pragma once
// Splits standard input into request lines. A line ends at a line feed; the
// line feed and a carriage return right before it are removed; a last line
// without a line feed is still a line. Ill-formed UTF-8 is repaired with
// U+FFFD. At most `max_held` bytes of a line are held: the rest of a longer
// line is read and dropped, and the line is handed on cut to `max_held` bytes,
// which is more than any line the server accepts, so that it is refused whole
// and the next line is read normally. Used by one thread at a time.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zintu::voice::protocol {

class LineSplitter {
 public:
  using LineFn = std::function<void(std::string line)>;

  explicit LineSplitter(std::size_t max_held) : max_held_(max_held) {}

  //! Takes the next bytes of input; calls `on_line` for each line they end.
  void feed(std::string_view bytes, const LineFn& on_line);
  //! End of input: calls `on_line` for a last line without a line feed.
  void finish(const LineFn& on_line);

 private:
  void end_line(const LineFn& on_line);

  const std::size_t max_held_;
  std::string held_;
  bool cut_ = false;  // the line went past max_held_
  bool open_ = false;  // bytes of an unfinished line were seen
};

}  // namespace zintu::voice::protocol

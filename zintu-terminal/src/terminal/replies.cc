/*
 * Answers the questions a program puts to its terminal: what it is, whether it works, where the
 * cursor stands and which default colours it has. The two callbacks match exact forms of a query
 * and ignore the rest; answers collect in pending_ until take_pending() hands them over and leaves
 * it empty.
 */
#include "zintu/terminal/replies.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace zintu::terminal {
namespace {

// Parameters empty, or one group holding exactly `value`.
bool empty_or_single(const vt100::Params& p, std::uint16_t value) {
  return p.empty() || (p.size() == 1 && p.group(0).size() == 1 && p.group(0)[0] == value);
}

bool single(const vt100::Params& p, std::uint16_t value) {
  return p.size() == 1 && p.group(0).size() == 1 && p.group(0)[0] == value;
}

}  // namespace

void TerminalReplies::push(std::string_view reply) {
  // A reply that does not fit is dropped whole, since half an escape sequence would garble what
  // the program reads. A shorter one may still fit later.
  if (pending_.size() + reply.size() <= kMaxPending) pending_.append(reply);
}

std::string TerminalReplies::take_pending() { return std::exchange(pending_, std::string()); }

void TerminalReplies::unhandled_sequence(const vt100::Screen& screen, const vt100::ControlSequence& seq) {
  const bool no_intermediates = !seq.first_intermediate && !seq.second_intermediate;
  if (seq.final_byte == 'c') {
    if (no_intermediates && empty_or_single(seq.params, 0)) {
      push("\x1b[?1;2c");
    } else if (seq.first_intermediate == '>' && !seq.second_intermediate && empty_or_single(seq.params, 0)) {
      push("\x1b[>0;0;0c");
    }
    return;
  }
  if (seq.final_byte != 'n' || !no_intermediates) return;
  if (single(seq.params, 5)) {
    push("\x1b[0n");
  } else if (single(seq.params, 6)) {
    // 1-based, within the displayed grid (the cursor may wait past the last column).
    const vt100::Position cursor = screen.cursor();
    // The lower bound of 0 keeps an empty grid from giving a negative position.
    const int last_row = std::max(0, screen.rows() - 1);
    const int last_col = std::max(0, screen.cols() - 1);
    // On 80 columns a cursor waiting at column 80 is reported as min(80, 79) + 1 = 80.
    push(fmt::format("\x1b[{};{}R", std::min<int>(cursor.row, last_row) + 1, std::min<int>(cursor.col, last_col) + 1));
  }
}

void TerminalReplies::unhandled_osc(const vt100::Screen&, std::span<const std::string_view> fields) {
  if (fields.size() == 2 && fields[1] == "?") {
    if (fields[0] == "10") push_color_reply(10, colors_.foreground);
    if (fields[0] == "11") push_color_reply(11, colors_.background);
  } else if (fields.size() == 3 && fields[0] == "10" && fields[1] == "?" && fields[2] == "?") {
    push_color_reply(10, colors_.foreground);
    push_color_reply(11, colors_.background);
  }
}

void TerminalReplies::push_color_reply(int query, const Rgb& c) {
  // Multiplying by 257 repeats the byte to fill 16 bits: 0x12 becomes 1212 and 0xFF becomes ffff.
  push(fmt::format("\x1b]{};rgb:{:04x}/{:04x}/{:04x}\x1b\\", query, c[0] * 257, c[1] * 257, c[2] * 257));
}

}  // namespace zintu::terminal

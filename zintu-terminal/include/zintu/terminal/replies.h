#pragma once
// The answers a terminal gives to the queries of the program running in it.
//
// TerminalReplies receives every control sequence and operating-system command
// the screen model does not act on, and answers device attributes, status and
// cursor position reports and the default-colour queries by appending the
// reply to a buffer of at most 2048 bytes; a reply that does not fit is dropped
// whole. Everything else is ignored. It runs on the session's reader thread
// under the session's state lock and holds no lock of its own.

#include <array>
#include <cstdint>
#include <string>

#include "zintu/vt100/parser.h"

namespace zintu::terminal {

using Rgb = std::array<std::uint8_t, 3>;

//! A session's default text and background colours.
struct TerminalColors {
  Rgb foreground{};
  Rgb background{};
  friend bool operator==(const TerminalColors&, const TerminalColors&) = default;
};

//! The colours of a session opened without colours of its own.
inline constexpr TerminalColors kDefaultColors{{220, 231, 232}, {17, 22, 25}};

class TerminalReplies final : public vt100::Callbacks {
 public:
  static constexpr std::size_t kMaxPending = 2048;

  explicit TerminalReplies(TerminalColors colors) : colors_(colors) {}

  void unhandled_sequence(const vt100::Screen& screen, const vt100::ControlSequence& seq) override;
  void unhandled_osc(const vt100::Screen& screen, std::span<const std::string_view> fields) override;

  //! Takes the replies owed so far, leaving the buffer empty.
  std::string take_pending();
  const std::string& pending() const { return pending_; }

  const TerminalColors& colors() const { return colors_; }
  void set_colors(const TerminalColors& colors) { colors_ = colors; }

 private:
  void push(std::string_view reply);
  void push_color_reply(int query, const Rgb& color);

  std::string pending_;
  TerminalColors colors_;
};

}  // namespace zintu::terminal

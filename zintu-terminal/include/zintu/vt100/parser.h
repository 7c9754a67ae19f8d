#pragma once
// The escape-sequence parser that drives a Screen from a program's output.
//
// A table-driven state machine (ground, escape, control sequence, operating
// system command and ignored strings) decodes UTF-8 and hands printing, cursor
// movement, erasing, scrolling, renditions and private modes to the Screen.
// Control sequences and operating-system commands the screen does not act on
// go to the Callbacks. Output may be split anywhere, inside a UTF-8 character
// or an escape sequence: the next call completes it.
//
// Not thread-safe; the owner serialises calls. Callbacks run inside process().

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zintu/vt100/screen.h"

namespace zintu::vt100 {

//! The parameters of a control sequence: groups separated by ";", each with
//! one value or, when the program used ":", several.
class Params {
 public:
  static constexpr std::size_t kMax = 32;

  std::size_t size() const { return groups_; }
  bool empty() const { return groups_ == 0; }
  std::span<const std::uint16_t> group(std::size_t i) const {
    return {values_ + starts_[i], static_cast<std::size_t>(starts_[i + 1] - starts_[i])};
  }

 private:
  friend class Parser;
  std::uint16_t values_[kMax] = {};
  std::uint8_t starts_[kMax + 1] = {};
  std::uint8_t count_ = 0;
  std::uint8_t groups_ = 0;
};

//! A control sequence: a private marker ("?", ">", "=", "<") counts as the
//! first intermediate byte.
struct ControlSequence {
  std::optional<char> first_intermediate;
  std::optional<char> second_intermediate;
  const Params& params;
  char final_byte;
};

//! Receives what the screen does not act on. Called on the parsing thread.
class Callbacks {
 public:
  virtual ~Callbacks() = default;
  virtual void unhandled_sequence(const Screen& screen, const ControlSequence& seq) = 0;
  //! An operating-system command's payload split at every ";".
  virtual void unhandled_osc(const Screen& screen, std::span<const std::string_view> fields) = 0;
};

class Parser {
 public:
  //! A parser over a new screen; `callbacks` must outlive the parser.
  Parser(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback, Callbacks& callbacks);

  //! Feeds a chunk of program output.
  void process_output(std::string_view bytes);

  Screen& screen() { return screen_; }
  const Screen& screen() const { return screen_; }

  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    OscString,
    IgnoreString,  // DCS, SOS, PM and APC strings: dropped up to their terminator
  };

 private:
  void handle(std::uint8_t byte);
  void enter(State next);
  void print_run(const char* text, std::size_t len);
  void emit(char32_t cp);
  void utf8_byte(std::uint8_t byte);
  void execute(std::uint8_t byte);
  void param_byte(std::uint8_t byte);
  void end_param(bool new_group);
  void collect(std::uint8_t byte);
  void esc_dispatch(std::uint8_t final_byte);
  void csi_dispatch(std::uint8_t final_byte);
  void osc_dispatch();
  void unhandled(char final_byte);
  void select_graphic_rendition();
  void set_private_modes(bool on);

  Screen screen_;
  Callbacks& callbacks_;

  State state_ = State::Ground;
  // control sequence being collected
  Params params_;
  std::uint32_t param_ = 0;
  bool param_started_ = false;
  char intermediates_[2] = {};
  std::uint8_t intermediate_count_ = 0;
  bool overflow_ = false;  // too many parameters or intermediates: ignore the sequence
  // operating-system command being collected
  std::string osc_;
  bool osc_overflow_ = false;
  // UTF-8 character being decoded
  char32_t utf8_cp_ = 0;
  std::uint8_t utf8_need_ = 0;
  std::uint8_t utf8_lower_ = 0x80;
  std::uint8_t utf8_upper_ = 0xBF;
  // character sets: G0 and G1 may be the DEC line-drawing set; SO selects G1
  bool g_graphics_[2] = {false, false};
  std::uint8_t gl_ = 0;
};

}  // namespace zintu::vt100

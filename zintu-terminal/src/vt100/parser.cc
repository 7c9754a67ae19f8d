/*
 * Turns terminal output bytes into operations on a screen model. Each byte is looked up in a state
 * table built at compile time, whose entry gives an action and the next state; the action runs
 * first, then the new state is entered. Parameters, intermediates, command text and half-read
 * UTF-8 characters stay in members, so a sequence may be split between calls to process_output.
 * When a final byte arrives, a dispatch method reads what was collected and drives the screen, or
 * hands control sequences it does not recognise to the callbacks.
 */
#include "zintu/vt100/parser.h"

#include <algorithm>
#include <array>

#include "vt100/utf8.h"

namespace zintu::vt100 {
namespace {

using State = Parser::State;

// What a byte does in a state; the table entry packs it with the next state.
enum class Action : std::uint8_t {
  None = 0,
  Print,        // a printable ASCII byte in the ground state
  Utf8,         // a byte of 0x80 and above in the ground state
  Execute,      // a C0 control
  Collect,      // an intermediate byte or a private marker
  Param,        // a digit, ":" or ";"
  EscDispatch,  // the final byte of an escape sequence
  CsiDispatch,  // the final byte of a control sequence
  OscPut,       // a byte of an operating-system command
};

// Must match the number of State values: it sizes the table and bounds the loops that cast an
// index back to a State.
constexpr std::size_t kStates = 9;
constexpr std::size_t kMaxOsc = 4096;
constexpr std::size_t kMaxOscFields = 16;

// Action goes in the high four bits and state in the low four, so neither may exceed 15. OscPut,
// the highest action at 8, packs as 0x80 plus the state.
constexpr std::uint8_t pack(Action a, State s) {
  return static_cast<std::uint8_t>((static_cast<unsigned>(a) << 4) | static_cast<unsigned>(s));
}

using Table = std::array<std::array<std::uint8_t, 256>, kStates>;

// Later ranges overwrite earlier ones, so the order of the calls matters. '[' in Escape is first
// covered by the 0x30 to 0x7E dispatch range and then redirected to CsiEntry; swapping those lines
// would lose control sequences.
constexpr Table build_table() {
  Table t{};
  auto range = [&t](State s, int lo, int hi, Action a, State next) {
    for (int b = lo; b <= hi; ++b) t[static_cast<std::size_t>(s)][static_cast<std::size_t>(b)] = pack(a, next);
  };
  // The default for every byte is to do nothing and stay. This is what swallows 0x7F in Ground and
  // the whole body of an IgnoreString.
  for (std::size_t s = 0; s < kStates; ++s) range(static_cast<State>(s), 0, 255, Action::None, static_cast<State>(s));

  // C0 controls act inside escape and control sequences too.
  for (State s : {State::Ground, State::Escape, State::EscapeIntermediate, State::CsiEntry, State::CsiParam,
                  State::CsiIntermediate, State::CsiIgnore}) {
    // These ranges leave out 0x18, 0x1A and 0x1B, which the last loop sets for every state.
    range(s, 0x00, 0x17, Action::Execute, s);
    range(s, 0x19, 0x19, Action::Execute, s);
    range(s, 0x1C, 0x1F, Action::Execute, s);
  }

  range(State::Ground, 0x20, 0x7E, Action::Print, State::Ground);
  range(State::Ground, 0x80, 0xFF, Action::Utf8, State::Ground);

  range(State::Escape, 0x20, 0x2F, Action::Collect, State::EscapeIntermediate);
  range(State::Escape, 0x30, 0x7E, Action::EscDispatch, State::Ground);
  range(State::Escape, '[', '[', Action::None, State::CsiEntry);
  range(State::Escape, ']', ']', Action::None, State::OscString);
  // The bodies of these strings are skipped until ESC, CAN or SUB; BEL does not end them.
  for (int b : {'P', 'X', '^', '_'}) range(State::Escape, b, b, Action::None, State::IgnoreString);

  range(State::EscapeIntermediate, 0x20, 0x2F, Action::Collect, State::EscapeIntermediate);
  range(State::EscapeIntermediate, 0x30, 0x7E, Action::EscDispatch, State::Ground);

  range(State::CsiEntry, 0x20, 0x2F, Action::Collect, State::CsiIntermediate);
  range(State::CsiEntry, 0x30, 0x3B, Action::Param, State::CsiParam);
  // A private marker such as '?' is accepted only as the first byte after the bracket. Once in
  // CsiParam the same bytes lead to CsiIgnore, which discards the sequence up to its final byte.
  range(State::CsiEntry, 0x3C, 0x3F, Action::Collect, State::CsiParam);
  range(State::CsiEntry, 0x40, 0x7E, Action::CsiDispatch, State::Ground);

  range(State::CsiParam, 0x30, 0x3B, Action::Param, State::CsiParam);
  range(State::CsiParam, 0x3C, 0x3F, Action::None, State::CsiIgnore);
  range(State::CsiParam, 0x20, 0x2F, Action::Collect, State::CsiIntermediate);
  range(State::CsiParam, 0x40, 0x7E, Action::CsiDispatch, State::Ground);

  range(State::CsiIntermediate, 0x20, 0x2F, Action::Collect, State::CsiIntermediate);
  range(State::CsiIntermediate, 0x30, 0x3F, Action::None, State::CsiIgnore);
  range(State::CsiIntermediate, 0x40, 0x7E, Action::CsiDispatch, State::Ground);

  range(State::CsiIgnore, 0x40, 0x7E, Action::None, State::Ground);

  // Bytes from 0x80 up are stored raw, so UTF-8 text in a command passes through undecoded.
  range(State::OscString, 0x20, 0xFF, Action::OscPut, State::OscString);
  range(State::OscString, 0x07, 0x07, Action::None, State::Ground);

  // From anywhere: CAN and SUB cancel, ESC starts an escape sequence.
  for (std::size_t s = 0; s < kStates; ++s) {
    range(static_cast<State>(s), 0x18, 0x18, Action::Execute, State::Ground);
    range(static_cast<State>(s), 0x1A, 0x1A, Action::Execute, State::Ground);
    range(static_cast<State>(s), 0x1B, 0x1B, Action::None, State::Escape);
  }
  return t;
}

constexpr Table kTable = build_table();

// The DEC special graphics set for the bytes 0x5F to 0x7E.
constexpr char32_t kLineDrawing[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

constexpr std::uint8_t without(std::uint8_t flags, std::uint8_t bits) {
  return static_cast<std::uint8_t>(flags & ~bits);
}

}  // namespace

Parser::Parser(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback, Callbacks& callbacks)
    : screen_(rows, cols, scrollback), callbacks_(callbacks) {}

void Parser::process_output(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    // With a UTF-8 character pending, even an ASCII byte must go through handle, which first shows
    // the replacement for the broken character.
    if (state_ == State::Ground && utf8_need_ == 0) {
      // Runs of printable ASCII skip the state table.
      const char* q = p;
      while (q < end && static_cast<unsigned char>(*q) >= 0x20 && static_cast<unsigned char>(*q) < 0x7F) ++q;
      if (q != p) {
        print_run(p, static_cast<std::size_t>(q - p));
        p = q;
        continue;
      }
    }
    handle(static_cast<std::uint8_t>(*p++));
  }
}

void Parser::handle(std::uint8_t byte) {
  if (utf8_need_ != 0) {
    // The bounds are narrowed by utf8_byte for the second byte of some characters; after one
    // continuation byte they return to the full 0x80 to 0xBF.
    if (byte >= utf8_lower_ && byte <= utf8_upper_) {
      // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
      utf8_cp_ = (utf8_cp_ << 6) | (byte & 0x3F);
      utf8_lower_ = 0x80;
      utf8_upper_ = 0xBF;
      if (--utf8_need_ == 0) emit(utf8_cp_);
      return;
    }
    // A broken character: show a replacement and read the byte afresh.
    utf8_need_ = 0;
    // The whole unfinished prefix yields one replacement: E2 82 41 shows U+FFFD and then the
    // letter A.
    emit(0xFFFD);
  }
  const std::uint8_t entry = kTable[static_cast<std::size_t>(state_)][byte];
  const auto action = static_cast<Action>(entry >> 4);
  const auto next = static_cast<State>(entry & 0x0F);
  if (next != state_ || byte == 0x1B) {
    // A command has no final byte of its own, so leaving OscString is what delivers its text.
    if (state_ == State::OscString) osc_dispatch();
  }
  switch (action) {
    case Action::None:
      break;
    case Action::Print: {
      const char c = static_cast<char>(byte);
      print_run(&c, 1);
      break;
    }
    case Action::Utf8:
      utf8_byte(byte);
      break;
    case Action::Execute:
      execute(byte);
      break;
    case Action::Collect:
      collect(byte);
      break;
    case Action::Param:
      param_byte(byte);
      break;
    case Action::EscDispatch:
      esc_dispatch(byte);
      break;
    case Action::CsiDispatch:
      csi_dispatch(byte);
      break;
    case Action::OscPut:
      // Bytes past the limit are dropped, and the flag makes osc_dispatch discard the whole
      // command rather than deliver a truncated one.
      if (osc_.size() < kMaxOsc) {
        osc_.push_back(static_cast<char>(byte));
      } else {
        osc_overflow_ = true;
      }
      break;
  }
  // Entering comes after the action because dispatch still needs the collected data. It is skipped
  // when the state stays the same, so successive digits in CsiParam accumulate.
  if (next != state_ || byte == 0x1B) enter(next);
}

// Only the states that begin a sequence clear its data. Moving from CsiEntry to CsiParam or
// CsiIntermediate must keep the marker or digit just collected.
void Parser::enter(State next) {
  state_ = next;
  switch (next) {
    case State::Escape:
    case State::CsiEntry:
      params_.count_ = 0;
      params_.groups_ = 0;
      params_.starts_[0] = 0;
      param_ = 0;
      param_started_ = false;
      intermediate_count_ = 0;
      overflow_ = false;
      break;
    case State::OscString:
      osc_.clear();
      osc_overflow_ = false;
      break;
    default:
      break;
  }
}

void Parser::print_run(const char* text, std::size_t len) {
  // gl_ picks one of two character set slots, and the flag says whether that slot holds line
  // drawing. Plain ASCII goes to the screen as one run.
  if (!g_graphics_[gl_]) {
    screen_.print_ascii(text, len);
    return;
  }
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // For example 'q' is 0x71, giving index 18 and U+2500, a horizontal line.
    emit(c >= 0x5F && c <= 0x7E ? kLineDrawing[c - 0x5F] : c);
  }
}

void Parser::emit(char32_t cp) {
  const int width = char_width(cp);
  // A negative width drops the character without a trace; a width of 0 still reaches the screen.
  if (width < 0) return;
  screen_.print(cp, width);
}

// Reads a lead byte: it sets how many continuation bytes must follow and keeps the payload bits.
// C3 needs one more byte and leaves 3, so a following A9 completes U+00E9.
void Parser::utf8_byte(std::uint8_t byte) {
  utf8_lower_ = 0x80;
  utf8_upper_ = 0xBF;
  if (byte >= 0xC2 && byte <= 0xDF) {
    utf8_need_ = 1;
    utf8_cp_ = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    utf8_need_ = 2;
    utf8_cp_ = byte & 0x0F;
    if (byte == 0xE0) utf8_lower_ = 0xA0;  // no overlong forms
    if (byte == 0xED) utf8_upper_ = 0x9F;  // no surrogates
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    utf8_need_ = 3;
    utf8_cp_ = byte & 0x07;
    if (byte == 0xF0) utf8_lower_ = 0x90;
    if (byte == 0xF4) utf8_upper_ = 0x8F;  // nothing above U+10FFFF
  } else {
    // Reached by 0x80 to 0xC1 and 0xF5 to 0xFF, which cannot start a valid character. Nothing is
    // left pending, so the next byte is read normally.
    emit(0xFFFD);
  }
}

void Parser::execute(std::uint8_t byte) {
  switch (byte) {
    case 0x08:
      screen_.backspace();
      break;
    case 0x09:
      screen_.tab(1);
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      screen_.line_feed();
      break;
    case 0x0D:
      screen_.carriage_return();
      break;
    case 0x0E:
      gl_ = 1;
      break;
    case 0x0F:
      gl_ = 0;
      break;
    default:
      break;  // BEL and the rest change nothing
  }
}

void Parser::param_byte(std::uint8_t byte) {
  if (byte == ';') {
    end_param(true);
  } else if (byte == ':') {
    end_param(false);
  } else {
    // Clamping at every digit keeps the value within the 16 bits that end_param stores, and keeps
    // a long run of digits from overflowing the multiplication.
    param_ = std::min<std::uint32_t>(param_ * 10 + (byte - '0'), 0xFFFF);
    param_started_ = true;
  }
}

// Stores the pending value; a semicolon or the end of the sequence also closes its group, while a
// colon leaves the group open. "38:2:1;4" stores the values 38, 2, 1, 4 with group starts 0, 3 and
// 4, so group 0 has three values and group 1 has one.
void Parser::end_param(bool new_group) {
  // A separator implies another parameter after it, even an empty one: "5;" ends up as 5 and 0.
  // Without this the trailing parameter would be lost.
  param_started_ = true;
  if (params_.count_ == Params::kMax) {
    // One value too many invalidates the whole sequence: csi_dispatch returns before acting on any
    // of it.
    overflow_ = true;
  } else {
    params_.values_[params_.count_++] = static_cast<std::uint16_t>(param_);
    if (new_group) params_.starts_[++params_.groups_] = params_.count_;
  }
  param_ = 0;
}

void Parser::collect(std::uint8_t byte) {
  // Private markers and intermediates share these two slots. A third byte marks the sequence as
  // overflowed, and both dispatch methods then ignore it.
  if (intermediate_count_ == 2) {
    overflow_ = true;
    return;
  }
  intermediates_[intermediate_count_++] = static_cast<char>(byte);
}

void Parser::esc_dispatch(std::uint8_t final_byte) {
  if (overflow_) return;
  if (intermediate_count_ == 0) {
    switch (final_byte) {
      case '7':
        screen_.save_cursor();
        break;
      case '8':
        screen_.restore_cursor();
        break;
      case 'D':
        screen_.line_feed();
        break;
      case 'E':
        screen_.carriage_return();
        screen_.line_feed();
        break;
      case 'M':
        screen_.reverse_index();
        break;
      case 'c':
        screen_.reset();
        // The character set choice lives in the parser, so resetting the screen alone would leave
        // line drawing switched on.
        g_graphics_[0] = g_graphics_[1] = false;
        gl_ = 0;
        break;
      default:
        break;
    }
    return;
  }
  if (intermediate_count_ == 1 && (intermediates_[0] == '(' || intermediates_[0] == ')')) {
    // '(' designates slot 0 and ')' slot 1. Final byte '0' selects line drawing and any other
    // final byte returns the slot to plain ASCII, so ESC ( B turns it off.
    g_graphics_[intermediates_[0] == '(' ? 0 : 1] = final_byte == '0';
  }
}

void Parser::unhandled(char final_byte) {
  ControlSequence seq{std::nullopt, std::nullopt, params_, final_byte};
  if (intermediate_count_ >= 1) seq.first_intermediate = intermediates_[0];
  if (intermediate_count_ >= 2) seq.second_intermediate = intermediates_[1];
  callbacks_.unhandled_sequence(screen_, seq);
}

void Parser::csi_dispatch(std::uint8_t byte) {
  // The last parameter has no separator after it and is stored here. A sequence with no parameter
  // bytes keeps an empty list, which 'm', 's' and 'u' treat specially.
  if (param_started_) end_param(true);
  if (overflow_) return;
  const char final_byte = static_cast<char>(byte);
  // The first value of parameter i, or `def` when it is absent or 0.
  auto count = [this](std::size_t i, int def) {
    if (i >= params_.size()) return def;
    const int v = params_.group(i)[0];
    return v == 0 ? def : v;
  };
  // Unlike count, this keeps 0 as a value, for sequences where 0 is a choice of its own rather
  // than a request for the default.
  auto raw = [this](std::size_t i) { return i < params_.size() ? int{params_.group(i)[0]} : 0; };

  if (intermediate_count_ == 1 && intermediates_[0] == '?') {
    switch (final_byte) {
      case 'J':
      case 'K':
        break;  // erasing reads the same with the marker
      case 'h':
        set_private_modes(true);
        return;
      case 'l':
        set_private_modes(false);
        return;
      default:
        unhandled(final_byte);
        return;
    }
  } else if (intermediate_count_ != 0) {
    unhandled(final_byte);
    return;
  }

  switch (final_byte) {
    case '@':
      screen_.insert_cells(count(0, 1));
      break;
    case 'A':
      screen_.move_by(-count(0, 1), 0);
      break;
    case 'B':
    case 'e':
      screen_.move_by(count(0, 1), 0);
      break;
    case 'C':
    case 'a':
      screen_.move_by(0, count(0, 1));
      break;
    case 'D':
      screen_.move_by(0, -count(0, 1));
      break;
    case 'E':
      screen_.move_by(count(0, 1), 0);
      screen_.carriage_return();
      break;
    case 'F':
      screen_.move_by(-count(0, 1), 0);
      screen_.carriage_return();
      break;
    case 'G':
    case '`':
      screen_.move_to_col(count(0, 1) - 1);
      break;
    case 'H':
    case 'f':
      // Positions arrive counted from 1 and the screen counts from 0: "5;10" moves to row 4,
      // column 9, and no parameters means the top left corner.
      screen_.move_to(count(0, 1) - 1, count(1, 1) - 1);
      break;
    case 'I':
      screen_.tab(count(0, 1));
      break;
    case 'Z':
      screen_.back_tab(count(0, 1));
      break;
    case 'J':
      switch (raw(0)) {
        case 0:
          screen_.erase_below();
          break;
        case 1:
          screen_.erase_above();
          break;
        case 2:
          screen_.erase_screen();
          break;
        default:
          unhandled(final_byte);
      }
      break;
    case 'K':
      switch (raw(0)) {
        case 0:
          screen_.erase_line_right();
          break;
        case 1:
          screen_.erase_line_left();
          break;
        case 2:
          screen_.erase_line();
          break;
        default:
          unhandled(final_byte);
      }
      break;
    case 'L':
      screen_.insert_lines(count(0, 1));
      break;
    case 'M':
      screen_.delete_lines(count(0, 1));
      break;
    case 'P':
      screen_.delete_cells(count(0, 1));
      break;
    case 'X':
      screen_.erase_cells(count(0, 1));
      break;
    case 'S':
      screen_.scroll_up(count(0, 1));
      break;
    case 'T':
      // With two or more parameters this final byte is not treated as a scroll request, so it is
      // reported instead.
      if (params_.size() <= 1) {
        screen_.scroll_down(count(0, 1));
      } else {
        unhandled(final_byte);
      }
      break;
    case 'b':
      screen_.repeat_last(count(0, 1));
      break;
    case 'd':
      screen_.move_to_row(count(0, 1) - 1);
      break;
    case 'm':
      select_graphic_rendition();
      break;
    case 'r':
      // Margins are passed as received, still counted from 1, with 0 for an absent one;
      // set_scroll_region has to interpret both.
      screen_.set_scroll_region(raw(0), raw(1));
      break;
    case 's':
      if (params_.empty()) {
        screen_.save_cursor();
      } else {
        unhandled(final_byte);
      }
      break;
    case 'u':
      if (params_.empty()) {
        screen_.restore_cursor();
      } else {
        unhandled(final_byte);
      }
      break;
    default:
      unhandled(final_byte);
  }
}

// Applies the parameters from left to right directly to the screen's current attributes. An early
// return therefore keeps what earlier parameters changed: "1;38;5;300" sets bold and then stops at
// the invalid index.
void Parser::select_graphic_rendition() {
  Attrs& a = screen_.attrs();
  if (params_.empty()) {
    a = Attrs{};
    return;
  }
  const std::size_t n = params_.size();
  // Gives a colour component only if the parameter exists, has no colon parts and fits in a byte.
  // Checking the range here keeps the cast from wrapping, as 300 would become 44.
  auto plain_byte = [this](std::size_t i) -> std::optional<std::uint8_t> {
    if (i >= params_.size()) return std::nullopt;
    auto g = params_.group(i);
    if (g.size() != 1 || g[0] > 255) return std::nullopt;
    return static_cast<std::uint8_t>(g[0]);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto g = params_.group(i);
    if (g.size() > 1) {
      // Colon form: 38:5:n and 38:2:r:g:b (48 the same for the background).
      if ((g[0] == 38 || g[0] == 48) && ((g[1] == 5 && g.size() == 3) || (g[1] == 2 && g.size() == 5))) {
        // A component above 255 abandons the rest of the sequence, whereas an unrecognised colon
        // form is reported and the loop goes on, because its group boundary is known.
        if (std::any_of(g.begin() + 2, g.end(), [](std::uint16_t v) { return v > 255; })) return;
        Color& target = g[0] == 38 ? a.fg : a.bg;
        target = g[1] == 5 ? Color::indexed(static_cast<std::uint8_t>(g[2]))
                           : Color::rgb(static_cast<std::uint8_t>(g[2]), static_cast<std::uint8_t>(g[3]),
                                        static_cast<std::uint8_t>(g[4]));
      } else {
        unhandled('m');
      }
      continue;
    }
    const std::uint16_t v = g[0];
    switch (v) {
      case 0:
        a = Attrs{};
        break;
      case 1:
        // Bold and dim replace each other: the shared mask is cleared first, so "1;2" leaves only
        // dim.
        a.flags = without(a.flags, attr::kIntensityMask) | attr::kBold;
        break;
      case 2:
        a.flags = without(a.flags, attr::kIntensityMask) | attr::kDim;
        break;
      case 3:
        a.flags |= attr::kItalic;
        break;
      case 4:
        a.flags |= attr::kUnderline;
        break;
      case 7:
        a.flags |= attr::kInverse;
        break;
      case 22:
        a.flags = without(a.flags, attr::kIntensityMask);
        break;
      case 23:
        a.flags = without(a.flags, attr::kItalic);
        break;
      case 24:
        a.flags = without(a.flags, attr::kUnderline);
        break;
      case 27:
        a.flags = without(a.flags, attr::kInverse);
        break;
      case 39:
        a.fg = Color{};
        break;
      case 49:
        a.bg = Color{};
        break;
      case 38:
      case 48: {
        Color& target = v == 38 ? a.fg : a.bg;
        const bool has_kind = i + 1 < n && params_.group(i + 1).size() == 1;
        const std::uint16_t kind = has_kind ? params_.group(i + 1)[0] : 0;
        // Without a known kind there is no telling how many of the following parameters belong to
        // the colour, so the rest is skipped rather than misread as attributes.
        if (!has_kind || (kind != 5 && kind != 2)) {
          unhandled('m');
          return;
        }
        if (kind == 5) {
          auto idx = plain_byte(i + 2);
          if (!idx) return;
          target = Color::indexed(*idx);
          // Steps over the kind and the index; the loop adds one more. In "38;5;196;1" i goes from
          // 0 to 2 and then 3, where 1 is read as bold.
          i += 2;
        } else {
          auto r = plain_byte(i + 2), gr = plain_byte(i + 3), b = plain_byte(i + 4);
          if (!r || !gr || !b) return;
          target = Color::rgb(*r, *gr, *b);
          i += 4;
        }
        break;
      }
      default:
        if (v >= 30 && v <= 37) {
          a.fg = Color::indexed(static_cast<std::uint8_t>(v - 30));
        } else if (v >= 40 && v <= 47) {
          a.bg = Color::indexed(static_cast<std::uint8_t>(v - 40));
        } else if (v >= 90 && v <= 97) {
          // The bright colours follow the eight basic ones in the palette: 91 becomes index 9,
          // while 31 is index 1.
          a.fg = Color::indexed(static_cast<std::uint8_t>(v - 90 + 8));
        } else if (v >= 100 && v <= 107) {
          a.bg = Color::indexed(static_cast<std::uint8_t>(v - 100 + 8));
        } else {
          unhandled('m');
        }
    }
  }
}

// Handles each parameter on its own, so one sequence can switch several modes. An unrecognised one
// is reported with the full parameter list, and the others still take effect.
void Parser::set_private_modes(bool on) {
  const char final_byte = on ? 'h' : 'l';
  auto mouse = [this, on](MouseMode m) {
    if (on) {
      screen_.set_mouse_mode(m);
    } else if (screen_.mouse_mode() == m) {
      screen_.set_mouse_mode(MouseMode::Off);
    }
  };
  auto encoding = [this, on](MouseEncoding e) {
    if (on) {
      screen_.set_mouse_encoding(e);
    } else if (screen_.mouse_encoding() == e) {
      screen_.set_mouse_encoding(MouseEncoding::Legacy);
    }
  };
  for (std::size_t i = 0; i < params_.size(); ++i) {
    const auto g = params_.group(i);
    if (g.size() != 1) {
      unhandled(final_byte);
      continue;
    }
    switch (g[0]) {
      case 1:
        screen_.set_mode(mode::kApplicationCursor, on);
        break;
      case 6:
        screen_.set_origin_mode(on);
        break;
      case 9:
        mouse(MouseMode::Press);
        break;
      case 25:
        // The stored flag means hidden while the sequence means visible, hence the negation.
        screen_.set_mode(mode::kHideCursor, !on);
        break;
      case 47:
        if (on) {
          screen_.enter_alternate_screen();
        } else {
          screen_.exit_alternate_screen();
        }
        break;
      case 1000:
        mouse(MouseMode::PressRelease);
        break;
      case 1002:
        mouse(MouseMode::ButtonMotion);
        break;
      case 1003:
        mouse(MouseMode::AnyMotion);
        break;
      case 1005:
        encoding(MouseEncoding::Utf8);
        break;
      case 1006:
        encoding(MouseEncoding::Sgr);
        break;
      case 1049:
        if (on) {
          // The cursor is saved before the switch, and not again if the alternate screen is
          // already active, so a repeated request does not replace the position saved on the main
          // screen.
          if (!screen_.alternate_active()) screen_.save_cursor();
          screen_.enter_alternate_screen();
          screen_.clear_screen();
        } else {
          // The main screen must be back before the cursor is restored, so that the restored
          // position applies to it.
          screen_.exit_alternate_screen();
          screen_.restore_cursor();
        }
        break;
      case 2004:
        screen_.set_mode(mode::kBracketedPaste, on);
        break;
      default:
        unhandled(final_byte);
    }
  }
}

// Splits the text at every semicolon, so "2;a;b" arrives as three fields and a receiver wanting
// "a;b" must join them again. Empty text gives one empty field. The fields are views into osc_,
// which the next command clears, so a callback must copy what it keeps.
void Parser::osc_dispatch() {
  if (osc_overflow_) return;
  std::string_view fields[kMaxOscFields];
  std::size_t n = 0;
  std::string_view rest = osc_;
  while (true) {
    // Checked before each store, so 16 fields are accepted and a 17th drops the whole command.
    if (n == kMaxOscFields) return;
    const std::size_t semi = rest.find(';');
    fields[n++] = rest.substr(0, semi);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  callbacks_.unhandled_osc(screen_, std::span<const std::string_view>(fields, n));
}

}  // namespace zintu::vt100

#pragma once
// The strict JSON text reader.
//
// A TextReader is a cursor over one whole document held by the caller. It
// accepts RFC 8259 JSON and nothing else (white space is exactly space, tab,
// line feed and carriage return), bounds nesting to 127 levels (the 128th array
// or object fails with "recursion limit exceeded"), and reports each failure as
// a fixed message with the position where it was found, read by the caller as
// "{message} at line {l} column {c}".
//
// Readers return `true` on success. On failure they record the error in the
// TextReader and return `false`; the caller stops and returns `false` too, so
// that the first failure is the one reported. A failure raised by a decoder
// after it took a token is placed at the cursor; a few (see fail_unplaced) are
// placed by the enclosing record, list or map where its own reading ended.
//
// One TextReader serves one document on one thread.
//
// A lone UTF-16 surrogate escape is refused unless the reader is told to
// read it as U+FFFD (LoneSurrogates::Replace): only for text that programs
// outside the host write from JavaScript-like strings, where a string cut
// inside an emoji leaves half of its pair. In the member names of a JSON
// value read so, the half is kept as its escape written out (the six
// characters \ud83d), so that names differing only in their halves stay
// apart.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu {
struct Uuid;
}

namespace zintu::json {

namespace internal {
class ValueSlots;
class Arena;
struct Rep;
}

//! A failure of a reader. `offset` is the byte index the line and column are
//! counted from; an unplaced error has no position yet.
struct ReadError {
  std::string message;
  std::size_t offset = 0;
  bool placed = false;
  //! The code unit of the surrogate escape refused for want of its partner;
  //! 0 for every other failure.
  std::uint32_t lone_surrogate = 0;
};

//! A number as the reader scanned it.
struct Number {
  Value::Kind kind = Value::Kind::U64;  // U64, I64 or F64
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

//! How a surrogate escape without its partner (a leading one not followed at
//! once by a trailing one, or a trailing one alone) is read: refused with
//! the reader's message, or read as U+FFFD, the text around it kept.
enum class LoneSurrogates : std::uint8_t { Refuse, Replace };

//! A surrogate escape without its partner, where the strict reader refuses
//! it: its code unit and the position of the failure, as the reader's
//! message gives it.
struct LoneSurrogate {
  std::uint32_t unit = 0;
  std::size_t line = 0;
  std::size_t column = 0;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text, LoneSurrogates lone = LoneSurrogates::Refuse);
  //! Starts over on another document, as a new reader would, keeping the
  //! buffers this one has grown and its way with lone surrogates: a reader
  //! of many short documents in a row (a stream of JSON lines) allocates
  //! once, not once per document.
  void restart(std::string_view text);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  // ----- cursor -----
  //! Skips white space; the next byte without taking it, or -1 at the end.
  int peek() {
    while (cur_ < end_) {
      unsigned char c = static_cast<unsigned char>(*cur_);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++cur_;
    }
    return -1;
  }
  //! Takes one byte (the one peek() returned).
  void bump() { ++cur_; }
  std::size_t position() const { return static_cast<std::size_t>(cur_ - begin_); }
  //! The whole document; with position() it gives the text of a value just read past.
  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  //! The byte at the cursor, white space not skipped; -1 at the end.
  int peek_exact() const { return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1; }
  //! Takes `bytes` when the text at the cursor is exactly they (white space
  //! not skipped), else takes nothing; records no failure either way.
  bool take_exact(std::string_view bytes) {
    if (static_cast<std::size_t>(end_ - cur_) < bytes.size() || std::memcmp(cur_, bytes.data(), bytes.size()) != 0) {
      return false;
    }
    cur_ += bytes.size();
    return true;
  }
  //! Moves the cursor back to `position`, where it stood before with no
  //! failure recorded since; the caller has given back every nesting level
  //! taken since. A reader that tried a quick form of a value and met another
  //! form reads the value again from its start.
  void rewind(std::size_t position) { cur_ = begin_ + position; }

  // ----- failures; each returns false -----
  //! A failure on the byte just looked at: its column counts that byte.
  bool fail_at_peek(std::string message);
  //! A failure placed at the cursor (after the bytes taken so far).
  bool fail_at_cursor(std::string message);
  //! A failure the enclosing record, list or map places where it stops.
  bool fail_unplaced(std::string message);
  const ReadError& error() const { return error_; }
  bool error_placed() const { return error_.placed; }
  //! Places an unplaced error at the cursor.
  void place_error();
  //! The line (from 1) and column of the byte offset `offset`, as failures give them.
  std::pair<std::size_t, std::size_t> line_and_column(std::size_t offset) const;
  //! The recorded failure as "{} at line {} column {}".
  AppError take_error();

  // ----- document -----
  //! After the document's value: only white space may follow, else "trailing characters".
  bool finish();

  // ----- tokens -----
  //! Reads a string whose opening quote is the next byte (already peeked, not taken).
  //! `out` views the document or the scratch buffer until the next string is read.
  bool read_string_token(std::string_view& out);
  //! Reads a number whose first byte ('-' or a digit) is the next byte.
  bool read_number_token(Number& out);
  //! Reads the literal whose first letter is the next byte; `rest` is what must follow.
  bool read_literal(std::string_view rest);

  // ----- structure (serde-style stepping) -----
  //! At a peeked '[' or '{': takes one nesting level and the bracket.
  bool enter();
  //! Gives the nesting level back.
  void leave() { ++depth_; }
  //! Inside an array: whether another element follows (`first` tracks the first element).
  bool next_element(bool& first, bool& more);
  //! Inside an object: whether another entry follows; its key's quote is then next.
  bool next_key(bool& first, bool& more);
  //! Reads a key (after next_key reported one), escapes resolved.
  bool read_key(std::string_view& key) { return read_string_token(key); }
  //! Requires the ':' after a key.
  bool colon();
  //! The end-of-array and end-of-object checks.
  bool end_array();
  bool end_object();
  //! The same cursor moves without recording a failure: run after a failure
  //! inside the array or object, before an unplaced error is placed.
  void end_array_quiet();
  void end_object_quiet();
  //! Reads past one well-formed value at any depth, without nesting levels.
  bool skip_value();
  //! Inside an array, between elements: how many more elements follow before
  //! its closing bracket (the commas at its own level), and in `span` the bytes
  //! up to that bracket. Neither moves the cursor nor records a failure: on
  //! malformed text the count stops where the text does, and reading the
  //! elements reports the failure where it stands. A size hint, not a check.
  std::size_t count_elements_ahead(std::size_t& span) const;

  // ----- refusals -----
  //! Reads what stands next and fails with "invalid type: {found}, expected {expecting}"
  //! (or the reader's own failure when the thing found is malformed).
  bool invalid_type(std::string_view expecting);

  // ----- scalars -----
  bool read_bool(bool& out);
  //! An integer in [0, max]; others are refused against `expecting` ("u64", "u16", …).
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting);
  //! An integer in [min, max].
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expecting);
  bool read_f64(double& out);
  bool read_string(std::string& out);
  bool read_uuid(Uuid& out);
  //! Any JSON value.
  bool read_value(Value& out);

 private:
  bool parse_escape();
  bool parse_unicode_escape();
  //! A failure at the cursor for the surrogate escape `unit` without its partner.
  bool fail_lone_surrogate(std::string message, std::uint32_t unit);
  //! What a lone surrogate escape `unit` is read as, leniently.
  void replace_lone(std::uint32_t unit);
  bool decode_hex_escape(std::uint32_t& out);
  bool skip_string();
  bool skip_number();
  bool read_node(internal::Rep& out, internal::Arena* a);
  bool read_string_node(internal::Rep& out, internal::Arena* a);
  const char* read_item_at(const char* p, const char* end, internal::Rep& out, internal::Arena* a);
  bool read_array_node(internal::Rep& out, internal::Arena* a);
  bool read_object_node(internal::Rep& out, internal::Arena* a);
  friend std::expected<Value, AppError> parse_value(std::string_view text, LoneSurrogates lone);

  const char* begin_;
  const char* cur_;
  const char* end_;
  std::uint8_t depth_ = 128;
  LoneSurrogates lone_;
  bool in_key_ = false;  // a member name of a JSON value is being read
  std::string scratch_;
  std::string skip_stack_;  // the open brackets of a value being skipped
  std::unique_ptr<internal::ValueSlots> slots_;  // made by the first read_value
  std::size_t arena_hint_ = 0;  // the first arena chunk of read_value; 0: from the text left
  ReadError error_;
};

//! Reads one whole document as a JSON value.
[[nodiscard]] std::expected<Value, AppError> parse_value(std::string_view text,
                                                         LoneSurrogates lone = LoneSurrogates::Refuse);

//! The lone surrogate escape that reading `text` as a JSON value strictly
//! fails on; none when it reads, or fails for anything else first.
[[nodiscard]] std::optional<LoneSurrogate> lone_surrogate_in(std::string_view text);

//! Runs `body` inside the bracket the reader is looking at, then the closing
//! check. After a failure the closing check still moves the cursor, so that an
//! unplaced failure is placed where the enclosing value's reading stopped.
template <class Body>
bool bracketed(TextReader& r, bool array, Body body) {
  if (!r.enter()) return false;
  const bool ok = body();
  r.leave();
  if (!ok) {
    if (!r.error_placed()) {
      if (array) {
        r.end_array_quiet();
      } else {
        r.end_object_quiet();
      }
      r.place_error();
    }
    return false;
  }
  return array ? r.end_array() : r.end_object();
}

}  // namespace zintu::json

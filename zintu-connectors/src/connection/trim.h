#pragma once
// One message's JSON text, trimmed as its bytes arrive, so that what a
// server sends is never kept whole: the white space between tokens is
// dropped, and every string is cut after the first character that takes its
// length (as decoded) past `string_limit` bytes, never inside a character,
// an escape or a surrogate pair. A string longer than the limit thus keeps
// a little more than the limit, so that the result bound cuts it later
// exactly as it would the whole string. The trimmed text is valid JSON when
// the input is; what is not JSON stays not JSON.
//
// Private to the library; one trimmer serves one stream on one thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zintu::connection::detail {

class MessageTrimmer {
 public:
  //! `text_limit` bounds the trimmed text of one message.
  MessageTrimmer(std::size_t string_limit, std::size_t text_limit)
      : string_limit_(string_limit), text_limit_(text_limit) {}

  //! Takes the next bytes of the message; false once its trimmed text has
  //! run past text_limit (nothing more is kept of it).
  bool feed(std::string_view bytes);
  //! Whether the trimmed text ran past text_limit.
  bool overflowed() const { return overflowed_; }
  //! The trimmed text; the trimmer is then ready for the next message.
  std::string take();

 private:
  void put(std::string_view bytes);
  //! One character or escape of `decoded` bytes, kept unless the string is
  //! already past its limit.
  void unit(std::string_view text, std::size_t decoded);
  //! A high surrogate not followed by its low half goes as it came.
  void flush_held();
  void end_escape();

  const std::size_t string_limit_;
  const std::size_t text_limit_;
  std::string out_;
  bool overflowed_ = false;
  bool in_string_ = false;
  //! Decoded bytes of the current string so far, kept or not.
  std::size_t decoded_ = 0;
  bool cutting_ = false;
  //! The escape being read, from its backslash.
  std::string escape_;
  //! A high surrogate's escape, waiting for its low half.
  std::string held_;
};

}  // namespace zintu::connection::detail

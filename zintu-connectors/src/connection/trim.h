#pragma once
// One message's JSON text, trimmed as its bytes arrive, so that what a
// server sends is never kept whole, whatever its shape:
//   - the white space between tokens is dropped;
//   - every string is cut after the first character that takes its length
//     (as decoded) past `string_limit` bytes, never inside a character, an
//     escape or a surrogate pair. A string longer than the limit thus keeps
//     a little more than the limit, so that the result bound cuts it later
//     exactly as it would the whole string;
//   - the items of a tool result's content (`result.content`) are kept while
//     their budgeted bytes (a text's text, an image's or audio's data, an
//     embedded resource's text or blob, as the result bound counts them)
//     stay within `content_limit`, and what those bytes weigh written as
//     JSON (as the host's writer writes them) within `weight_limit`: a
//     budgeted string is cut after the first character that takes the
//     weight past it, and the first item that takes either past its limit
//     is still kept, so that the result bound cuts or drops it and says the
//     result is truncated, and every item after it is dropped unread. Many
//     small items are thus bounded as one long text is, and a text of
//     control characters (6 bytes each written) as one of letters. The
//     items are kept while their number stays within `item_limit` too (the
//     first past it still kept, for the result bound to drop), so that
//     items of a character or none cost no more than their bound.
// The trimmed text is valid JSON when the input is; what is not JSON stays
// not JSON. A message whose trimmed text still runs past `text_limit` (a
// vast structure), or that nests deeper than the host's reader reads
// (kMostLevels), is refused: it is read to its end and kept no further, in
// memory that does not grow with it (past kMostLevels the levels are only
// counted), and its numeric top-level "id" is still found, wherever it
// stands, so that the request it answers can be failed alone. A message with
// a top-level "method" is the server's own request and answers none: it has
// no id here.
//
// Private to the library; one trimmer serves one stream on one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintu::connection::detail {

struct TrimLimits {
  std::size_t string_limit = 1048576;
  std::size_t content_limit = 1048576;
  std::size_t weight_limit = 2 * 1048576;
  std::size_t item_limit = 16384;
  //! Bounds the trimmed text of one message.
  std::size_t text_limit = 4 * 1048576;
};

//! How deep the host's JSON reader reads: the 128th nested array or object
//! is refused.
inline constexpr std::size_t kMostLevels = 127;

//! Why nothing more of a message is kept.
enum class Refusal : std::uint8_t {
  None,
  //! Its trimmed text ran past text_limit.
  TooLarge,
  //! It nests deeper than kMostLevels.
  TooDeep,
};

class MessageTrimmer {
 public:
  explicit MessageTrimmer(const TrimLimits& limits) : limits_(limits) {}

  //! Takes the next bytes of the message; false once it is refused (nothing
  //! more is kept of it, but it is still read).
  bool feed(std::string_view bytes);
  //! Whether, and why, the message is refused.
  Refusal refusal() const { return refusal_; }
  //! The numeric top-level "id" of an answer, once read; none for the
  //! server's own requests, whose ids are of its numbering, not ours.
  std::optional<std::int64_t> id() const;
  //! The trimmed text; the trimmer is then ready for the next message.
  std::string take();

 private:
  // One open object or array; `key` is the last key of an object (its first
  // bytes, as they came), the one whose value is being read.
  struct Frame {
    bool object = false;
    bool expect_key = false;
    std::string key;
  };
  // A string's bytes as decoded, and its weight as the host writes it.
  struct Counted {
    std::size_t bytes = 0;
    std::size_t weight = 0;
  };
  // The sizes the content budget counts of the item being read.
  struct Item {
    std::string type;
    std::optional<Counted> text;
    std::optional<Counted> data;
    std::optional<Counted> resource_text;
    std::optional<Counted> resource_blob;
  };

  void put(std::string_view bytes);
  //! Where the plain bytes of a string past its cut end in `bytes`, from
  //! `at`: its closing quote, an escape at the very end, or the end.
  static std::size_t cut_string_end(std::string_view bytes, std::size_t at);
  //! One character or escape of `decoded` bytes weighing `weight`, kept
  //! unless the string is already past its limit.
  void unit(std::string_view text, std::size_t decoded, std::size_t weight);
  //! A high surrogate not followed by its low half goes as it came.
  void flush_held();
  void end_escape();
  void structural(char c);
  void string_started();
  void string_ended();
  bool in_content_array() const;
  bool reading_item() const;
  Counted item_budget() const;
  //! Whether the string being read is one the content budget counts.
  bool budgeted_string() const;
  //! Whether what is read now belongs to items dropped from the content.
  bool dropping_now() const { return dropping_ && stack_.size() >= 3; }
  //! Nothing more is kept of the message, and what was kept is let go.
  void refuse(Refusal why);

  const TrimLimits limits_;
  std::string out_;
  Refusal refusal_ = Refusal::None;
  bool in_string_ = false;
  //! Decoded bytes of the current string so far, kept or not, and their
  //! weight written.
  std::size_t decoded_ = 0;
  std::size_t weight_ = 0;
  bool budgeted_ = false;
  bool cutting_ = false;
  //! The escape being read, from its backslash.
  std::string escape_;
  //! A high surrogate's escape, waiting for its low half.
  std::string held_;

  //! The open objects and arrays, at most kMostLevels of them; those
  //! nested deeper are only counted, in `deeper_`.
  std::vector<Frame> stack_;
  std::size_t deeper_ = 0;
  //! Whether the current string is a key; its first bytes (keys and the
  //! item's "type"), as they came.
  bool string_is_key_ = false;
  std::string captured_;
  //! The characters of the top-level "id" value, when it is a number.
  std::string id_;
  //! Whether a top-level "method" was read: a request, not an answer.
  bool request_ = false;
  Item item_;
  //! The budgeted bytes of the content items read so far, and their weight.
  std::size_t content_bytes_ = 0;
  std::size_t content_weight_ = 0;
  std::size_t content_items_ = 0;
  bool dropping_ = false;
};

}  // namespace zintu::connection::detail

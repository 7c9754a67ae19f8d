#pragma once
// Writing the compact JSON of a large value a piece at a time, so that its
// whole text is never held at once: the writer hands its buffer on whenever a
// record member ends and the buffer has reached the piece size, then goes on
// in the emptied buffer. The pieces joined are exactly what json::to_json
// gives.
//
//   std::size_t size = 0;
//   json::write_in_pieces(state, 64 * 1024, [&](std::string_view piece) {
//     size += piece.size();
//     return true;
//   });
//
// A writer that looks back at what it wrote into its buffer (to change a byte
// or drop it) holds the pieces back while it does: json::HoldPieces.
//
// Pieces are handed on only for the buffer of the innermost write_in_pieces
// on the calling thread; any thread may write in pieces on its own.
//
// Reading the other way, json::ReadProgress tells the owner of a large text
// how far the reading got, so that it can give back the memory of what lies
// behind.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "zintu/json/codec.h"

namespace zintu::json {

//! Receives one piece; false stops the handing on.
using TakePiece = std::function<bool(std::string_view piece)>;

//! Writes `in` with `ops` in pieces of about `piece` bytes (a piece may be
//! longer by one record member). After `take` returned false the rest is
//! written but not handed on, and the call returns false.
bool write_in_pieces(const TypeOps& ops, const void* in, std::size_t piece, const TakePiece& take);

template <class T>
bool write_in_pieces(const T& v, std::size_t piece, const TakePiece& take) {
  return write_in_pieces(kOps<T>, &v, piece, take);
}

//! While one lives on a thread, no piece is handed on there: the buffer
//! keeps what was written, for a writer that looks back at it.
class HoldPieces {
 public:
  HoldPieces();
  ~HoldPieces();
  HoldPieces(const HoldPieces&) = delete;
  HoldPieces& operator=(const HoldPieces&) = delete;

 private:
  void* pieces_;  // the writing it holds back, if any
};

//! While one lives on a thread, reading `text` there (json::from_text of it)
//! calls `passed` after list elements and map entries with the reader's
//! offset: the reading never looks at the bytes before it again, except to
//! place the message of a failure (its line and column count the text from
//! its start). Calls come at least `every` bytes apart.
class ReadProgress {
 public:
  ReadProgress(std::string_view text, std::size_t every, std::function<void(std::size_t offset)> passed);
  ~ReadProgress();
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;

  //! Called by the readers: calls `passed` when the reader of `text` moved far enough.
  void reached(const char* text, std::size_t offset);

 private:
  const char* text_;
  std::size_t every_;
  std::function<void(std::size_t)> passed_;
  std::size_t last_ = 0;
  ReadProgress* outer_;
};

}  // namespace zintu::json

#pragma once
// Where each record of a stored snapshot lies in its text, so that a commit
// encodes only the records it changed. The snapshot is written by this
// encoder, which gives exactly what json::write gives for the state, and
// notes as it goes where each member of the state lies and, for its lists
// and maps, where each element or entry starts.
//
// A commit compares its state with the one whose text is stored (records
// compared as values, which costs far less than encoding them) and gets the
// splices that turn the stored text into its own: the bytes of each changed
// record, encoded afresh, in place of the old ones, and the layout of the
// text that results.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/state.h"

namespace zintu::store {

//! The layout of one snapshot text.
struct SnapshotLayout {
  struct Member {
    bool written = false;  // left out (an empty member that is omitted)
    std::size_t begin = 0;  // the value's first byte
    std::size_t end = 0;    // one past its last byte
    //! Lists and maps: the first byte of each element or entry; an element
    //! ends a byte before the next one starts (the comma), the last one a
    //! byte before `end` (the bracket).
    std::vector<std::size_t> items;
  };
  std::size_t size = 0;
  std::vector<Member> members;  // one per member of the state, in key order
};

//! A stored state's text as this store wrote it: the state and the layout of
//! its text. Shared read-only between the kept states that refer to it.
struct WrittenSnapshot {
  std::shared_ptr<const domain::AppState> state;
  SnapshotLayout layout;
};

//! Writes the compact JSON of `state` and its layout. The text is handed to
//! `put` whenever `out` has grown past `piece` bytes and at the end (`put`
//! may be empty: then `out` holds the whole text); after `put` returned
//! false the rest is written but not handed on, and the call returns false.
bool write_with_layout(const domain::AppState& state, std::string& out, SnapshotLayout& layout, std::size_t piece,
                       const std::function<bool(std::string_view)>& put);

//! Bytes of the old text from `begin` to `end` replaced by `text`.
struct Splice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

//! What turns the text of `before` (laid out as `layout`) into the text of
//! `after`: splices in ascending order that do not overlap, and the layout
//! of the new text. None when a member is left out in one state and written
//! in the other: the caller writes the whole text.
struct SnapshotSplices {
  std::vector<Splice> splices;
  SnapshotLayout layout;
  //! Whether every splice keeps its length, so that the text can be
  //! changed in place.
  bool same_lengths = true;
};
std::optional<SnapshotSplices> snapshot_splices(const domain::AppState& before, const SnapshotLayout& layout,
                                                const domain::AppState& after);

}  // namespace zintu::store

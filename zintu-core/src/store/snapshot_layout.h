#pragma once
// Where each record of a stored snapshot lies in its text, so that a commit
// encodes only the records it changed. The snapshot is written by this
// encoder, which gives what json::write gives for the state with spaces
// after each member's value (its room, member_room()), and notes as it goes
// where each member of the state lies and, for its lists and maps, where each
// element or entry starts. A member that grows or shrinks within its room is
// written again from its first change to its end, the rest of the text left
// as it is; one that outgrows its room has the whole text written afresh.
//
// A commit finds the records it changed and gets the splices that turn the
// stored text into its own: the bytes of each changed record, encoded afresh,
// in place of the old ones, and the layout of the text that results. It finds
// them in one of two ways:
// - by comparing its state with the one whose text is stored (records
//   compared as values, which costs far less than encoding them), when that
//   state is kept beside the changed one;
// - by fingerprints, when keeping a second state would cost too much memory:
//   a printed layout holds the fingerprint of each record's value
//   (json/fingerprint.h), and the records of the new state whose
//   fingerprints differ are the changed ones. Walking a state for its
//   fingerprints costs about as much as comparing it; the records are
//   walked on several threads at once (PrintWork).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/state.h"
#include "zintu/json/fingerprint.h"
#include "zintu/store/state_members.h"

namespace zintu::store {

//! The layout of one snapshot text.
struct SnapshotLayout {
  struct Member {
    bool written = false;  // left out (an empty member that is omitted)
    std::size_t begin = 0;     // the value's first byte
    std::size_t end = 0;       // one past its last byte
    std::size_t room_end = 0;  // one past the spaces after it (its room)
    //! Lists and maps: the first byte of each element or entry; an element
    //! ends a byte before the next one starts (the comma), the last one a
    //! byte before `end` (the bracket).
    std::vector<std::size_t> items;
    //! In a printed layout, the fingerprint of each element or entry (of a
    //! map entry's key and value), and of the value itself for any other
    //! member written. An agent memory's fingerprint leaves out its observed
    //! revision, which `counters` holds.
    std::vector<json::Fingerprint> prints;
    //! In a printed layout, for the agents' memories: the observed revision
    //! of each entry. Every commit moves them all and, most of the time,
    //! nothing else of the memories: an entry whose revision alone moved
    //! gets its digits replaced rather than being encoded again whole.
    std::vector<std::uint64_t> counters;
  };
  std::size_t size = 0;          // of the whole text, the rooms with it
  std::vector<Member> members;  // one per member of the state, in key order
  bool printed = false;         // every member written carries its prints
};

//! A stored state's text as this store wrote it: the layout of its text and
//! either the state itself or, in a printed layout, the fingerprints of its
//! records. Shared read-only between the kept states that refer to it.
struct WrittenSnapshot {
  std::shared_ptr<const domain::AppState> state;  // none beside a printed layout
  SnapshotLayout layout;
};

//! The spaces written after a member's value of `bytes` bytes: an eighth of
//! it, and at least 2 KiB after a list or map (records are added to them)
//! or 64 bytes after any other value, so that most commits change a member
//! within its room. The text grows by about an eighth; a member whose room
//! has grown past twice what it would be given afresh has the text written
//! afresh, so that it stays within a quarter.
std::size_t member_room(std::size_t bytes, bool collection);

//! Writes the compact JSON of `state`, with each member's room, and its layout, printed when `prints`
//! is set. The text is handed to `put` whenever `out` has grown past `piece`
//! bytes and at the end (`put` may be empty: then `out` holds the whole
//! text); after `put` returned false the rest is written but not handed on,
//! and the call returns false.
bool write_with_layout(const domain::AppState& state, std::string& out, SnapshotLayout& layout, std::size_t piece,
                       const std::function<bool(std::string_view)>& put, bool prints = false);

//! The layout of a stored text read back, so that the first commit after
//! reading it afresh splices into it rather than write it whole: found by
//! following the text's structure, when the text is laid out as this
//! encoder lays it out (its members in key order, nothing in front of a
//! value, a list's element or a map's entry, white space after a member's
//! value only, each memory's observed revision where this encoder writes
//! it). None otherwise. To be checked against the state the text holds
//! (layout_matches()) before it is used.
std::optional<SnapshotLayout> read_layout(std::string_view text);
//! Whether `layout`, read by read_layout(), lays out a text of `state`:
//! the same members written, as many records in each list and map, each
//! memory's observed revision the one it has.
bool layout_matches(SnapshotLayout& layout, const domain::AppState& state);

//! Bytes of the old text from `begin` to `end` replaced by `text`.
struct Splice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

//! What turns the text of `before` (laid out as `layout`) into the text of
//! `after`: splices in ascending order that do not overlap, and the layout
//! of the new text. Each member changed is written within its room, so
//! that every splice keeps its length; when one outgrows its room (or keeps
//! too much of it), `fits` is false and `layout.size` is the size of the
//! text written afresh with fresh rooms. None when a member is left out in
//! one state and written in the other: the caller writes the whole text.
struct SnapshotSplices {
  std::vector<Splice> splices;
  SnapshotLayout layout;
  bool fits = true;
};
//! `reach`, when given, holds every member besides the revision in which
//! `after` can differ from `before`: the others are taken as they are laid
//! out, without looking at them.
std::optional<SnapshotSplices> snapshot_splices(const domain::AppState& before, const SnapshotLayout& layout,
                                                const domain::AppState& after, const StateMembers* reach = nullptr);
//! How the fingerprints of a state's records are found: the walk over them
//! is cut into stretches of about `stretch_bytes` bytes of the stored text,
//! taken in turn by the calling thread and by up to `helpers` of the store's
//! helper threads (helper_threads.h). Each record's fingerprint is the same
//! whoever finds it.
struct PrintWork {
  unsigned helpers = default_print_helpers();
  std::size_t stretch_bytes = 256 * 1024;
  //! Three, or one fewer than the processors there are.
  static unsigned default_print_helpers();
};
//! The same, from a printed layout alone: a record of `after` whose
//! fingerprint differs from the one the layout holds at its place is
//! changed. The new layout is printed too. None also when `layout` is not
//! printed.
std::optional<SnapshotSplices> snapshot_splices(const SnapshotLayout& layout, const domain::AppState& after,
                                                const PrintWork& work = {}, const StateMembers* reach = nullptr);

}  // namespace zintu::store

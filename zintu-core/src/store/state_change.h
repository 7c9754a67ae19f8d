#pragma once
// The pattern every writer of the store follows: begin a "BEGIN IMMEDIATE"
// transaction, take the current state, change it, write it with one journal
// row, commit. The state taken is the store's kept one while the database
// still holds it (read and checked afresh otherwise). The writer reads it
// shared and gets a state of its own only when it first changes it, so a
// refusal or a replay costs nothing: when no reader shares the kept state any
// more, the writer takes it over (the store keeps nothing until the commit),
// else it copies it. What a writer commits becomes the kept state, with the
// journal count advanced by the rows it wrote (one for each step of its
// change).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "zintu/store/store.h"

#include "store/snapshot_layout.h"
#include "store/snapshot_pieces.h"

namespace zintu::store {

class StateChange {
 public:
  //! Begins the transaction and takes the state at its start (nothing is
  //! written in it yet, so a state read afresh here is kept).
  [[nodiscard]] static std::expected<StateChange, AppError> begin(Store& store);

  StateChange(StateChange&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)),
        tx_(std::move(other.tx_)),
        start_(std::move(other.start_)),
        keepable_(other.keepable_),
        edited_(std::move(other.edited_)),
        written_bytes_(other.written_bytes_),
        rows_(other.rows_),
        layout_(std::move(other.layout_)),
        written_(other.written_),
        deferred_(other.deferred_),
        ended_(other.ended_),
        reach_(std::move(other.reach_)),
        checked_(std::move(other.checked_)),
        checked_from_(std::move(other.checked_from_)) {}
  StateChange(const StateChange&) = delete;
  StateChange& operator=(const StateChange&) = delete;
  //! A change given up inside a commit group whose last state is not
  //! written yet undoes its savepoint here, so that the kept state, which
  //! is that last state, is current again.
  ~StateChange();

  //! The state as the transaction began; only until edit() is first called
  //! (a writer that needs it afterwards copies it first). When it is the
  //! state whose text is stored, edit() copies it and keeps it, so that the
  //! snapshot is written by comparing with it.
  const domain::AppState& original() const { return *start_.state; }
  //! The writer's own state to change, taken over or copied at the first call.
  domain::AppState& edit();
  //! The check of the changed state (`check`, a check of the rules such as
  //! validate_state_noting), given the state it changed from with its notes
  //! unless the change took that state over rather than copy it, so that
  //! what the two still share can be taken as checked. What the last check
  //! notes is kept with the state once committed. Called when the change is
  //! made, and for a change of several steps after each step, before
  //! write_snapshot().
  [[nodiscard]] std::expected<void, AppError> validate(
      const std::function<std::expected<apply::CheckNotes, AppError>(const apply::CheckedState* before)>& check);
  //! For a writer that found nothing to change (its state as it took it, no
  //! row changed): the store keeps the state again.
  void keep_unchanged();

  //! write_state() of the changed state, in pieces: when the stored text is
  //! this store's own, only the records that differ from its state or its
  //! prints are encoded (write_snapshot_laid_out). Inside a commit group, below
  //! take_back_from(), only the journal row: the group writes the snapshot of
  //! its last state once.
  [[nodiscard]] std::expected<void, AppError> write(std::string_view kind, std::string_view body);
  //! For a change made of several steps, each advancing the revision: the
  //! journal row of the step just made, at the revision it reached. The
  //! snapshot, of the last state only, follows with write_snapshot().
  [[nodiscard]] std::expected<void, AppError> journal(std::string_view kind, std::string_view body);
  //! The snapshot of a change whose rows journal() wrote.
  [[nodiscard]] std::expected<void, AppError> write_snapshot();
  //! For a writer that knows which members of the state its change can
  //! have touched besides the revision: write_snapshot() looks for the
  //! changed records among these alone, when the stored text is that of the
  //! state the change began from.
  void limit_reach(StateMembers reach) { reach_ = std::move(reach); }
  //! Up to this size of snapshot a writer copies the state readers share,
  //! into the store's spare one, so that they never wait for its commit;
  //! from it on a writer takes the state back from readers rather than copy
  //! it, and writes its snapshot at once even in a group (a group's
  //! unwritten state is kept whole, so the next commit copies it): two
  //! copies of a very large state would set the host's peak memory. For the
  //! same reason such a snapshot's layout is kept printed, without its
  //! state: a change finds the records it touched by their fingerprints.
  static constexpr std::size_t kTakeBackFrom = 32 * 1024 * 1024;
  //! The size in use: kTakeBackFrom, unless set_take_back_from() set
  //! another for the whole process (so that a test reaches both ways with a
  //! state of a few megabytes).
  static std::size_t take_back_from();
  static void set_take_back_from(std::size_t bytes);
  //! Commits (commit_or_rollback); once committed, the written state is the
  //! store's kept state.
  [[nodiscard]] std::expected<void, AppError> commit();

 private:
  StateChange(Store& store, Transaction tx) : store_(&store), tx_(std::move(tx)) {}
  // Makes edited_ a copy of the starting state, in the store's spare state
  // when there is one.
  void copy_start();

  Store* store_;
  Transaction tx_;
  KeptState start_;       // the state taken and what showed it current
  bool keepable_ = true;  // false when the data version could not be read
  std::optional<domain::AppState> edited_;
  std::size_t written_bytes_ = 0;
  std::size_t rows_ = 0;  // journal rows written
  std::optional<SnapshotLayout> layout_;  // of the snapshot written, when written
  bool written_ = false;
  bool deferred_ = false;  // written without its snapshot (inside a group)
  bool ended_ = false;     // its transaction committed or failed to
  std::optional<StateMembers> reach_;           // limit_reach()
  apply::CheckNotes checked_;                   // of the changed state, by validate()
  // The state copied at edit(), when start_ no longer holds it: validate()
  // takes what it shares with the changed state as checked; let go of once
  // the snapshot is written.
  std::shared_ptr<const domain::AppState> checked_from_;
};

}  // namespace zintu::store

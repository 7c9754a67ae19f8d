#pragma once
// The event store: the application state of the host in one SQLite file
// ("zintu.sqlite3"), as one snapshot row, a journal of every change, the
// receipt of every committed command and the outcome of its effects.
//
// Every write is one "BEGIN IMMEDIATE" transaction that loads the state,
// changes it through the command rules, advances the revision by exactly one,
// checks the whole state and writes it back with one journal row; a failure,
// a replay and a dropped repeat leave the database as it was.
//
// The stored snapshot is the one truth. The store keeps the last state it read
// and checked, or wrote, beside what shows that the database still holds it:
// the connection's `PRAGMA data_version` (it moves when another connection
// commits), the rows this connection has changed, and the journal's highest
// revision. An operation reuses the kept state only while all three are
// unchanged, and otherwise reads and checks the snapshot afresh; readers share
// it read-only, a writer changes its own copy.
//
// Thread contract: a Store is one SQLite connection opened without SQLite's
// own mutex. It must be used by one thread at a time: the host holds its store
// lock around every call of this header (state reads included), but for
// PublishedState::current(), which any thread may call at any time.
//
//   auto store = store::open(data_dir + "/zintu.sqlite3", rules);
//   auto receipt = store::commit_command(*store, Principal::user(), envelope);

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/commands/envelope.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/store/rows.h"
#include "zintu/store/rules.h"
#include "zintu/store/sql.h"

namespace zintu::store {

struct WrittenSnapshot;
class RepeatFilter;

//! The state a store read and checked, or wrote, with what shows that the
//! database still holds it and the journal's extent below it.
struct KeptState {
  std::shared_ptr<const domain::AppState> state;  // never null
  std::int64_t data_version = 0;  // the connection's `PRAGMA data_version` then
  std::int64_t own_changes = 0;   // the rows the connection had changed then
  std::int64_t journal_count = 0;
  std::int64_t journal_max = 0;
  std::size_t snapshot_bytes = 0;  // the size of the snapshot text
  //! Where the records of the stored snapshot lie in its text, when this
  //! store wrote it or read it laid out as it writes it, with the state it
  //! is the text of: `state` itself, or the state a commit group started
  //! from while the group's last one is not written yet; for a snapshot too
  //! large to keep two states of, the records' fingerprints in the state's
  //! stead. None for a snapshot read afresh that is laid out otherwise, or
  //! that large.
  std::shared_ptr<const WrittenSnapshot> written;
  //! What the check of `state` noted for the check of a state changed from
  //! it (Rules::validate_state_noting).
  apply::CheckNotes checked;
};

class Store;
class Checkpointer;

//! The state a store last committed or read, published for readers that must
//! not wait for the store's user (the host's store lock, held through whole
//! commits). It has a connection of its own to the database, whose `PRAGMA
//! data_version` moves with every commit of another connection, the store's
//! own included: the published state is given out only while that version is
//! the one seen when it was published, so a reader never gets a state that was
//! not committed nor one that a commit has replaced. Thread-safe.
class PublishedState {
 public:
  explicit PublishedState(Connection probe) : probe_(std::move(probe)) {}

  //! The published state while the database still holds it, else none: the
  //! caller then asks the store itself (shared_state()), which publishes again.
  std::shared_ptr<const domain::AppState> current() const;

 private:
  friend class Store;
  // Publishes `kept` of the store's connection `conn`, committed; none
  // withdraws what was published.
  void publish(const std::optional<KeptState>& kept, Connection& conn);
  // Withdraws `state` when it is the one published.
  void withdraw(const std::shared_ptr<const domain::AppState>& state);
  // Whether `state` is the one published.
  bool holds(const std::shared_ptr<const domain::AppState>& state) const;

  mutable std::mutex mu_;
  mutable Connection probe_;                       // used under mu_
  std::shared_ptr<const domain::AppState> state_;  // guarded by mu_
  std::int64_t version_ = 0;                       // the probe's data version then; guarded by mu_
};

//! The open store: the connection, the command rules it runs and the state it
//! keeps. Used only under the host's store lock (see the file comment).
class Store {
 public:
  Store(Connection conn, std::shared_ptr<const Rules> rules);
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  Connection& connection() { return conn_; }
  const Rules& rules() const { return *rules_; }
  //! The kept state, for the store's own operations; none until the first read.
  std::optional<KeptState>& kept() { return kept_; }

  //! For the store's own operations: publishes the kept state once nothing
  //! uncommitted is in it (outside a transaction), when the store publishes.
  void publish() {
    if (published_ && !conn_.in_transaction()) published_->publish(kept_, conn_);
  }
  //! For the store's own operations: a writer about to change `state` in
  //! place takes it back from the readers first.
  void withdraw(const std::shared_ptr<const domain::AppState>& state) {
    if (published_) published_->withdraw(state);
  }
  //! Whether readers may take `state` from the publication at any moment.
  bool published(const std::shared_ptr<const domain::AppState>& state) const {
    return published_ && published_->holds(state);
  }
  //! For the store's own operations: whether the kept state is newer than
  //! the stored snapshot. Inside a commit group the commits write their
  //! journal rows, and the snapshot is written once, of the last of them,
  //! when the group commits (CommitGroup::commit()).
  bool& snapshot_pending() { return snapshot_pending_; }
  //! Checkpoints of the log run off the commits (store/checkpoints.h), from
  //! now on; none before (SQLite's own, inside the commits).
  void checkpoint_in_background(std::unique_ptr<Checkpointer> checkpoints);
  //! The background checkpoints finished so far (none without them).
  std::uint64_t background_checkpoints() const;
  //! For the store's own operations: what lets the repeat check of runtime
  //! reports skip the journal.
  RepeatFilter& repeats() { return *repeats_; }
  //! For the store's own operations: a state that the last commit let go
  //! of and nobody else holds (below StateChange's size for keeping two
  //! states), which the next change copies the kept state into: its lists,
  //! texts and maps keep their storage, rather than each being allocated,
  //! faulted in and freed again at every commit. Its content means nothing.
  std::optional<domain::AppState>& spare() { return spare_; }
  //! Called on the writing thread just before the store writes a snapshot,
  //! inside the transaction doing so, however it writes it (in place, the
  //! row untouched by any statement, or as a new row): for a caller that
  //! must act while a snapshot is being written. Empty: nothing is called.
  std::function<void()>& before_snapshot_write() { return before_snapshot_write_; }
  //! The requests of the provider updates that this store's opening marked
  //! interrupted (recover_after_restart), in the state's order.
  const std::vector<Uuid>& interrupted_updates() const { return interrupted_updates_; }
  std::vector<Uuid>& interrupted_updates() { return interrupted_updates_; }

 private:
  friend std::expected<std::shared_ptr<const PublishedState>, AppError> publish_states(Store&, const std::string&);
  // Declared before the connection, so that the connection that asks it for
  // checkpoints is closed first.
  std::unique_ptr<Checkpointer> checkpoints_;
  // Declared before the connection too: it watches the connection's writes
  // until the connection is closed.
  std::unique_ptr<RepeatFilter> repeats_;  // never null
  Connection conn_;
  std::shared_ptr<const Rules> rules_;  // never null
  std::optional<KeptState> kept_;
  std::shared_ptr<PublishedState> published_;  // none until publish_states()
  bool snapshot_pending_ = false;               // only while a commit group is open
  std::optional<domain::AppState> spare_;       // spare()
  std::function<void()> before_snapshot_write_;
  std::vector<Uuid> interrupted_updates_;
};

//! Several commits of the store as one transaction (a TransactionGroup on its
//! connection), so that they reach the disk together with one
//! synchronisation: each commit begun while the group is open (commit_command
//! and the other writers) is a savepoint in it, kept or undone on its own, and
//! none is durable before the group commits. The state a commit leaves is
//! kept as usual; a group that does not commit leaves nothing kept, unless it
//! is undone (rollback()) while it holds the state it began with.
class CommitGroup {
 public:
  [[nodiscard]] static std::expected<CommitGroup, AppError> begin(Store& store);

  CommitGroup(CommitGroup&& other) noexcept
      : store_(other.store_),
        group_(std::move(other.group_)),
        start_(std::move(other.start_)),
        open_(std::exchange(other.open_, false)),
        unwritten_(std::move(other.unwritten_)) {}
  CommitGroup& operator=(CommitGroup&&) = delete;
  ~CommitGroup() {
    if (open_) rollback();
  }

  //! Writes the snapshot its commits left for the group's end, the last
  //! step before commit(), which then only makes the group durable; the
  //! group may still be undone after it (rollback()). On failure the group
  //! is undone, nothing of it stored, and commit() gives the same error.
  [[nodiscard]] std::expected<void, AppError> write_snapshot();
  //! Commits the group (writing its snapshot first, unless written); on
  //! failure nothing of it is in the database.
  [[nodiscard]] std::expected<void, AppError> commit();
  //! Undoes the group. When it restores() its start, the state kept when it
  //! began is kept again: the next commit starts from it, without reading
  //! the snapshot afresh.
  void rollback();
  //! Whether rollback() keeps the state the group began with: the store kept
  //! a state whose stored text it had written, with its layout (snapshots
  //! below StateChange's size for keeping two states).
  bool restores() const { return start_.has_value(); }

 private:
  CommitGroup(Store& store, TransactionGroup group, std::optional<KeptState> start)
      : store_(&store), group_(std::move(group)), start_(std::move(start)) {}
  Store* store_;
  TransactionGroup group_;
  std::optional<KeptState> start_;  // the kept state as the group began, when restores()
  bool open_ = true;
  std::optional<AppError> unwritten_;  // why write_snapshot() failed
};

//! Opens the store at `path` (absolute; the host resolves it), creating and
//! setting it up when the file does not exist: integrity, version and owner
//! checks, set-up of a new database, journal verification, write-ahead
//! logging with full synchronisation, then the spaces migration and the
//! start-up recovery. A failure leaves no connection behind.
[[nodiscard]] std::expected<Store, AppError> open(const std::string& path, std::shared_ptr<const Rules> rules);

//! Makes `store` publish each state it commits or reads from now on, through
//! a connection of its own to the database at `path` (the store's).
[[nodiscard]] std::expected<std::shared_ptr<const PublishedState>, AppError> publish_states(Store& store, const std::string& path);

// ----- the state -----

//! The current state, checked against the rules and the journal: "missing
//! Zintu snapshot", "unsupported snapshot format {}", "corrupt Zintu snapshot
//! JSON", "corrupt Zintu snapshot state", "snapshot/journal revision mismatch".
//! Inside a transaction it reads what the transaction sees. Shared read-only:
//! the kept state while the database still holds it, else read afresh (and
//! kept, when read outside a transaction).
[[nodiscard]] std::expected<std::shared_ptr<const domain::AppState>, AppError> shared_state(Store& store);

//! shared_state(), as the caller's own copy.
[[nodiscard]] std::expected<domain::AppState, AppError> load_state(Store& store);

//! Advances the revision by one, or "revision exhausted" at 2^63 - 1 (unchanged).
[[nodiscard]] std::expected<void, AppError> next_revision(domain::AppState& state);

//! Writes the state as the snapshot and inserts its journal row (the state's
//! revision, `kind`, `body`) in the caller's open transaction.
[[nodiscard]] std::expected<void, AppError> write_state(Connection& conn, const domain::AppState& state, std::string_view kind,
                                          std::string_view body);

// ----- commands -----

//! The caller's own check of a new command, run inside the commit's
//! transaction on the loaded state after authorisation; it must not write.
//! Its error is returned unchanged. An empty function is no check.
using PreApplyCheck =
    std::function<std::expected<void, AppError>(const domain::AppState& state, const commands::CommandEnvelope&)>;

//! The largest command payload and runtime event body, in bytes.
inline constexpr std::size_t kMaxBodyBytes = 1'048'576;

//! Checks, authorises, applies and records one command in one transaction and
//! returns its receipt. A command identifier already committed by the same
//! principal with the same payload returns the stored receipt with `replayed`
//! set and no effects, writing nothing; another principal or payload is
//! "command ID reused with conflicting principal or payload".
[[nodiscard]] std::expected<commands::Receipt, AppError> commit_command(Store& store, const domain::Principal& principal,
                                                          commands::CommandEnvelope envelope,
                                                          const PreApplyCheck& pre_apply_check = {});

//! The desktop a command acts in, computed on the state before the action:
//! the action's own desktop, or the desktop of the entity it names; none for
//! actions without a desktop and when the entity does not exist.
std::optional<Uuid> command_desktop(const domain::AppState& state, const commands::Action& action);

// ----- runtime events -----

//! Applies and journals one runtime event ("runtime" row). Exact repeats of
//! AgentContextPrepared, AgentFinished, WorkDelivered and WorkDeliveryBlocked
//! succeed without writing; EffectsAcknowledged marks the command's effect
//! outcome acknowledged ("cannot acknowledge missing or interrupted effects");
//! AgentStarted and AgentFinished acknowledge their run's pending outcome; the
//! two file-deletion reports compact the database first.
[[nodiscard]] std::expected<void, AppError> commit_runtime_event(Store& store, commands::RuntimeEvent event);

//! commit_runtime_event() of each of `events` in order, stopping at the
//! first refusal, which is returned; those before it stay stored, and
//! `stored` counts the ones that succeeded. When all succeed they share one
//! transaction, each still its own revision and journal row, and the snapshot
//! is written once, for the last state: a report of a few small changes to a
//! large state costs one write of it, not one per report. A refusal undoes
//! that transaction and the events are committed again one by one, so that
//! every outcome is the one they have on their own. The two file-deletion
//! reports, which compact the database, are always committed one by one.
[[nodiscard]] std::expected<void, AppError> commit_runtime_events(Store& store, std::span<const commands::RuntimeEvent> events,
                                                    std::size_t& stored);

// ----- the opening's own steps (store::open runs them; exposed for tests) -----

//! The consistency check of the journal, receipts, outcomes and active runs.
[[nodiscard]] std::expected<void, AppError> verify_journal(Store& store);
//! Gives a state without people its people and spaces, journaled once.
[[nodiscard]] std::expected<void, AppError> migrate_spaces(Store& store);
//! Marks what the previous process left running as interrupted, journaled once.
[[nodiscard]] std::expected<void, AppError> recover_after_restart(Store& store);

// ----- after the opening -----

//! The release a provider's version check found installed once its update
//! was interrupted: the update's request and the version text.
struct RunningRelease {
  Uuid request;
  std::string version;
};

//! The message of an interrupted update whose provider reports `version`:
//! "Zintu stopped before the update result was confirmed. The installed
//! provider reports {version}; use Check & update to confirm it is the latest
//! release."
std::string interrupted_update_message(std::string_view version);

//! Names the release found running in each update of `found` that the
//! opening marked interrupted and that still is, with the message it had
//! then: the message becomes interrupted_update_message(version). All of them
//! in one "recovery" row that marks nothing else; nothing is written when
//! none changes.
[[nodiscard]] std::expected<void, AppError> note_running_releases(Store& store, std::span<const RunningRelease> found);

}  // namespace zintu::store

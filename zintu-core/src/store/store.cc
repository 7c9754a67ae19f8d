#include "zintu/store/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "store/checkpoints.h"
#include "store/repeat_filter.h"
#include "store/snapshot_pieces.h"
#include "store/state_change.h"
#include "zintu/json/codec.h"
#include "zintu/json/pieces.h"
#include "zintu/store/database.h"

namespace zintu::store {
namespace {

// A state to share read-only. Made as a non-const object, so that a writer
// may take it over once nobody else shares it (StateChange::edit()).
std::shared_ptr<const domain::AppState> hold(domain::AppState state) {
  return std::make_shared<domain::AppState>(std::move(state));
}

// Readers get a handle of their own on a shared state, which tells a writer
// waiting for them when it is let go (wait_for_readers()). One gate serves
// every store: a writer woken by another store's reader looks again and waits
// on. Never destroyed, as a handle may outlive everything else.
struct ReaderGate {
  std::mutex mu;
  std::condition_variable released;
};

ReaderGate& reader_gate() {
  static auto* gate = new ReaderGate;
  return *gate;
}

struct ReaderRelease {
  std::shared_ptr<const domain::AppState> state;
  void operator()(const domain::AppState*) {
    state.reset();
    ReaderGate& gate = reader_gate();
    { const std::lock_guard lock(gate.mu); }
    gate.released.notify_all();
  }
};

std::shared_ptr<const domain::AppState> reader_share(std::shared_ptr<const domain::AppState> state) {
  const domain::AppState* shared = state.get();
  return std::shared_ptr<const domain::AppState>(shared, ReaderRelease{std::move(state)});
}

// How long a writer of a very large state (StateChange::take_back_from()) waits for
// readers still looking at it before it copies it: two copies of a large
// state at once would set the host's peak memory, and the readers of the host
// look briefly. A reader that waits for the store lock while it looks costs a
// writer this much once.
constexpr auto kReaderWait = std::chrono::milliseconds(10);

// Waits until the readers of `state` let go of it, leaving `holds` holders,
// or kReaderWait has passed.
void wait_for_readers(const std::shared_ptr<const domain::AppState>& state, long holds) {
  ReaderGate& gate = reader_gate();
  std::unique_lock lock(gate.mu);
  gate.released.wait_for(lock, kReaderWait, [&] { return state.use_count() <= holds; });
}

// Whether the database still holds the kept state: no other connection has
// committed, this one has changed no row, and the journal ends where it did.
bool kept_is_current(Store& store) {
  const std::optional<KeptState>& kept = store.kept();
  if (!kept) return false;
  Connection& conn = store.connection();
  if (conn.total_changes() != kept->own_changes) return false;
  auto version = read_pragma(conn, "data_version");
  if (!version || *version != kept->data_version) return false;
  auto latest = latest_journal_revision(conn);
  return latest && *latest == kept->journal_max;
}

// A state read and checked afresh, and whether it may be kept.
struct Fresh {
  KeptState read;
  bool keepable = false;
};

// A snapshot this large is decoded from memory of its own that is given
// back behind the reader, so that the text and the state it becomes are
// never both held whole: together they would set the host's peak memory at
// start-up. A smaller one is decoded where SQLite holds it.
constexpr std::size_t kReleaseFrom = 1024 * 1024;

// Decodes the stored snapshot; `bytes` is the size of its text, `layout`
// where its records lie when this store's encoder laid it out (read before
// the text is decoded, as the decoding gives it back behind it) and the
// state is small enough to keep beside the one the next commit changes.
[[nodiscard]] std::expected<domain::AppState, AppError> decode_snapshot(Connection& conn, std::size_t& bytes,
                                                                      std::optional<SnapshotLayout>& layout) {
  std::optional<domain::AppState> state;
  bool released = false;
  const auto decode = [&](std::string_view body, const ReleaseBefore& release) -> std::expected<void, AppError> {
    bytes = body.size();
    if (!layout && body.size() < StateChange::take_back_from()) layout = read_layout(body);
    std::optional<json::ReadProgress> progress;
    if (release) {
      progress.emplace(body, kReleaseFrom, [&](std::size_t offset) {
        release(offset);
        released = true;
      });
    }
    auto parsed = json::from_text<domain::AppState>(body);
    if (parsed) {
      state = std::move(*parsed);
      return {};
    }
    // The message of a failure is placed by counting the text from its
    // start, given back in part: the text is read again as stored (below).
    if (released) return {};
    return std::unexpected(AppError::wrap(std::move(parsed.error()), "corrupt Zintu snapshot JSON"));
  };
  auto decoded = use_snapshot_body_releasing(conn, kReleaseFrom, decode);
  if (decoded && !state) {
    released = false;
    decoded = use_snapshot_body(conn, [&](std::string_view body) { return decode(body, ReleaseBefore{}); });
  }
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(*state);
}

// Reads and checks the snapshot as stored, the journal counted in full.
[[nodiscard]] std::expected<Fresh, AppError> read_afresh(Store& store) {
  Connection& conn = store.connection();
  // What was kept is stale for good (the data version and the change count
  // only grow): let it go before the new state is decoded.
  store.kept().reset();
  // Taken before the rows: a commit of another connection after this point
  // shows at the next check.
  auto version = read_pragma(conn, "data_version");
  const std::int64_t own_changes = conn.total_changes();
  std::size_t snapshot_bytes = 0;
  std::optional<SnapshotLayout> layout;
  auto state = decode_snapshot(conn, snapshot_bytes, layout);
  if (!state) return std::unexpected(std::move(state.error()));
  auto checked = store.rules().validate_state_noting(*state, nullptr);
  if (!checked) return std::unexpected(AppError::wrap(std::move(checked.error()), "corrupt Zintu snapshot state"));
  auto journal = read_journal_extent(conn);
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (auto r = check_journal_extent(*journal, state->revision); !r) return std::unexpected(std::move(r.error()));
  Fresh fresh;
  fresh.read.state = hold(std::move(*state));
  fresh.read.data_version = version.value_or(0);
  fresh.read.own_changes = own_changes;
  fresh.read.journal_count = journal->count;
  fresh.read.journal_max = *journal->max;
  fresh.read.snapshot_bytes = snapshot_bytes;
  fresh.read.checked = std::move(*checked);
  if (layout && layout_matches(*layout, *fresh.read.state)) {
    fresh.read.written = std::make_shared<const WrittenSnapshot>(WrittenSnapshot{fresh.read.state, std::move(*layout)});
  }
  fresh.keepable = version.has_value();
  return fresh;
}

// The kept state when current, else the state read afresh; `keep` says
// whether a state read afresh becomes the kept one.
[[nodiscard]] std::expected<KeptState, AppError> current(Store& store, bool keep, bool& keepable) {
  keepable = true;
  // Inside a commit group whose last state is not written yet, the stored
  // snapshot is older than the journal: only the kept state is the truth.
  if (store.snapshot_pending() && !kept_is_current(store)) {
    return fail("the commit group's state was lost before it was written");
  }
  if (kept_is_current(store)) {
    const KeptState& kept = *store.kept();
    // The journal checks of a read, on the kept count.
    if (auto r = check_journal_extent(JournalExtent{kept.journal_count, kept.journal_max}, kept.state->revision); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return kept;
  }
  auto fresh = read_afresh(store);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  keepable = fresh->keepable;
  if (keep && keepable) store.kept() = fresh->read;
  return std::move(fresh->read);
}

// What the store keeps of the text it wrote for `state`: below
// StateChange::take_back_from() the state itself beside the layout; from there a
// printed layout alone, as a second copy of the state would cost too much
// memory (none when the layout is not printed).
std::shared_ptr<const WrittenSnapshot> written_snapshot(const std::shared_ptr<const domain::AppState>& state,
                                                        SnapshotLayout layout) {
  if (layout.size >= StateChange::take_back_from()) {
    if (!layout.printed) return nullptr;
    return std::make_shared<const WrittenSnapshot>(WrittenSnapshot{nullptr, std::move(layout)});
  }
  if (layout.printed) {
    layout.printed = false;
    for (SnapshotLayout::Member& m : layout.members) {
      std::vector<json::Fingerprint>().swap(m.prints);
      std::vector<std::uint64_t>().swap(m.counters);
    }
  }
  return std::make_shared<const WrittenSnapshot>(WrittenSnapshot{state, std::move(layout)});
}

// Whether a commit writing over a snapshot of `bytes` notes the prints of a
// text it writes whole, so that the next commit finds its changed records
// without a second copy of the state.
bool prints_wanted(std::size_t bytes) { return bytes >= StateChange::take_back_from(); }

// Writes the snapshot of a commit group's last state, which its commits
// left unwritten.
[[nodiscard]] std::expected<void, AppError> write_pending_snapshot(Store& store) {
  std::optional<KeptState>& kept = store.kept();
  if (!kept) return fail("the commit group's state was lost before it was written");
  Connection& conn = store.connection();
  // Once SQLite ended the group's transaction, a write would be a
  // transaction of its own: the group's commit fails instead.
  if (!conn.in_transaction()) return {};
  if (store.before_snapshot_write()) store.before_snapshot_write()();
  auto layout = write_snapshot_laid_out(conn, *kept->state, kept->written.get(), prints_wanted(kept->snapshot_bytes));
  if (!layout) return std::unexpected(std::move(layout.error()));
  kept->snapshot_bytes = layout->size;
  kept->written.reset();
  kept->written = written_snapshot(kept->state, std::move(*layout));
  kept->own_changes = conn.total_changes();
  return {};
}

}  // namespace

std::shared_ptr<const domain::AppState> PublishedState::current() const {
  const std::lock_guard lock(mu_);
  if (!state_) return nullptr;
  auto version = read_pragma(probe_, "data_version");
  if (!version || *version != version_) return nullptr;
  return reader_share(state_);
}

void PublishedState::publish(const std::optional<KeptState>& kept, Connection& conn) {
  const std::lock_guard lock(mu_);
  state_.reset();
  if (!kept) return;
  // The probe's version first: a commit of another connection before it is
  // seen by the store's own connection (its version moved since the state
  // was taken), one after it by the next reader.
  auto version = read_pragma(probe_, "data_version");
  auto own = read_pragma(conn, "data_version");
  if (!version || !own || *own != kept->data_version || conn.total_changes() != kept->own_changes) return;
  state_ = kept->state;
  version_ = *version;
}

void PublishedState::withdraw(const std::shared_ptr<const domain::AppState>& state) {
  const std::lock_guard lock(mu_);
  if (state_ == state) state_.reset();
}

bool PublishedState::holds(const std::shared_ptr<const domain::AppState>& state) const {
  const std::lock_guard lock(mu_);
  return state_ == state;
}

[[nodiscard]] std::expected<std::shared_ptr<const PublishedState>, AppError> publish_states(Store& store, const std::string& path) {
  auto probe = open_database(path);
  if (!probe) return std::unexpected(std::move(probe.error()));
  store.published_ = std::make_shared<PublishedState>(std::move(*probe));
  store.publish();
  return store.published_;
}

[[nodiscard]] std::expected<std::shared_ptr<const domain::AppState>, AppError> shared_state(Store& store) {
  // Inside a caller's transaction a state read afresh may hold what that
  // transaction wrote and may yet roll back: it is not kept.
  bool keepable = false;
  auto state = current(store, !store.connection().in_transaction(), keepable);
  if (!state) return std::unexpected(std::move(state.error()));
  store.publish();
  return reader_share(std::move(state->state));
}

[[nodiscard]] std::expected<domain::AppState, AppError> load_state(Store& store) {
  auto shared = shared_state(store);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return **shared;
}

[[nodiscard]] std::expected<void, AppError> next_revision(domain::AppState& state) { return advance_revision(state.revision); }

[[nodiscard]] std::expected<void, AppError> write_state(Connection& conn, const domain::AppState& state, std::string_view kind,
                                          std::string_view body) {
  std::string snapshot;
  snapshot.reserve(128);
  json::write(snapshot, state);
  return write_snapshot_and_event(conn, snapshot, state.revision, kind, body);
}

namespace {
std::atomic<std::size_t> take_back_size{StateChange::kTakeBackFrom};
}  // namespace

std::size_t StateChange::take_back_from() { return take_back_size.load(std::memory_order_relaxed); }
void StateChange::set_take_back_from(std::size_t bytes) { take_back_size.store(bytes, std::memory_order_relaxed); }

std::expected<StateChange, AppError> StateChange::begin(Store& store) {
  auto tx = Transaction::begin_immediate(store.connection());
  if (!tx) return std::unexpected(std::move(tx.error()));
  StateChange change(store, std::move(*tx));
  auto taken = current(store, true, change.keepable_);
  if (!taken) return std::unexpected(std::move(taken.error()));
  change.start_ = std::move(*taken);
  if (auto r = fit_page_cache(store.connection(), change.start_.snapshot_bytes); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return change;
}

domain::AppState& StateChange::edit() {
  if (edited_) return *edited_;
  if (store_->snapshot_pending()) {
    // The kept state is a group's last one, not yet written: should this
    // change be given up, it is the truth again, so it is copied.
    copy_start();
    checked_from_ = std::move(start_.state);
    return *edited_;
  }
  if (start_.written && start_.written->state == start_.state) {
    // The stored text is this state's: it stays, so that the new snapshot
    // is found by comparing records with it instead of encoding them all.
    // Readers keep taking it meanwhile.
    copy_start();
    return *edited_;
  }
  // Under the store lock no reader can take a new share of the kept state,
  // so a state that only this change and the store hold stays unshared, and
  // readers of a large one are waited for a moment (wait_for_readers()).
  std::optional<KeptState>& kept = store_->kept();
  if (kept && kept->state == start_.state) {
    // Readers may take a published state at any moment, so a published one
    // is copied; but a large one is taken back first, as two copies of it
    // would set the host's peak memory (its readers then wait for the store).
    if (start_.snapshot_bytes >= take_back_from()) store_->withdraw(start_.state);
    if (!store_->published(start_.state)) {
      if (start_.state.use_count() > 2 && start_.snapshot_bytes >= take_back_from()) wait_for_readers(start_.state, 2);
      if (start_.state.use_count() == 2) kept.reset();
    }
  }
  if (start_.state.use_count() == 1) {
    // Every state the store hands out was made non-const (see hold()).
    edited_.emplace(std::move(const_cast<domain::AppState&>(*start_.state)));
    start_.state.reset();
  } else {
    copy_start();
    checked_from_ = std::move(start_.state);
  }
  return *edited_;
}

void StateChange::copy_start() {
  std::optional<domain::AppState>& spare = store_->spare();
  if (!spare) {
    edited_.emplace(*start_.state);
    return;
  }
  edited_.emplace(std::move(*spare));
  spare.reset();
  *edited_ = *start_.state;
}

std::expected<void, AppError> StateChange::validate(
    const std::function<std::expected<apply::CheckNotes, AppError>(const apply::CheckedState* before)>& check) {
  edit();
  const std::shared_ptr<const domain::AppState>& from = start_.state ? start_.state : checked_from_;
  std::optional<apply::CheckedState> before;
  if (from) before.emplace(apply::CheckedState{*from, start_.checked});
  auto checked = check(before ? &*before : nullptr);
  if (!checked) return std::unexpected(std::move(checked.error()));
  checked_ = std::move(*checked);
  return {};
}

void StateChange::keep_unchanged() {
  if (!edited_ || !keepable_ || store_->connection().total_changes() != start_.own_changes) return;
  if (!start_.state) start_.state = std::move(checked_from_);  // the state copied, as it was taken
  if (start_.state) {
    edited_.reset();  // a copy of what is kept again
  } else {
    start_.state = hold(std::move(*edited_));
    edited_.reset();
    start_.checked = {};  // of the state taken over, which this is no longer known to be
  }
  store_->kept() = start_;
}

std::expected<void, AppError> StateChange::write(std::string_view kind, std::string_view body) {
  if (auto r = write_snapshot(); !r) return r;
  return journal(kind, body);
}

std::expected<void, AppError> StateChange::journal(std::string_view kind, std::string_view body) {
  if (auto r = insert_journal_row(store_->connection(), edit().revision, kind, body); !r) return r;
  ++rows_;
  return {};
}

std::expected<void, AppError> StateChange::write_snapshot() {
  const domain::AppState& changed = edit();
  checked_from_.reset();  // its checks are made
  Connection& conn = store_->connection();
  if (conn.in_group() && keepable_ && start_.snapshot_bytes < take_back_from()) {
    // Nothing outside the group's transaction sees the snapshot before the
    // group commits, and then only its last state: that one is written then.
    written_bytes_ = start_.snapshot_bytes;
    written_ = true;
    deferred_ = true;
    return {};
  }
  // The stored text is the starting state's unless a commit group left
  // its last state unwritten.
  const StateMembers* reach = reach_ && !store_->snapshot_pending() ? &*reach_ : nullptr;
  if (store_->before_snapshot_write()) store_->before_snapshot_write()();
  auto layout = write_snapshot_laid_out(conn, changed, keepable_ ? start_.written.get() : nullptr,
                                        keepable_ && prints_wanted(start_.snapshot_bytes), reach);
  if (!layout) return std::unexpected(std::move(layout.error()));
  written_bytes_ = layout->size;
  layout_ = std::move(*layout);
  written_ = true;
  return {};
}

StateChange::~StateChange() {
  if (store_ == nullptr || ended_ || !store_->snapshot_pending()) return;
  ended_ = true;
  tx_.rollback();
  // The savepoint's rows are undone, not uncounted.
  if (std::optional<KeptState>& kept = store_->kept()) kept->own_changes = store_->connection().total_changes();
}

std::expected<void, AppError> StateChange::commit() {
  checked_from_.reset();
  ended_ = true;
  if (auto r = tx_.commit(); !r) {
    if (std::optional<KeptState>& kept = store_->kept(); kept && store_->snapshot_pending()) {
      kept->own_changes = store_->connection().total_changes();
    }
    return r;
  }
  if (!written_) return {};
  if (!keepable_) {
    store_->kept().reset();
    store_->publish();
    return {};
  }
  // This connection's own commit leaves its data version as it was.
  KeptState next;
  next.data_version = start_.data_version;
  next.own_changes = store_->connection().total_changes();
  next.journal_count = start_.journal_count + static_cast<std::int64_t>(rows_);
  next.journal_max = static_cast<std::int64_t>(edited_->revision);
  next.snapshot_bytes = written_bytes_;
  next.checked = std::move(checked_);
  next.state = hold(std::move(*edited_));
  edited_.reset();
  if (layout_) {
    next.written = written_snapshot(next.state, std::move(*layout_));
    layout_.reset();
  } else if (deferred_) {
    next.written = std::move(start_.written);  // the text stored is still the one the group started from
  }
  start_.state.reset();
  start_.written.reset();  // its text's state may be the one replaced
  std::shared_ptr<const domain::AppState> replaced;
  if (std::optional<KeptState>& kept = store_->kept(); kept && next.snapshot_bytes < take_back_from()) {
    replaced = std::move(kept->state);
  }
  store_->kept() = std::move(next);
  // A snapshot written whole replaces what the group had not written yet.
  store_->snapshot_pending() = deferred_;
  store_->publish();  // nothing, inside a commit group: it publishes once it commits
  // Once published no longer, the state replaced can gain no holder: when
  // this is the last one, the next change copies into it. The fence orders
  // the last reader's use of it before the writes to it.
  if (replaced && replaced.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    store_->spare().emplace(std::move(const_cast<domain::AppState&>(*replaced)));
  } else if (store_->kept()->snapshot_bytes >= take_back_from()) {
    store_->spare().reset();  // a large state is not kept twice
  }
  return {};
}

std::expected<CommitGroup, AppError> CommitGroup::begin(Store& store) {
  auto group = TransactionGroup::begin(store.connection());
  if (!group) return std::unexpected(std::move(group.error()));
  // Holding the kept state costs nothing when its text is this store's own:
  // a change then copies it anyway (StateChange::edit()). Without that text
  // a change may take the state over, which a second holder would prevent.
  std::optional<KeptState> start;
  const std::optional<KeptState>& kept = store.kept();
  if (kept && kept->written && kept->written->state == kept->state && !store.snapshot_pending() &&
      kept->own_changes == store.connection().total_changes()) {
    start = kept;
  }
  return CommitGroup(store, std::move(*group), std::move(start));
}

std::expected<void, AppError> CommitGroup::write_snapshot() {
  if (unwritten_) return std::unexpected(*unwritten_);
  if (!open_ || !std::exchange(store_->snapshot_pending(), false)) return {};
  auto written = write_pending_snapshot(*store_);
  if (!written) {
    open_ = false;
    start_.reset();
    group_.rollback();
    store_->kept().reset();
    unwritten_ = written.error();
  }
  return written;
}

std::expected<void, AppError> CommitGroup::commit() {
  if (auto written = write_snapshot(); !written) return written;
  open_ = false;
  start_.reset();
  auto committed = group_.commit();
  // The kept state may hold what the group wrote.
  // What was published stays so when nothing was stored.
  if (!committed) {
    store_->kept().reset();
  } else {
    store_->publish();
  }
  return committed;
}

void CommitGroup::rollback() {
  open_ = false;
  store_->snapshot_pending() = false;
  group_.rollback();
  Connection& conn = store_->connection();
  if (start_ && !conn.in_transaction()) {
    // The database is as it was when the group began: only the rows undone
    // are counted as changed (kept_is_current() still checks the data
    // version and the journal).
    start_->own_changes = conn.total_changes();
    store_->kept() = std::move(*start_);
  } else {
    store_->kept().reset();
  }
  start_.reset();
}

Store::Store(Connection conn, std::shared_ptr<const Rules> rules) : conn_(std::move(conn)), rules_(std::move(rules)) {
  repeats_ = RepeatFilter::watch(conn_, kRepeatedReportPrefixes);
}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

void Store::checkpoint_in_background(std::unique_ptr<Checkpointer> checkpoints) { checkpoints_ = std::move(checkpoints); }

std::uint64_t Store::background_checkpoints() const { return checkpoints_ ? checkpoints_->done() : 0; }

[[nodiscard]] std::expected<Store, AppError> open(const std::string& path, std::shared_ptr<const Rules> rules) {
  auto conn = open_database(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto found = check_database(*conn);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == DatabaseState::New) {
    const Rules& r = *rules;
    auto set_up = set_up_database(*conn, [&r]() -> std::expected<std::string, AppError> {
      domain::AppState initial = r.initial_state();
      if (auto valid = r.validate_state(initial); !valid) return std::unexpected(std::move(valid.error()));
      return json::to_json(initial);
    });
    if (!set_up) return std::unexpected(std::move(set_up.error()));
  }
  Store store(std::move(*conn), std::move(rules));
  if (auto r = verify_journal(store); !r) return std::unexpected(std::move(r.error()));
  if (auto r = enable_durable_journal(store.connection()); !r) return std::unexpected(std::move(r.error()));
  // Without a thread of its own the store keeps SQLite's checkpoints inside
  // the commits: slower, as safe.
  if (auto checkpoints = Checkpointer::start(store.connection(), path)) {
    store.checkpoint_in_background(std::move(*checkpoints));
  }
  if (auto r = migrate_spaces(store); !r) return std::unexpected(std::move(r.error()));
  if (auto r = recover_after_restart(store); !r) return std::unexpected(std::move(r.error()));
  return store;
}

}  // namespace zintu::store

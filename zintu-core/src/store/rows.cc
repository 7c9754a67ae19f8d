#include "zintu/store/rows.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "store/snapshot_layout.h"
#include "store/snapshot_pieces.h"
#include "zintu/json/codec.h"
#include "zintu/json/pieces.h"

namespace zintu::store {

std::string_view effect_status_text(EffectStatus status) {
  switch (status) {
    case EffectStatus::Pending:
      return "Pending";
    case EffectStatus::Acknowledged:
      return "Acknowledged";
    case EffectStatus::Interrupted:
      return "Interrupted";
  }
  return "";
}

AppError integer_conversion_error() {
  return AppError::from_failure(LibraryFailure{"out of range integral type conversion attempted", {}});
}

[[nodiscard]] std::expected<std::int64_t, AppError> revision_column(std::uint64_t revision) {
  if (revision > kMaxRevision) return std::unexpected(integer_conversion_error());
  return static_cast<std::int64_t>(revision);
}

[[nodiscard]] std::expected<void, AppError> advance_revision(std::uint64_t& revision) {
  if (revision >= kMaxRevision) return std::unexpected(AppError::from_text("revision exhausted"));
  ++revision;
  return {};
}

[[nodiscard]] std::expected<void, AppError> use_snapshot_body(
    Connection& conn, const std::function<std::expected<void, AppError>(std::string_view)>& use) {
  const auto missing = [](AppError error) {
    return std::unexpected(AppError::wrap(std::move(error), "missing Zintu snapshot"));
  };
  auto stmt = Statement::kept(conn, "SELECT format, body FROM snapshot WHERE slot = 1");
  if (!stmt) return missing(std::move(stmt.error()));
  auto has_row = stmt->step();
  if (!has_row) return missing(std::move(has_row.error()));
  if (!*has_row) return missing(AppError::from_failure(no_rows_failure()));
  const Row row = stmt->row();
  auto format = row.integer(0);
  if (!format) return missing(std::move(format.error()));
  auto body = row.bytes_view(1);
  if (!body) return missing(std::move(body.error()));
  if (*format != 1) return std::unexpected(AppError::from_text(fmt::format("unsupported snapshot format {}", *format)));
  return use(*body);
}

namespace rows {

// Anonymous memory of its own for a large body, unmapped at the end.
class BodyMemory {
 public:
  explicit BodyMemory(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~BodyMemory() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  char* data() const { return data_; }
  // Gives back the whole pages before `offset`.
  void release_before(std::size_t offset) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t end = std::min(offset, size_) / page * page;
    if (end <= released_) return;
    ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
    released_ = end;
  }

 private:
  char* data_;
  std::size_t size_;
  std::size_t released_ = 0;
};

}  // namespace rows

[[nodiscard]] std::expected<void, AppError> use_snapshot_body_releasing(
    Connection& conn, std::size_t large,
    const std::function<std::expected<void, AppError>(std::string_view, const ReleaseBefore&)>& use) {
  const auto in_place = [&] {
    return use_snapshot_body(conn, [&use](std::string_view body) { return use(body, ReleaseBefore{}); });
  };
  // Only a row that passes use_snapshot_body()'s checks (format 1, the body a
  // blob) is read here; any other is left to it, to refuse it as it does.
  auto readable = query_row(conn, "SELECT format = 1 AND typeof(format) = 'integer' AND typeof(body) = 'blob' "
                                  "FROM snapshot WHERE slot = 1",
                            {}, [](const Row& r) { return r.integer(0); });
  if (!readable || !*readable || **readable != 1) return in_place();
  std::optional<rows::BodyMemory> memory;
  std::size_t size = 0;
  auto read = read_blob_into(conn, "snapshot", "body", 1, [&](std::size_t bytes) -> char* {
    size = bytes;
    if (bytes < large || bytes == 0) return nullptr;
    return memory.emplace(bytes).data();
  });
  if (!read || !*read) return in_place();
  rows::BodyMemory& body = *memory;
  return use(std::string_view(body.data(), size), [&body](std::size_t offset) { body.release_before(offset); });
}

[[nodiscard]] std::expected<std::string, AppError> read_snapshot_body(Connection& conn) {
  std::string body;
  auto read = use_snapshot_body(conn, [&](std::string_view stored) -> std::expected<void, AppError> {
    body.assign(stored);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return body;
}

[[nodiscard]] std::expected<JournalExtent, AppError> read_journal_extent(Connection& conn) {
  return query_one_row(conn, "SELECT count(*), max(revision) FROM events", {},
                       [](const Row& r) -> std::expected<JournalExtent, AppError> {
                         auto count = r.integer(0);
                         if (!count) return std::unexpected(std::move(count.error()));
                         auto max = r.optional_integer(1);
                         if (!max) return std::unexpected(std::move(max.error()));
                         return JournalExtent{*count, *max};
                       });
}

[[nodiscard]] std::expected<std::optional<std::int64_t>, AppError> latest_journal_revision(Connection& conn) {
  return query_one_row(conn, "SELECT max(revision) FROM events", {},
                       [](const Row& r) { return r.optional_integer(0); });
}

[[nodiscard]] std::expected<void, AppError> check_journal_extent(const JournalExtent& journal, std::uint64_t revision) {
  auto wanted = revision_column(revision);
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  const AppError mismatch = AppError::from_text("snapshot/journal revision mismatch");
  if (!journal.max || *journal.max != *wanted) return std::unexpected(mismatch);
  // Unsigned, so that max + 1 stays defined when max is 2^63 - 1.
  if (static_cast<std::uint64_t>(journal.count) != static_cast<std::uint64_t>(*journal.max) + 1) {
    return std::unexpected(mismatch);
  }
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_journal_revisions(Connection& conn, std::uint64_t revision) {
  auto journal = read_journal_extent(conn);
  if (!journal) return std::unexpected(std::move(journal.error()));
  return check_journal_extent(*journal, revision);
}

namespace rows {

// The journal row of a snapshot just written.
[[nodiscard]] std::expected<void, AppError> insert_event(Connection& conn, std::uint64_t revision, std::string_view kind,
                                           std::string_view body) {
  auto column = revision_column(revision);
  if (!column) return std::unexpected(std::move(column.error()));
  auto inserted =
      execute(conn, "INSERT INTO events(revision, kind, body) VALUES(?1, ?2, ?3)", {*column, Text{kind}, Blob{body}});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// Empties the snapshot row's blob: SQLite frees its pages (and, under secure
// delete, writes them over with zeros). A new blob written after this in the
// same transaction takes them back; had the old blob still been there, SQLite
// would have placed the new one on other pages before freeing the old ones,
// and each page would have been written twice.
[[nodiscard]] std::expected<void, AppError> empty_snapshot(Connection& conn) {
  auto emptied = execute(conn, "UPDATE snapshot SET body = zeroblob(0) WHERE slot = 1");
  if (!emptied) return std::unexpected(std::move(emptied.error()));
  return {};
}

// Pieces of 64 KiB: small enough to stay in the heap's reused memory, large
// enough that the blob writes cost little.
constexpr std::size_t kPieceBytes = 64 * 1024;

// The snapshot row given a blob of zeros and the `size` bytes of `pieces`
// written into it. Megabytes for a large state: the text is written into
// the blob in place, so SQLite builds no row holding another copy of it. The
// old blob is emptied first (empty_snapshot()).
[[nodiscard]] std::expected<void, AppError> write_new_blob(Connection& conn, std::size_t size, const BlobPieces& pieces) {
  if (size > static_cast<std::size_t>(INT_MAX)) return std::unexpected(AppError::from_text("snapshot too large"));
  if (auto r = empty_snapshot(conn); !r) return std::unexpected(std::move(r.error()));
  auto updated = execute(conn, "UPDATE snapshot SET body = zeroblob(?1) WHERE slot = 1", {static_cast<std::int64_t>(size)});
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (*updated != 1) return std::unexpected(AppError::from_text("snapshot row missing"));
  return write_blob_in_pieces(conn, "snapshot", "body", 1, pieces);
}

// The stored snapshot's size when it is a blob, which can be written over in place.
std::optional<std::size_t> stored_blob_size(Connection& conn) {
  auto blob = query_row(conn, "SELECT typeof(body) = 'blob', length(body) FROM snapshot WHERE slot = 1", {},
                        [](const Row& r) -> std::expected<std::optional<std::size_t>, AppError> {
                          auto is_blob = r.integer(0);
                          if (!is_blob) return std::unexpected(std::move(is_blob.error()));
                          auto length = r.integer(1);
                          if (!length) return std::unexpected(std::move(length.error()));
                          if (*is_blob != 1 || *length < 0) return std::nullopt;
                          return static_cast<std::size_t>(*length);
                        });
  if (!blob || !*blob) return std::nullopt;
  return **blob;
}

// The snapshot written over the stored one where it differs when it is as
// long (SQLite then rewrites only the pages that change), else into a new
// blob. `size` is the text's size when known: none makes the pass over the
// stored snapshot count it. Returns the size.
[[nodiscard]] std::expected<std::size_t, AppError> write_snapshot(Connection& conn, std::optional<std::size_t> size,
                                                                  const BlobPieces& pieces) {
  if (stored_blob_size(conn)) {
    auto changes = write_blob_changes(conn, "snapshot", "body", 1, pieces, size);
    if (!changes) return std::unexpected(std::move(changes.error()));
    if (changes->filled) return changes->given;
    size = changes->given;
  }
  if (!size) {
    std::size_t counted = 0;
    pieces([&counted](std::string_view piece) {
      counted += piece.size();
      return true;
    });
    size = counted;
  }
  if (auto r = write_new_blob(conn, *size, pieces); !r) return std::unexpected(std::move(r.error()));
  return *size;
}

// write_snapshot(), then its journal row.
[[nodiscard]] std::expected<std::size_t, AppError> write_snapshot_and_event(Connection& conn, std::optional<std::size_t> size,
                                                              const BlobPieces& pieces, std::uint64_t revision,
                                                              std::string_view kind, std::string_view body) {
  auto written = write_snapshot(conn, size, pieces);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto r = insert_event(conn, revision, kind, body); !r) return std::unexpected(std::move(r.error()));
  return *written;
}

}  // namespace rows

[[nodiscard]] std::expected<void, AppError> write_snapshot_and_event(Connection& conn, std::string_view snapshot,
                                                       std::uint64_t revision, std::string_view kind,
                                                       std::string_view body) {
  auto written = rows::write_snapshot_and_event(
      conn, snapshot.size(), [snapshot](const auto& put) { return put(snapshot); }, revision, kind, body);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

namespace rows {

// The pieces of the compact JSON of `state`, its layout (printed when
// `prints` is set) noted in `layout` each time they are given.
BlobPieces laid_out_pieces(const domain::AppState& state, SnapshotLayout& layout, bool prints = false) {
  return [&state, &layout, prints](const std::function<bool(std::string_view)>& put) {
    std::string buffer;
    buffer.reserve(kPieceBytes + kPieceBytes / 4);
    return write_with_layout(state, buffer, layout, kPieceBytes, put, prints);
  };
}

// The stored text changed in place by splices that keep its length, through
// `opened` when it is the snapshot's blob opened already; false when the
// stored blob is not as long as the layout says.
[[nodiscard]] std::expected<bool, AppError> write_splices(Connection& conn, const SnapshotLayout& stored,
                                            const std::vector<Splice>& splices, std::optional<OpenedBlob> opened) {
  std::vector<BlobStretch> stretches;
  stretches.reserve(splices.size());
  for (const Splice& s : splices) stretches.push_back(BlobStretch{s.begin, s.text});
  if (opened) return opened->write_stretches(stored.size, stretches);
  return write_blob_stretches(conn, "snapshot", "body", 1, stored.size, stretches);
}

}  // namespace rows

[[nodiscard]] std::expected<std::size_t, AppError> write_state_in_pieces(Connection& conn, const domain::AppState& state,
                                                           std::string_view kind, std::string_view body) {
  SnapshotLayout layout;
  return rows::write_snapshot_and_event(conn, std::nullopt, rows::laid_out_pieces(state, layout), state.revision,
                                        kind, body);
}

std::unique_ptr<SnapshotReach> SnapshotReach::start(Connection& conn, const WrittenSnapshot* stored) {
  if (stored == nullptr || stored->layout.size < kHelpedSnapshotBytes) return nullptr;
  std::unique_ptr<SnapshotReach> reach(new SnapshotReach);
  reach->helper_ = HelperThreads::start([&conn, self = reach.get()]() noexcept {
    try {
      auto opened = OpenedBlob::open(conn, "snapshot", "body", 1);
      if (opened && opened->reach_end()) self->blob_.emplace(std::move(*opened));
    } catch (...) {
      self->blob_.reset();  // out of memory: the splices' writes find the pages themselves
    }
  });
  if (!reach->helper_) return nullptr;  // no helper free: the same
  return reach;
}

std::optional<OpenedBlob> SnapshotReach::take() {
  helper_.wait();
  return std::exchange(blob_, std::nullopt);
}

[[nodiscard]] std::expected<SnapshotLayout, AppError> write_snapshot_laid_out(Connection& conn, const domain::AppState& state,
                                                                const WrittenSnapshot* stored, bool prints,
                                                                const StateMembers* changed_members) {
  SnapshotLayout layout;
  std::optional<SnapshotSplices> found;
  // The blob's pages are found meanwhile, for the splices written into it.
  std::unique_ptr<SnapshotReach> reach = SnapshotReach::start(conn, stored);
  if (stored != nullptr && stored->layout.printed) {
    found = snapshot_splices(stored->layout, state, PrintWork{}, changed_members);
  } else if (stored != nullptr && stored->state) {
    found = snapshot_splices(*stored->state, stored->layout, state, changed_members);
  }
  std::optional<OpenedBlob> opened;
  if (reach) {
    opened = reach->take();
    reach.reset();
  }
  if (found && found->fits) {
    // Every member changed within its room: the text keeps its length.
    auto written = rows::write_splices(conn, stored->layout, found->splices, std::move(opened));
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) return std::move(found->layout);
  } else if (found) {
    opened.reset();
    // A member outgrew its room: the text is written afresh into a new
    // blob, which SQLite writes whole; its size is known, so it is encoded
    // once, straight into the blob. The prints found for the records stay
    // theirs.
    auto written = rows::write_new_blob(conn, found->layout.size, rows::laid_out_pieces(state, layout));
    if (!written) return std::unexpected(std::move(written.error()));
    if (found->layout.printed && layout.members.size() == found->layout.members.size()) {
      for (std::size_t m = 0; m < layout.members.size(); ++m) {
        layout.members[m].prints = std::move(found->layout.members[m].prints);
        layout.members[m].counters = std::move(found->layout.members[m].counters);
      }
      layout.printed = true;
    }
    return layout;
  }
  // No splices (or the stored text not as long as its layout says): the
  // whole text, written where it differs from what is stored when it is as
  // long.
  opened.reset();
  auto written = rows::write_snapshot(conn, std::nullopt, rows::laid_out_pieces(state, layout, prints));
  if (!written) return std::unexpected(std::move(written.error()));
  return layout;
}

[[nodiscard]] std::expected<void, AppError> insert_journal_row(Connection& conn, std::uint64_t revision, std::string_view kind,
                                                 std::string_view body) {
  return rows::insert_event(conn, revision, kind, body);
}

[[nodiscard]] std::expected<std::optional<EffectStatus>, AppError> effect_status(Connection& conn, const Uuid& command) {
  const std::string id = command.to_string();
  auto text = query_row(conn, "SELECT status FROM effect_outcomes WHERE command_id = ?1", {Text{id}},
                        [](const Row& r) { return r.text(0); });
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<EffectStatus>();
  for (EffectStatus s : {EffectStatus::Pending, EffectStatus::Acknowledged, EffectStatus::Interrupted}) {
    if (**text == effect_status_text(s)) return std::optional<EffectStatus>(s);
  }
  return std::unexpected(AppError::from_text("corrupt effect status"));
}

[[nodiscard]] std::expected<std::int64_t, AppError> acknowledge_outcome(Connection& conn, const Uuid& command) {
  const std::string id = command.to_string();
  return execute(conn, "UPDATE effect_outcomes SET status = 'Acknowledged' WHERE command_id = ?1", {Text{id}});
}

[[nodiscard]] std::expected<std::int64_t, AppError> acknowledge_pending_run(Connection& conn, const Uuid& run) {
  const std::string id = run.to_string();
  return execute(conn, "UPDATE effect_outcomes SET status = 'Acknowledged' WHERE command_id = ?1 AND status = 'Pending'",
                 {Text{id}});
}

[[nodiscard]] std::expected<std::int64_t, AppError> interrupt_pending_outcomes(Connection& conn) {
  return execute(conn, "UPDATE effect_outcomes SET status = 'Interrupted' WHERE status = 'Pending'");
}

[[nodiscard]] std::expected<bool, AppError> runtime_body_exists(Connection& conn, std::string_view body) {
  auto found = query_one_row(conn, "SELECT EXISTS(SELECT 1 FROM events WHERE kind = 'runtime' AND body = ?1)",
                             {Blob{body}}, [](const Row& r) { return r.integer(0); });
  if (!found) return std::unexpected(std::move(found.error()));
  return *found != 0;
}

[[nodiscard]] std::expected<void, AppError> compact(Connection& conn) {
  return run_script(conn, "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
}

}  // namespace zintu::store

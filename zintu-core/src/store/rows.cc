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

// The spaces a large text is stored with, a sixty-fourth of it (64 KiB at
// least): a commit that makes the text longer or shorter by less writes it
// over in place from its first change, taking up spaces or giving them back,
// where SQLite would write a row of another length whole. Readers take the
// spaces as the white space a JSON text may end with. A smaller text, cheap
// to write whole, is stored exactly.
std::size_t fresh_reserve(std::size_t text) {
  if (text < kHelpedSnapshotBytes) return 0;
  return std::max<std::size_t>(64 * 1024, text / 64);
}

// Whether a text of `text` bytes is written over in place into a blob of
// `blob` bytes: it fits, and leaves at most twice a fresh reserve of spaces
// (a text that shrank by more gets a new blob of its own size).
bool fits_in_place(std::size_t text, std::size_t blob) {
  return text <= blob && blob - text <= 2 * fresh_reserve(text);
}

// Hands `count` spaces to `put`, a piece at a time.
bool put_spaces(const std::function<bool(std::string_view)>& put, std::size_t count) {
  static const std::string spaces(kPieceBytes, ' ');
  while (count > 0) {
    const std::size_t n = std::min(count, spaces.size());
    if (!put(std::string_view(spaces.data(), n))) return false;
    count -= n;
  }
  return true;
}

// The snapshot row given a blob of zeros and the `size` bytes of `pieces`
// written into it, followed by a fresh reserve of spaces. Megabytes for a
// large state: the text is written into the blob in place, so SQLite builds
// no row holding another copy of it. The old blob is emptied first
// (empty_snapshot()) unless `emptied` says it was already. Returns the
// reserve written.
[[nodiscard]] std::expected<std::size_t, AppError> write_new_blob(Connection& conn, std::size_t size,
                                                                  const BlobPieces& pieces, bool emptied = false) {
  const std::size_t reserve = fresh_reserve(size);
  if (size + reserve > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(AppError::from_text("snapshot too large"));
  }
  if (!emptied) {
    if (auto r = empty_snapshot(conn); !r) return std::unexpected(std::move(r.error()));
  }
  auto updated = execute(conn, "UPDATE snapshot SET body = zeroblob(?1) WHERE slot = 1",
                         {static_cast<std::int64_t>(size + reserve)});
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (*updated != 1) return std::unexpected(AppError::from_text("snapshot row missing"));
  auto written = write_blob_in_pieces(conn, "snapshot", "body", 1, [&](const std::function<bool(std::string_view)>& put) {
    return pieces(put) && put_spaces(put, reserve);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return reserve;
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

// The size of a text written and of the reserve of spaces after it.
struct WrittenText {
  std::size_t size = 0;
  std::size_t reserve = 0;
};

// The snapshot written over the stored one where it differs when it fits in
// place (SQLite then rewrites only the pages that change), followed by spaces
// to the blob's end; else into a new blob. `size` is the text's size when
// known: none makes the pass over the stored snapshot count it.
[[nodiscard]] std::expected<WrittenText, AppError> write_snapshot(Connection& conn, std::optional<std::size_t> size,
                                                                  const BlobPieces& pieces) {
  if (auto blob = stored_blob_size(conn)) {
    std::size_t given = 0;
    const BlobPieces padded = [&](const std::function<bool(std::string_view)>& put) {
      given = 0;
      const bool all = pieces([&](std::string_view bytes) {
        given += bytes.size();
        return put(bytes);
      });
      return all && (!fits_in_place(given, *blob) || put_spaces(put, *blob - given));
    };
    std::optional<std::size_t> known;
    if (size) known = fits_in_place(*size, *blob) ? *blob : *size;
    auto changes = write_blob_changes(conn, "snapshot", "body", 1, padded, known);
    if (!changes) return std::unexpected(std::move(changes.error()));
    if (changes->filled) return WrittenText{given, *blob - given};
    if (!size) size = given;
  }
  if (!size) {
    std::size_t counted = 0;
    pieces([&counted](std::string_view piece) {
      counted += piece.size();
      return true;
    });
    size = counted;
  }
  auto reserve = write_new_blob(conn, *size, pieces);
  if (!reserve) return std::unexpected(std::move(reserve.error()));
  return WrittenText{*size, *reserve};
}

// write_snapshot(), then its journal row.
[[nodiscard]] std::expected<std::size_t, AppError> write_snapshot_and_event(Connection& conn, std::optional<std::size_t> size,
                                                              const BlobPieces& pieces, std::uint64_t revision,
                                                              std::string_view kind, std::string_view body) {
  auto written = write_snapshot(conn, size, pieces);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto r = insert_event(conn, revision, kind, body); !r) return std::unexpected(std::move(r.error()));
  return written->size;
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
  const std::size_t blob = stored.size + stored.reserve;
  if (opened) return opened->write_stretches(blob, stretches);
  return write_blob_stretches(conn, "snapshot", "body", 1, blob, stretches);
}

// The new text (`text` bytes, given by `pieces`) written over the stored one
// (laid out as `stored`) that `splices` turn into it: the splices in front
// of the first one that changes its length in place, then the new text from
// that one on, then spaces over what is left of the stored text. The blob
// keeps its size, and SQLite rewrites only the pages from that splice on.
// False when the blob is not as `stored` says or the text does not fit in
// it (the blob maybe written in part): the caller writes a new blob.
[[nodiscard]] std::expected<bool, AppError> write_in_reserve(Connection& conn, const SnapshotLayout& stored,
                                                             const std::vector<Splice>& splices, std::size_t text,
                                                             const BlobPieces& pieces, std::optional<OpenedBlob> opened) {
  const std::size_t blob_size = stored.size + stored.reserve;
  if (!opened) {
    auto reopened = OpenedBlob::open(conn, "snapshot", "body", 1);
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    opened.emplace(std::move(*reopened));
  }
  OpenedBlob& blob = *opened;
  if (blob.size() != blob_size || !fits_in_place(text, blob_size)) return false;
  std::size_t from = text;
  for (const Splice& s : splices) {
    if (s.text.size() != s.end - s.begin) {
      from = s.begin;
      break;
    }
    if (auto r = blob.write(s.begin, s.text); !r) return std::unexpected(std::move(r.error()));
  }
  std::size_t given = 0;
  std::optional<AppError> failed;
  pieces([&](std::string_view bytes) {
    const std::size_t offset = given;
    given += bytes.size();
    if (given > blob_size) return false;
    if (given <= from) return true;
    const std::size_t skip = from > offset ? from - offset : 0;
    auto written = blob.write(offset + skip, bytes.substr(skip));
    if (!written) failed = std::move(written.error());
    return written.has_value();
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (given != text) return false;
  // Spaces take the place of the stored text's end when the new one is shorter.
  std::size_t at = given;
  const bool spaced = put_spaces(
      [&](std::string_view spaces) {
        auto written = blob.write(at, spaces);
        if (!written) failed = std::move(written.error());
        at += spaces.size();
        return written.has_value();
      },
      stored.size > given ? stored.size - given : 0);
  if (!spaced) return std::unexpected(std::move(*failed));
  return true;
}

}  // namespace rows

[[nodiscard]] std::expected<std::size_t, AppError> write_state_in_pieces(Connection& conn, const domain::AppState& state,
                                                           std::string_view kind, std::string_view body) {
  SnapshotLayout layout;
  return rows::write_snapshot_and_event(conn, std::nullopt, rows::laid_out_pieces(state, layout), state.revision,
                                        kind, body);
}

std::unique_ptr<SnapshotEmptying> SnapshotEmptying::start(Connection& conn, const WrittenSnapshot* stored,
                                                          const domain::AppState& state) {
  // A text stored with spaces after it is written over in place instead.
  if (stored == nullptr || stored->layout.size < kHelpedSnapshotBytes || stored->layout.reserve > 0 ||
      !counts_differ(stored->layout, state)) {
    return nullptr;
  }
  std::unique_ptr<SnapshotEmptying> emptying(new SnapshotEmptying);
  emptying->helper_ = HelperThreads::start([&conn, self = emptying.get()]() noexcept {
    try {
      self->result_ = rows::empty_snapshot(conn);
    } catch (...) {
      self->result_.reset();  // out of memory: wait() reports that it did not run
    }
  });
  // No helper free: the blob is emptied when the new one is written.
  if (!emptying->helper_) return nullptr;
  return emptying;
}

std::expected<void, AppError> SnapshotEmptying::wait() {
  helper_.wait();
  if (!result_) return std::unexpected(AppError::from_text("snapshot emptying did not run"));
  return *result_;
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
                                                                std::unique_ptr<SnapshotEmptying> emptying,
                                                                const StateMembers* changed_members) {
  SnapshotLayout layout;
  std::optional<SnapshotSplices> found;
  // SQLite's freeing of a megabytes-long blob (each page of its chain read
  // and, under secure delete, written over with zeros) takes about as long
  // as the walk that finds the changed records, and needs nothing from it:
  // a text that will change length has its old blob emptied meanwhile.
  if (!emptying) emptying = SnapshotEmptying::start(conn, stored, state);
  // A text that keeps its length has its blob's pages found meanwhile, for
  // the splices written into it.
  std::unique_ptr<SnapshotReach> reach = emptying ? nullptr : SnapshotReach::start(conn, stored);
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
  const bool emptied = emptying != nullptr;
  if (emptying) {
    if (auto r = emptying->wait(); !r) return std::unexpected(std::move(r.error()));
    emptying.reset();
  }
  // The prints found for the records stay theirs in a text encoded afresh.
  const auto keep_prints = [&layout, &found] {
    if (found->layout.printed && layout.members.size() == found->layout.members.size()) {
      for (std::size_t m = 0; m < layout.members.size(); ++m) {
        layout.members[m].prints = std::move(found->layout.members[m].prints);
        layout.members[m].counters = std::move(found->layout.members[m].counters);
      }
      layout.printed = true;
    }
  };
  if (found && found->same_lengths && !emptied) {
    auto written = rows::write_splices(conn, stored->layout, found->splices, std::move(opened));
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) {
      found->layout.reserve = stored->layout.reserve;
      return std::move(found->layout);
    }
  } else if (found) {
    const std::size_t blob = stored->layout.size + stored->layout.reserve;
    if (!emptied && stored->layout.reserve > 0 && rows::fits_in_place(found->layout.size, blob)) {
      // A text of another length that fits in the stored blob's spaces: the
      // stored text from its first change on, encoded once.
      auto written = rows::write_in_reserve(conn, stored->layout, found->splices, found->layout.size,
                                            rows::laid_out_pieces(state, layout), std::move(opened));
      if (!written) return std::unexpected(std::move(written.error()));
      if (*written) {
        keep_prints();
        layout.reserve = blob - layout.size;
        return layout;
      }
    }
    opened.reset();
    // A text of another length is a new blob, which SQLite writes whole:
    // its size is known, so it is encoded once, straight into the blob.
    auto reserve = rows::write_new_blob(conn, found->layout.size, rows::laid_out_pieces(state, layout), emptied);
    if (!reserve) return std::unexpected(std::move(reserve.error()));
    keep_prints();
    layout.reserve = *reserve;
    return layout;
  }
  // No splices (or the stored text not as long as its layout says): the
  // whole text, written where it differs from what is stored, which after
  // an emptying is nothing.
  opened.reset();
  auto written = rows::write_snapshot(conn, std::nullopt, rows::laid_out_pieces(state, layout, prints));
  if (!written) return std::unexpected(std::move(written.error()));
  layout.reserve = written->reserve;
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

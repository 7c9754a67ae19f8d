#pragma once
// The snapshot row, the journal rows and the effect outcome status.
//
// The snapshot table holds one row (slot 1, format 1) whose body is the whole
// state as compact JSON; the journal holds one row per revision from 0 up to
// the snapshot's revision, without gaps. These operations read and write the
// rows in the caller's transaction; none of them begins, commits or rolls
// back. Called on the store's connection under the host's store lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/store/sql.h"

namespace zintu::store {

//! The status of a command's effects, kept in the effect_outcomes table.
enum class EffectStatus : std::uint8_t {
  Pending = 1,
  Acknowledged = 2,
  Interrupted = 3,
};

//! "Pending", "Acknowledged" or "Interrupted".
std::string_view effect_status_text(EffectStatus status);

//! The largest revision the signed 64-bit revision column holds.
inline constexpr std::uint64_t kMaxRevision = 9'223'372'036'854'775'807ULL;

//! "out of range integral type conversion attempted": an integer that does not
//! fit the type it is converted to (a revision column and the state's revision).
AppError integer_conversion_error();

//! A revision as the column's signed integer; above kMaxRevision fails with
//! "out of range integral type conversion attempted".
[[nodiscard]] std::expected<std::int64_t, AppError> revision_column(std::uint64_t revision);

//! Advances `revision` by one, or fails with "revision exhausted" (leaving it
//! unchanged) when it is already kMaxRevision or more.
[[nodiscard]] std::expected<void, AppError> advance_revision(std::uint64_t& revision);

//! Reads the snapshot row's body. An absent or unreadable row fails with
//! "missing Zintu snapshot" over the database error; a format other than 1
//! with "unsupported snapshot format {}" (the body is not read then).
[[nodiscard]] std::expected<std::string, AppError> read_snapshot_body(Connection& conn);
//! read_snapshot_body() without a copy: `use` gets the body where SQLite holds
//! it, valid during the call only, and its result is the result. The failures
//! of the row and its format come first, as there.
[[nodiscard]] std::expected<void, AppError> use_snapshot_body(
    Connection& conn, const std::function<std::expected<void, AppError>(std::string_view)>& use);

//! The journal's row count and highest revision (none when it is empty).
struct JournalExtent {
  std::int64_t count = 0;
  std::optional<std::int64_t> max;
};

//! Counts the journal: one pass over all its rows.
[[nodiscard]] std::expected<JournalExtent, AppError> read_journal_extent(Connection& conn);

//! The journal's highest revision alone, none when it is empty: one step down
//! its primary key, whatever the journal's length.
[[nodiscard]] std::expected<std::optional<std::int64_t>, AppError> latest_journal_revision(Connection& conn);

//! Checks a journal extent against the snapshot's `revision`: above
//! kMaxRevision is the integer conversion error; an empty journal, another
//! highest revision or a gap is "snapshot/journal revision mismatch".
[[nodiscard]] std::expected<void, AppError> check_journal_extent(const JournalExtent& journal, std::uint64_t revision);

//! read_journal_extent() and check_journal_extent() in one.
[[nodiscard]] std::expected<void, AppError> check_journal_revisions(Connection& conn, std::uint64_t revision);

//! Replaces the snapshot body with `snapshot` and inserts the journal row
//! (`revision`, `kind`, `body`). When no snapshot row (or more than one) was
//! updated: "snapshot row missing", and no event is inserted. A revision the
//! journal already holds fails on its primary key.
[[nodiscard]] std::expected<void, AppError> write_snapshot_and_event(Connection& conn, std::string_view snapshot,
                                                       std::uint64_t revision, std::string_view kind,
                                                       std::string_view body);

//! The effect outcome status of a command; none when it has no row. A stored
//! text other than the three fails with "corrupt effect status".
[[nodiscard]] std::expected<std::optional<EffectStatus>, AppError> effect_status(Connection& conn, const Uuid& command);

//! Marks a command's outcome "Acknowledged" whatever its status; returns the rows changed.
[[nodiscard]] std::expected<std::int64_t, AppError> acknowledge_outcome(Connection& conn, const Uuid& command);
//! Marks the outcome of the command that began `run` "Acknowledged" only when it is
//! "Pending"; returns the rows changed.
[[nodiscard]] std::expected<std::int64_t, AppError> acknowledge_pending_run(Connection& conn, const Uuid& run);
//! Marks every "Pending" outcome "Interrupted"; returns how many changed.
[[nodiscard]] std::expected<std::int64_t, AppError> interrupt_pending_outcomes(Connection& conn);

//! Whether a "runtime" journal row holds exactly these body bytes.
[[nodiscard]] std::expected<bool, AppError> runtime_body_exists(Connection& conn, std::string_view body);

//! Rewrites the database file and truncates the write-ahead log; must run
//! outside any transaction.
[[nodiscard]] std::expected<void, AppError> compact(Connection& conn);

}  // namespace zintu::store

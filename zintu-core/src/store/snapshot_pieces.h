#pragma once
// Writing a large snapshot into its row a piece at a time: the text is
// encoded once to learn its size, the row gets a blob of zeros of that size,
// and the text is encoded again straight into the blob, so that neither the
// host nor SQLite ever holds the whole text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/store/sql.h"

#include "store/helper_threads.h"
#include "store/snapshot_layout.h"

struct sqlite3_blob;

namespace zintu::store {

//! Gives the bytes of a blob in order, each piece through `put`; returns
//! false once `put` refused one.
using BlobPieces = std::function<bool(const std::function<bool(std::string_view)>& put)>;

//! write_blob_in_place() with the bytes given by `pieces`, which must fill
//! the blob exactly ("blob size differs from the bytes written into it").
[[nodiscard]] std::expected<void, AppError> write_blob_in_pieces(Connection& conn, const char* table, const char* column,
                                                   std::int64_t rowid, const BlobPieces& pieces);

//! Reads the BLOB `column` of row `rowid` of `table` into the memory that
//! `memory` gives for its size, a mebibyte at a time; false when `memory`
//! gave none (nothing read).
[[nodiscard]] std::expected<bool, AppError> read_blob_into(Connection& conn, const char* table, const char* column,
                                             std::int64_t rowid, const std::function<char*(std::size_t size)>& memory);

//! What write_blob_changes() found: the bytes the pieces hold, and whether
//! they filled the blob exactly.
struct BlobChanges {
  std::size_t given = 0;
  bool filled = false;
};

//! Writes the pieces into the blob only where they differ from what it holds,
//! so that SQLite rewrites only the pages that change. Past an eighth of the
//! blob (a mebibyte at least) of changes the pieces are only counted; when
//! they fill the blob all the same, they are given again and compared to
//! the end. When they do not fill it exactly (`filled` false), what they
//! hold is counted to the end and the blob is left partly written: the
//! caller rewrites it whole. A `size` known to differ from the blob's is not
//! compared at all.
[[nodiscard]] std::expected<BlobChanges, AppError> write_blob_changes(Connection& conn, const char* table, const char* column,
                                                        std::int64_t rowid, const BlobPieces& pieces,
                                                        std::optional<std::size_t> size = std::nullopt);

//! Bytes to write at an offset of a blob.
struct BlobStretch {
  std::size_t offset = 0;
  std::string_view bytes;
};

//! Writes each stretch over the bytes at its offset of a blob of `size`
//! bytes, in place (SQLite rewrites only the pages they touch). False, with
//! nothing written, when the blob is of another size.
[[nodiscard]] std::expected<bool, AppError> write_blob_stretches(Connection& conn, const char* table, const char* column,
                                                  std::int64_t rowid, std::size_t size,
                                                  std::span<const BlobStretch> stretches);

//! A row's blob opened for writing and kept open: once one access has
//! reached its end, every later one finds its place at once. (SQLite finds
//! a byte of a long blob by following the chain of its pages from the first
//! one, reading each page, and keeps what it found in the open blob only.)
//! Closed by its destructor.
class OpenedBlob {
 public:
  [[nodiscard]] static std::expected<OpenedBlob, AppError> open(Connection& conn, const char* table, const char* column,
                                                  std::int64_t rowid);
  OpenedBlob(OpenedBlob&& other) noexcept
      : conn_(other.conn_), blob_(std::exchange(other.blob_, nullptr)) {}
  OpenedBlob(const OpenedBlob&) = delete;
  OpenedBlob& operator=(const OpenedBlob&) = delete;
  OpenedBlob& operator=(OpenedBlob&& other) noexcept {
    if (this != &other) {
      close();
      conn_ = other.conn_;
      blob_ = std::exchange(other.blob_, nullptr);
    }
    return *this;
  }
  ~OpenedBlob() { close(); }

  //! Reads the blob's last byte, so that every page of it is found.
  [[nodiscard]] std::expected<void, AppError> reach_end();
  //! The blob's size in bytes.
  [[nodiscard]] std::size_t size() const;
  //! Writes `bytes` at `offset`, inside the blob; it stays open.
  [[nodiscard]] std::expected<void, AppError> write(std::size_t offset, std::string_view bytes);
  //! write_blob_stretches() through this blob, which it closes.
  [[nodiscard]] std::expected<bool, AppError> write_stretches(std::size_t size, std::span<const BlobStretch> stretches);

 private:
  OpenedBlob(Connection& conn, sqlite3_blob* blob) : conn_(&conn), blob_(blob) {}
  void close();
  Connection* conn_;
  sqlite3_blob* blob_;
};

//! write_snapshot_and_event() of `state` as write_with_layout() writes it,
//! in pieces; the state's revision is the journal row's. A text as long as
//! the stored one is encoded once and only its changed bytes are written;
//! another length is encoded once more into a new blob. Returns the size of
//! the text.
[[nodiscard]] std::expected<std::size_t, AppError> write_state_in_pieces(Connection& conn, const domain::AppState& state,
                                                           std::string_view kind, std::string_view body);

//! From this size a snapshot's blob has its pages found (SnapshotReach) on
//! a helper thread while the records that changed are found: below it,
//! handing the work over costs about what it saves.
inline constexpr std::size_t kHelpedSnapshotBytes = 4 * 1024 * 1024;

//! The stored snapshot's blob opened and its end reached (OpenedBlob) by a
//! helper thread (helper_threads.h), while the caller finds the records that
//! changed, work that does not use the connection: for a large text, following its chain
//! of pages costs about a millisecond, which the splices written afterwards
//! then do not wait for.
class SnapshotReach {
 public:
  //! Starts when the text laid out by `stored` is kHelpedSnapshotBytes or
  //! more; none otherwise, or when no helper is free.
  static std::unique_ptr<SnapshotReach> start(Connection& conn, const WrittenSnapshot* stored);
  SnapshotReach(const SnapshotReach&) = delete;
  SnapshotReach& operator=(const SnapshotReach&) = delete;
  //! Waits for the helper; the blob, if still open, is closed.
  ~SnapshotReach() = default;

  //! Waits for the helper: the blob opened with its end reached, or none
  //! when SQLite failed at either (the caller opens it again itself).
  std::optional<OpenedBlob> take();

 private:
  SnapshotReach() = default;

  std::optional<OpenedBlob> blob_;  // set by the helper
  HelperThreads::Handle helper_;    // last: waited for first
};

//! Only the snapshot of `state` (its compact JSON with each member's room,
//! write_with_layout()), no journal row. Given the layout of the stored text
//! with its state or its prints (`stored`), only the records that differ
//! from it are encoded, and each member changed is written within its room,
//! in place, the text keeping its length; when one outgrows its room the
//! text is encoded once into a new blob; without a layout the text is
//! encoded in pieces and written where it differs from the stored one.
//! Returns the layout of the text: printed when `stored` was, or when the
//! whole text was written and `prints` asked for. `changed_members`, when
//! given, holds every member besides the revision in which `state` can
//! differ from the state whose text `stored` lays out.
[[nodiscard]] std::expected<SnapshotLayout, AppError> write_snapshot_laid_out(Connection& conn, const domain::AppState& state,
                                                                const WrittenSnapshot* stored, bool prints = false,
                                                                const StateMembers* changed_members = nullptr);

//! Only the journal row (`revision`, `kind`, `body`) of a change whose
//! snapshot is written later in the same transaction.
[[nodiscard]] std::expected<void, AppError> insert_journal_row(Connection& conn, std::uint64_t revision, std::string_view kind,
                                                 std::string_view body);

//! Gives back the memory of the bytes before an offset of a body being read.
using ReleaseBefore = std::function<void(std::size_t offset)>;

//! use_snapshot_body() that reads a body of `large` bytes and more into
//! memory of its own, a piece at a time, and hands `use` the body with a
//! ReleaseBefore for it: bytes given back read as zeros afterwards. A
//! smaller body is used where SQLite holds it, without a ReleaseBefore.
[[nodiscard]] std::expected<void, AppError> use_snapshot_body_releasing(
    Connection& conn, std::size_t large,
    const std::function<std::expected<void, AppError>(std::string_view body, const ReleaseBefore& release)>& use);

}  // namespace zintu::store

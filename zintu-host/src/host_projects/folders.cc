/*
 * Keeps folder records as JSON rows in SQLite and decides whether a recorded folder may still be
 * used. Writes and reads share one size bound, and each lookup compares the JSON with the columns
 * it was found by. Before use, usable_folder_record takes a record through its state checks and
 * then through verify_folder_identity, which compares it with the directory now on disk and with
 * the data directory. The remaining functions derive lists, names and agent choices from these
 * records and the application state.
 */
#include "host_projects/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "host_projects/store.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/utf8.h"

namespace zintu::host_projects {
namespace {

// The first insert fixes a row's desktop and path. On an id conflict only `removed` and `record`
// change, and if the desktop or path differs the WHERE clause leaves the row as it was.
constexpr std::string_view kUpsert =
    "INSERT INTO folders(id, desktop, path, removed, record) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(id) DO UPDATE SET removed=excluded.removed, record=excluded.record\n"
    "WHERE desktop=excluded.desktop AND path=excluded.path";

[[nodiscard]] std::expected<std::string, AppError> row_text(const store::Row& row) { return row.text(0); }

// Keeps three outcomes apart for the lookups: a failed query or an unreadable record is an error,
// a missing row is an empty optional, and a found row is the parsed record.
[[nodiscard]] std::expected<std::optional<FolderRecord>, AppError> parse_optional(std::expected<std::optional<std::string>, AppError> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<FolderRecord>();
  auto record = parse_folder_record(**text);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<FolderRecord>(std::move(*record));
}

}  // namespace

// These keys are the stored form of a folder, so renaming one changes what parse_folder_record
// looks for in rows already written.
const json::Record& json_description(json::Tag<FolderRecord>) {
  static constexpr json::Field kFields[] = {
      json::field<&FolderRecord::id>("id"),         json::field<&FolderRecord::desktop>("desktop"),
      json::field<&FolderRecord::name>("name"),     json::field<&FolderRecord::path>("path"),
      json::field<&FolderRecord::device>("device"), json::field<&FolderRecord::inode>("inode"),
      json::field<&FolderRecord::volume>("volume"), json::field<&FolderRecord::removed>("removed"),
  };
  static constexpr json::Record kRecord = json::record("FolderRecord", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<AvailableFolder>) {
  static constexpr json::Field kFields[] = {
      json::field<&AvailableFolder::id>("id"),
      json::field<&AvailableFolder::desktop>("desktop"),
      json::field<&AvailableFolder::name>("name"),
      json::field<&AvailableFolder::path>("path"),
  };
  static constexpr json::Record kRecord = json::record("AvailableFolder", kFields);
  return kRecord;
}

// The path must be absolute and plain, because parse_folder_record refuses the row otherwise when
// it is read back.
[[nodiscard]] std::expected<void, AppError> upsert_folder_record(store::Connection& db, const FolderRecord& record) {
  if (!os::is_valid_utf8(record.path)) return std::unexpected(refusal(kFolderPathsUtf8));
  const std::string text = json::to_json(record);
  // The bound is on the whole JSON text, not on the path or name alone, and parse_folder_record
  // applies the same one. A text of exactly kRecordBound bytes passes both.
  if (text.size() > kRecordBound) return std::unexpected(refusal(kFolderTooLarge));
  const std::string id = record.id.to_string();
  const std::string desktop = record.desktop.to_string();
  auto done = store::execute(db, kUpsert,
                             {store::Text{id}, store::Text{desktop}, store::Text{record.path},
                              std::int64_t{record.removed ? 1 : 0}, store::Text{text}});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

[[nodiscard]] std::expected<FolderRecord, AppError> parse_folder_record(std::string_view text) {
  if (text.size() > kRecordBound) return std::unexpected(refusal(kFolderTooLarge));
  auto record = json::from_text<FolderRecord>(text);
  if (!record) return std::unexpected(std::move(record.error()));
  // Later steps hand this path straight to the file system, so a relative one would depend on the
  // host's working directory.
  if (!os::absolute_plain_path(record->path)) return std::unexpected(refusal(kInvalidFolderPath));
  return std::move(*record);
}

[[nodiscard]] std::expected<std::optional<FolderRecord>, AppError> folder_record_by_id(store::Connection& db, const Uuid& id) {
  const std::string key = id.to_string();
  auto record = parse_optional(store::query_row(db, "SELECT record FROM folders WHERE id=?1", {store::Text{key}}, row_text));
  // The id stands both in the column and inside the JSON; a row whose two copies disagree is
  // refused rather than returned under the wrong id.
  if (record && *record && (*record)->id != id) return std::unexpected(refusal(kFolderIdentityMismatch));
  return record;
}

// Finds removed folders too, since the query does not look at `removed`; a caller that wants only
// live ones must test the flag. The path is matched as text, without resolving links.
[[nodiscard]] std::expected<std::optional<FolderRecord>, AppError> folder_record_by_path(store::Connection& db, const Uuid& desktop,
                                                                          std::string_view path) {
  if (!os::is_valid_utf8(path)) return std::unexpected(refusal(kFolderPathsUtf8));
  const std::string key = desktop.to_string();
  auto record = parse_optional(store::query_row(db, "SELECT record FROM folders WHERE desktop=?1 AND path=?2",
                                                {store::Text{key}, store::Text{path}}, row_text));
  if (record && *record && ((*record)->desktop != desktop || (*record)->path != path)) {
    return std::unexpected(refusal(kFolderIdentityMismatch));
  }
  return record;
}

[[nodiscard]] std::expected<std::vector<FolderRecord>, AppError> list_folder_records(store::Connection& db) {
  // Rowid order gives registration order, and an update through kUpsert keeps a row's place.
  auto stmt = store::Statement::prepare(db, "SELECT id, record FROM folders ORDER BY rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<FolderRecord> records;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return records;
    // Tested only once a further row has been found, so exactly kFolderRowLimit rows still
    // succeed. One more fails the whole list instead of cutting it short.
    if (records.size() == kFolderRowLimit) return std::unexpected(refusal(kFolderCountLimit));
    auto id = stmt->row().text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto text = stmt->row().text(1);
    if (!text) return std::unexpected(std::move(text.error()));
    auto record = parse_folder_record(*text);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->id.to_string() != *id) return std::unexpected(refusal(kFolderIdentityMismatch));
    records.push_back(std::move(*record));
  }
}

[[nodiscard]] std::expected<std::vector<AvailableFolder>, AppError> available_folders_of_desktop(store::Connection& db,
                                                                                  const Uuid& desktop) {
  // Reads the rows of all desktops and filters afterwards, so an unreadable row or an exceeded row
  // limit fails the call even when the cause lies in another desktop.
  auto records = list_folder_records(db);
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<AvailableFolder> folders;
  for (FolderRecord& r : *records) {
    if (r.desktop == desktop && !r.removed) folders.push_back({r.id, r.desktop, std::move(r.name), std::move(r.path)});
  }
  return folders;
}

// An agent without a row gives an empty optional, while a stored text that is no UUID is an error,
// so damage is not mistaken for having no folder.
[[nodiscard]] std::expected<std::optional<Uuid>, AppError> direct_folder_of_agent(store::Connection& db, const Uuid& agent) {
  const std::string key = agent.to_string();
  auto text = store::query_row(db, "SELECT folder FROM direct_folders WHERE agent=?1", {store::Text{key}}, row_text);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Uuid>();
  auto folder = Uuid::parse(**text);
  if (!folder) return std::unexpected(refusal(kInvalidDirectFolder));
  return std::optional<Uuid>(*folder);
}

[[nodiscard]] std::expected<FolderIdentity, AppError> open_folder_identity(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component only; links higher up are caught by
  // the realpath comparison in verify_folder_identity.
  const int fd = os::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(sys_error("open", path, errno));
  UniqueFd dir(fd);
  struct stat st{};
  // Asking the open descriptor rather than the path ties device and inode to the directory that
  // was opened, even if the name is given to another one meanwhile.
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(sys_error("fstat", path, errno));
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), std::nullopt};
}

// Whether one directory is the other or lies inside it, in either direction. Directories are
// compared by device and inode, not by text, so two spellings of one place still match. Both paths
// must exist, or the failed stat is returned as an error.
[[nodiscard]] std::expected<bool, AppError> paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0) return std::unexpected(sys_error("stat", a.native(), errno));
  if (::stat(b.c_str(), &sb) != 0) return std::unexpected(sys_error("stat", b.native(), errno));
  // Walks up from `from` through ".." to the root, looking for `target`.
  auto reaches = [](const std::filesystem::path& from, const struct stat& target) -> std::expected<bool, AppError> {
    std::string at = from.native();
    struct stat st{};
    for (int depth = 0; depth < 4096; ++depth) {
      if (::stat(at.c_str(), &st) != 0) return std::unexpected(sys_error("stat", at, errno));
      if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) return true;
      struct stat parent{};
      // From /d/x/y with /d as target, the walk tests /d/x/y, /d/x/y/.. and /d/x/y/../.., and the
      // last has the inode of /d, so it answers true.
      const std::string up = at + "/..";
      if (::stat(up.c_str(), &parent) != 0) return std::unexpected(sys_error("stat", up, errno));
      // The parent of the root is the root itself, which is what ends the walk when the target is
      // not above the start.
      if (parent.st_dev == st.st_dev && parent.st_ino == st.st_ino) return false;  // the root
      at = up;
    }
    return false;
  };
  auto up_from_a = reaches(a, sb);
  // Returns early on an error as well as on a hit; only a clean "no" goes on to test whether `b`
  // lies under `a`.
  if (!up_from_a || *up_from_a) return up_from_a;
  return reaches(b, sa);
}

[[nodiscard]] std::expected<void, AppError> verify_folder_identity(store::Connection& db, const FolderRecord& record,
                                                     const std::filesystem::path& data_dir) {
  char resolved[PATH_MAX];
  if (::realpath(record.path.c_str(), resolved) == nullptr) {
    return std::unexpected(AppError::wrap(sys_error("realpath", record.path, errno), std::string(kFolderUnavailable)));
  }
  // A link anywhere in the path makes the resolved text differ, so the record is usable only while
  // its path leads directly to the folder.
  if (!os::same_path(resolved, record.path)) return std::unexpected(refusal(kFolderResolvesElsewhere));
  auto now = open_folder_identity(record.path);
  if (!now) return std::unexpected(std::move(now.error()));
  // A directory deleted and recreated at the same path normally has another inode, so an equal
  // path alone is not accepted as the same folder. Without a recorded volume, device and inode
  // must both match.
  const bool same = record.volume ? (now->volume == record.volume && now->inode == record.inode)
                                  : (now->device == record.device && now->inode == record.inode);
  if (!same) return std::unexpected(refusal(kFolderReplaced));
  // Neither may contain the other: work in a folder above the data directory could reach the
  // host's own files, and a folder below it would be part of them.
  auto overlap = paths_overlap(record.path, data_dir);
  if (!overlap) return std::unexpected(std::move(overlap.error()));
  if (*overlap) return std::unexpected(refusal(kFolderOverlapsData));
  if (!record.volume && now->volume) {
    FolderRecord updated = record;
    updated.volume = now->volume;
    return upsert_folder_record(db, updated);
  }
  return {};
}

// The caller supplies the refusal texts, so each can word the same failure for its own operation.
// An empty `desktop` accepts a folder of any desktop.
[[nodiscard]] std::expected<FolderRecord, AppError> usable_folder_record(store::Connection& db, const Uuid& id,
                                                           const std::optional<Uuid>& desktop,
                                                           const FolderRefusals& refusals,
                                                           const std::filesystem::path& data_dir) {
  auto record = folder_record_by_id(db, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(refusal(refusals.not_registered));
  // Tested before the desktop, so a removed folder of another desktop is reported as removed.
  if ((*record)->removed) return std::unexpected(refusal(refusals.removed));
  if (desktop && (*record)->desktop != *desktop) return std::unexpected(refusal(refusals.other_desktop));
  // Comes last because it touches the file system, which the checks on the row alone do not need.
  if (auto verified = verify_folder_identity(db, **record, data_dir); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return std::move(**record);
}

// Takes the first candidate that is not blank, then the last path component, then a fixed word, so
// the result is never empty. With "  ", "" and /srv/app the name is "app".
std::string folder_display_name(std::string_view first, std::string_view second, std::string_view path) {
  for (std::string_view candidate : {first, second}) {
    if (!os::trim_ascii_space(candidate).empty()) return std::string(os::trim_ascii_space(candidate));
  }
  const auto parts = os::path_components(path);
  if (!parts.empty() && parts.back() != ".." && os::is_valid_utf8(parts.back()) &&
      !os::trim_ascii_space(parts.back()).empty()) {
    return std::string(os::trim_ascii_space(parts.back()));
  }
  return "Workspace";
}

std::vector<AgentChoice> desktop_agent_choices(const domain::SharedList<domain::Agent>& agents, const Uuid& desktop) {
  std::vector<AgentChoice> choices;
  for (const domain::Agent& a : agents) {
    if (a.desktop != desktop) continue;
    // An agent being cancelled has not stopped yet and counts as running. The flag in the choice
    // is true only for an agent that is neither running nor has full access; the others are still
    // listed, with false.
    const bool running = a.status == domain::AgentStatus::Running || a.status == domain::AgentStatus::Cancelling;
    choices.push_back({a.name, a.id, a.config.permission != domain::Permission::FullAccess && !running});
  }
  return choices;
}

}  // namespace zintu::host_projects

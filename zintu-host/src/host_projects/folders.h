#pragma once
// Registered folders: folders of this machine that the user offered to a
// desktop, kept in the `folders` table of the project store with their
// identity on disk, and the direct-folder association of an agent that works
// in one of them without a private copy.
//
// Every operation that takes a connection runs under the project store lock
// held by its caller. A folder row is never deleted, only marked removed.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/agent.h"
#include "zintu/domain/shared_list.h"
#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/store/sql.h"

namespace zintu::host_projects {

inline constexpr std::string_view kFolderPathsUtf8 = "Registered folder paths must be UTF-8";
inline constexpr std::string_view kFolderTooLarge = "Folder registration is too large";
inline constexpr std::string_view kInvalidFolderPath = "Invalid registered folder path";
inline constexpr std::string_view kFolderIdentityMismatch = "Registered folder identity mismatch";
inline constexpr std::string_view kFolderCountLimit = "Registered folder count exceeds its limit";
inline constexpr std::string_view kInvalidDirectFolder = "Invalid direct-folder association";
inline constexpr std::string_view kFolderUnavailable = "The registered folder is unavailable";
inline constexpr std::string_view kFolderResolvesElsewhere = "The registered folder path now resolves elsewhere";
inline constexpr std::string_view kFolderReplaced =
    "The registered folder was replaced or remounted. Choose it again to confirm the current folder; there is no "
    "need to remove it.";
inline constexpr std::string_view kFolderOverlapsData = "The registered folder overlaps Zintu app data";

//! The bound of a stored record's JSON text, in bytes.
inline constexpr std::size_t kRecordBound = 65536;
//! At most this many folder rows are listed.
inline constexpr std::size_t kFolderRowLimit = 256;

//! One registered folder; its JSON keys in declaration order.
struct FolderRecord {
  Uuid id;
  Uuid desktop;
  std::string name;
  //! Absolute, as the user chose it.
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  //! The volume holding the folder when the platform reports one; never on Linux.
  std::optional<Uuid> volume;
  bool removed = false;
  friend bool operator==(const FolderRecord&, const FolderRecord&) = default;
};

//! A folder as listings offer it.
struct AvailableFolder {
  Uuid id;
  Uuid desktop;
  std::string name;
  std::string path;
  friend bool operator==(const AvailableFolder&, const AvailableFolder&) = default;
};

const json::Record& json_description(json::Tag<FolderRecord>);
const json::Record& json_description(json::Tag<AvailableFolder>);

//! What identifies a folder on disk now.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<Uuid> volume;
};

//! Writes `record`: a new id inserts a row; an existing id updates `removed`
//! and the record only when its desktop and path are the stored ones, and
//! otherwise leaves the row as it is and still succeeds.
[[nodiscard]] std::expected<void, AppError> upsert_folder_record(store::Connection& db, const FolderRecord& record);
[[nodiscard]] std::expected<FolderRecord, AppError> parse_folder_record(std::string_view text);
[[nodiscard]] std::expected<std::optional<FolderRecord>, AppError> folder_record_by_id(store::Connection& db, const Uuid& id);
[[nodiscard]] std::expected<std::optional<FolderRecord>, AppError> folder_record_by_path(store::Connection& db, const Uuid& desktop,
                                                                          std::string_view path);
//! Every row in insertion order; a 257th row fails the listing.
[[nodiscard]] std::expected<std::vector<FolderRecord>, AppError> list_folder_records(store::Connection& db);
//! The desktop's folders that are not removed, in insertion order.
[[nodiscard]] std::expected<std::vector<AvailableFolder>, AppError> available_folders_of_desktop(store::Connection& db,
                                                                                  const Uuid& desktop);
[[nodiscard]] std::expected<std::optional<Uuid>, AppError> direct_folder_of_agent(store::Connection& db, const Uuid& agent);

//! Opens `path` as a directory without following a final link and reads its identity.
[[nodiscard]] std::expected<FolderIdentity, AppError> open_folder_identity(const std::string& path);
//! Whether `a` and `b` are the same directory or one contains the other,
//! compared by device and inode with links followed.
[[nodiscard]] std::expected<bool, AppError> paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);
//! Checks that the registered folder is still the folder that was registered,
//! reached by its own path, and apart from the data directory `data_dir`.
[[nodiscard]] std::expected<void, AppError> verify_folder_identity(store::Connection& db, const FolderRecord& record,
                                                     const std::filesystem::path& data_dir);

//! How a caller refuses a registered folder that cannot serve it.
struct FolderRefusals {
  std::string_view not_registered;  //!< no folder has the id
  std::string_view removed;         //!< the user removed it
  std::string_view other_desktop;   //!< it belongs to another desktop than the one named
};
//! The folder `id`: registered, not removed, of `desktop` when one is named,
//! and still the folder that was registered (verify_folder_identity).
[[nodiscard]] std::expected<FolderRecord, AppError> usable_folder_record(store::Connection& db, const Uuid& id,
                                                           const std::optional<Uuid>& desktop,
                                                           const FolderRefusals& refusals,
                                                           const std::filesystem::path& data_dir);

//! The first non-blank of `first`, `second` and the path's last component, trimmed; else "Workspace".
std::string folder_display_name(std::string_view first, std::string_view second, std::string_view path);

//! One agent of a desktop as the projects view offers it.
struct AgentChoice {
  std::string name;
  Uuid id;
  //! Neither full access nor running.
  bool selectable = false;
  friend bool operator==(const AgentChoice&, const AgentChoice&) = default;
};
std::vector<AgentChoice> desktop_agent_choices(const domain::SharedList<domain::Agent>& agents, const Uuid& desktop);

}  // namespace zintu::host_projects

#pragma once
// The host's two receipt files in the data directory: the plugin installation
// receipts ("skill-plugin-receipts.json": which installed skills belong to
// which marketplace plugin, and whether its installation completed) and the
// update receipts ("skill-update-receipts.json": skills whose package update
// did not finish). Both are private files read whole within a bound and
// replaced atomically; nothing is cached between operations.
//
// Callers hold the skills lock (service.h) around every read, change and
// write; the files have no lock of their own.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "host_skills/skills_service.h"
#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/os/unique_fd.h"
#include "zintu/skills/records.h"

namespace zintu::host_skills {

inline constexpr std::string_view kPluginReceiptsFile = "skill-plugin-receipts.json";
inline constexpr std::string_view kUpdateReceiptsFile = "skill-update-receipts.json";
inline constexpr std::size_t kMostPluginReceiptBytes = 1 << 20;
inline constexpr std::size_t kMostUpdateReceiptBytes = 128 << 10;

//! One installed member of a plugin.
struct ReceiptSkill {
  std::string name;
  std::string content_sha256;
  friend bool operator==(const ReceiptSkill&, const ReceiptSkill&) = default;
};

//! One plugin installation.
struct PluginReceipt {
  skills::PluginIdentity identity;
  std::vector<ReceiptSkill> skills;
  //! False from the start of the installation until all of it exists.
  bool complete = false;
  friend bool operator==(const PluginReceipt&, const PluginReceipt&) = default;
};

//! The plugin receipts file.
struct ReceiptStore {
  std::uint64_t schema_version = 0;  // 32 bits
  std::vector<PluginReceipt> plugins;
};

//! The update receipts file; `names` is a set in byte order.
struct UpdateReceipts {
  std::uint64_t version = 0;  // 32 bits
  std::set<std::string> names;
};

const json::Record& json_description(json::Tag<ReceiptSkill>);
const json::Record& json_description(json::Tag<PluginReceipt>);
const json::Record& json_description(json::Tag<ReceiptStore>);
const json::Record& json_description(json::Tag<UpdateReceipts>);

//! Same marketplace and name byte for byte and equal sources (local paths
//! by components).
bool plugin_identity_eq(const skills::PluginIdentity& a, const skills::PluginIdentity& b);

//! The verified app directory: the receipts path in it and its open handle.
struct ReceiptLocation {
  std::string path;
  UniqueFd dir;
};
//! "Skills have no app directory", the system error, or "Invalid plugin
//! receipt directory" when it is not a directory of the effective user.
[[nodiscard]] std::expected<ReceiptLocation, AppError> plugin_receipt_location(const SkillsService& service);

//! The receipts in file order; empty when there is no file.
[[nodiscard]] std::expected<std::vector<PluginReceipt>, AppError> read_plugin_receipts(const SkillsService& service);
//! The first broken rule of a receipt list, in the order the file is checked.
[[nodiscard]] std::expected<void, AppError> validate_plugin_receipts(const std::vector<PluginReceipt>& receipts);
//! Replaces the file with `receipts`; a current file that does not read
//! blocks the write. On failure the old file stays (except when only the
//! final directory flush failed).
[[nodiscard]] std::expected<void, AppError> write_plugin_receipts(const SkillsService& service,
                                                    const std::vector<PluginReceipt>& receipts);

//! The names with an unfinished update; empty when there is no file.
[[nodiscard]] std::expected<std::set<std::string>, AppError> read_update_receipts(const SkillsService& service);
//! "Too many skill update receipts" or "Invalid skill update receipt name".
[[nodiscard]] std::expected<void, AppError> validate_update_receipt_names(const std::set<std::string>& names);
//! Replaces the file with `names`, as write_plugin_receipts does.
[[nodiscard]] std::expected<void, AppError> write_update_receipts(const SkillsService& service, const std::set<std::string>& names);

}  // namespace zintu::host_skills

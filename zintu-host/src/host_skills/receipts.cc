/*
 * Loads and replaces two small JSON files that lie next to the skills folder: the installed
 * plugins with their skills and hashes, and a set of skill names for updates. Both take the same
 * path: locate the app directory, check the open file's metadata and size, parse it, then check
 * version and contents. A write validates the new contents first, then reads the current file and
 * stops if that fails, and only then replaces it as a whole. A file that does not exist reads as
 * empty. No lock is taken here, so a read and a later write are separate steps.
 */
#include "host_skills/receipts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "zintu/json/ops.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/names.h"
#include "zintu/skills/source.h"

namespace zintu::host_skills {

using skills::is_lower_hex;
using skills::marketplace_source_eq;
using skills::PluginIdentity;
using skills::validate_plugin_identity;
using skills::validate_skill_name;

const json::Record& json_description(json::Tag<ReceiptSkill>) {
  static constexpr json::Field kFields[] = {
      json::field<&ReceiptSkill::name>("name"),
      json::field<&ReceiptSkill::content_sha256>("content_sha256"),
  };
  static constexpr json::Record kRecord = json::record("ReceiptSkill", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<PluginReceipt>) {
  static constexpr json::Field kFields[] = {
      json::field<&PluginReceipt::identity>("identity"),
      json::field<&PluginReceipt::skills>("skills"),
      json::field<&PluginReceipt::complete>("complete"),
  };
  static constexpr json::Record kRecord = json::record("PluginReceipt", kFields);
  return kRecord;
}

// The version key is "schema_version" here but "version" in the update file below, so neither file
// can be read as the other.
const json::Record& json_description(json::Tag<ReceiptStore>) {
  static constexpr json::Field kFields[] = {
      json::field<&ReceiptStore::schema_version>("schema_version").with(json::kU32),
      json::field<&ReceiptStore::plugins>("plugins"),
  };
  static constexpr json::Record kRecord = json::record("ReceiptStore", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<UpdateReceipts>) {
  static constexpr json::Field kFields[] = {
      json::field<&UpdateReceipts::version>("version").with(json::kU32),
      json::field<&UpdateReceipts::names>("names"),
  };
  static constexpr json::Record kRecord = json::record("UpdateReceipts", kFields);
  return kRecord;
}

// Marketplace and name must match exactly, while the sources are compared by the skills library's
// own rule.
bool plugin_identity_eq(const PluginIdentity& a, const PluginIdentity& b) {
  return a.marketplace == b.marketplace && a.name == b.name && marketplace_source_eq(a.source, b.source);
}

namespace {

constexpr std::size_t kMostPluginReceipts = 128;
constexpr std::size_t kMostReceiptMembers = 128;
// A bound of its own, far below 128 times 128: 32 plugins with 128 skills each give exactly 4096
// and pass, while 33 such plugins give 4224 and fail although each one is within its limit.
constexpr std::size_t kMostReceiptMembersInAll = 4096;
constexpr std::size_t kMostUpdateReceiptNames = 4096;

// The sentences of one receipt file.
struct ReceiptFileTexts {
  // Put around the system error when opening fails for a reason other than a missing file.
  std::string_view open_failed;
  // Covers a wrong file type, owner, mode or link count, and also a size that is already too large
  // before reading.
  std::string_view invalid_file;
  // Used when the bytes read exceed the limit although the size reported before did not, as when
  // the file grows in between.
  std::string_view exceeds;
};
constexpr ReceiptFileTexts kPluginTexts{"Plugin installation receipts could not be opened",
                                        "Invalid plugin installation receipt file",
                                        "Plugin installation receipts exceed limits"};
constexpr ReceiptFileTexts kUpdateTexts{"Could not read skill update receipts", "Invalid skill update receipt file",
                                        "Skill update receipt file exceeds limits"};

// The bytes of a private receipt file, or none when it does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, AppError> read_receipt_file(const std::string& path, std::size_t limit,
                                                                      const ReceiptFileTexts& texts) {
  // O_NOFOLLOW refuses a symbolic link in place of the file. O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer, which the file type check then rejects.
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) {
    // Only a missing file counts as "none". Other failures, such as denied permission, must
    // surface, or a caller would take existing receipts for an empty store.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(AppError::wrap(os_failure(errno), std::string(texts.open_failed)));
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the file checked is the one that is read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error("fstat", path, errno));
  // The file must be regular, have a single link, belong to the effective user and give nothing to
  // group or others: mode 0600 passes, 0640 leaves 040 under the mask and is refused.
  if (st.st_nlink != 1 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit ||
      (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return fail(texts.invalid_file);
  }
  auto bytes = os::read_bounded(fd.get(), limit);
  if (!bytes) return std::unexpected(sys_error("read", path, bytes.error()));
  if (bytes->size() > limit) return fail(texts.exceeds);
  return std::move(*bytes);
}

// Replaces the file `name` of the located app directory with `bytes`.
[[nodiscard]] std::expected<void, AppError> replace_receipt_file(const ReceiptLocation& location, std::string_view name,
                                                   std::string_view bytes, std::string_view rename_failed) {
  // Only the parent of the location's path is used here; `name` decides which file is replaced.
  const std::filesystem::path path(location.path);
  if (!path.has_parent_path()) {
    // The update receipts pass an empty `rename_failed`, and that is how the two callers are told
    // apart for this message.
    return fail(rename_failed.empty() ? "Missing update receipt parent" : "Missing receipt parent");
  }
  auto written = os::write_file_atomically_at(location.dir.get(), path.parent_path().native(), name, bytes,
                                              os::AtomicWrite{.temporary_name = os::dot_tmp_name});
  if (!written) {
    AppError error = os::as_app_error(written.error());
    // Only a failed rename gets the caller's sentence as context. Errors of earlier steps pass
    // through unchanged.
    if (!rename_failed.empty() && std::string_view(written.error().call) == "rename") {
      return std::unexpected(AppError::wrap(std::move(error), std::string(rename_failed)));
    }
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace

// Gives the path of the plugin receipts together with an open descriptor of their directory, which
// the caller then owns. The update receipts use it too and swap the file name.
[[nodiscard]] std::expected<ReceiptLocation, AppError> plugin_receipt_location(const SkillsService& service) {
  const std::filesystem::path parent = service.root().parent_path();
  // A bare relative root such as "skills" has an empty parent, and "/" is its own parent; neither
  // has a directory beside it for receipts.
  if (parent.empty() || parent == service.root()) return fail("Skills have no app directory");
  const std::expected<std::string, int> resolved = os::canonical_path(parent.native());
  if (!resolved) return std::unexpected(sys_error("realpath", parent.native(), resolved.error()));
  // Links were resolved just before, so an app directory reached through a link still opens.
  // O_NOFOLLOW refuses it only if its last component has become a link since.
  UniqueFd dir(
      os::retry_eintr([&] { return ::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dir.valid()) return std::unexpected(sys_error("open", *resolved, errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(sys_error("fstat", *resolved, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail("Invalid plugin receipt directory");
  return ReceiptLocation{(std::filesystem::path(*resolved) / kPluginReceiptsFile).native(), std::move(dir)};
}

[[nodiscard]] std::expected<std::vector<PluginReceipt>, AppError> read_plugin_receipts(const SkillsService& service) {
  std::string path;
  {
    // The block closes the directory descriptor at its end; reading needs only the path.
    auto location = plugin_receipt_location(service);
    if (!location) return std::unexpected(std::move(location.error()));
    path = std::move(location->path);
  }
  auto bytes = read_receipt_file(path, kMostPluginReceiptBytes, kPluginTexts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Before the first plugin is installed there is no file, and that is a valid state. A file that
  // exists but is empty still goes to the parser.
  if (!*bytes) return std::vector<PluginReceipt>{};
  auto store = json::from_text<ReceiptStore>(**bytes);
  if (!store) {
    return std::unexpected(std::move(store.error()).with_context("Plugin installation receipts could not be read"));
  }
  if (store->schema_version != 1) return fail("Unsupported plugin installation receipt version");
  // Stored receipts obey the same rules as new ones, so a file edited into an invalid state is
  // reported and not partly used.
  if (auto valid = validate_plugin_receipts(store->plugins); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(store->plugins);
}

[[nodiscard]] std::expected<void, AppError> validate_plugin_receipts(const std::vector<PluginReceipt>& receipts) {
  if (receipts.size() > kMostPluginReceipts) return fail("Too many installed plugin receipts");
  // Shared by all receipts: a skill name may belong to one plugin only, and a repeat within a
  // plugin or across two fails alike.
  std::set<std::string_view> names;
  std::size_t members = 0;
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    const PluginReceipt& receipt = receipts[i];
    if (auto ok = validate_plugin_identity(receipt.identity); !ok) return std::unexpected(skill_app_error(ok.error()));
    // Compared pair by pair because identity equality includes the source rule, which offers no
    // order for a set. With at most 128 receipts that is 8128 comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      if (plugin_identity_eq(receipts[j].identity, receipt.identity)) {
        return fail("Duplicate plugin installation receipts");
      }
    }
    if (receipt.skills.empty() || receipt.skills.size() > kMostReceiptMembers) {
      return fail("Invalid plugin receipt membership");
    }
    for (const ReceiptSkill& skill : receipt.skills) {
      if (!validate_skill_name(skill.name) || !names.insert(skill.name).second) {
        return fail("Invalid or repeated plugin receipt skill name");
      }
      // A SHA-256 has 256 bits, which at four bits per hex digit makes 64 digits.
      if (!is_lower_hex(skill.content_sha256, 64)) return fail("Invalid plugin receipt content hash");
    }
    members += receipt.skills.size();
  }
  if (members > kMostReceiptMembersInAll) return fail("Plugin receipt membership exceeds limits");
  return {};
}

[[nodiscard]] std::expected<void, AppError> write_plugin_receipts(const SkillsService& service,
                                                    const std::vector<PluginReceipt>& receipts) {
  if (auto valid = validate_plugin_receipts(receipts); !valid) return valid;
  // The contents read are not used. The call is a guard: a file that is damaged or has another
  // version stops the write and is not overwritten.
  if (auto current = read_plugin_receipts(service); !current) return std::unexpected(std::move(current.error()));
  auto location = plugin_receipt_location(service);
  if (!location) return std::unexpected(std::move(location.error()));
  const std::string bytes = json::to_json(ReceiptStore{1, receipts});
  // The same limit as on reading; without it a write could leave a file that the next read
  // refuses.
  if (bytes.size() > kMostPluginReceiptBytes) return fail("Plugin installation receipts exceed limits");
  return replace_receipt_file(*location, kPluginReceiptsFile, bytes, "Plugin installation receipt could not be saved");
}

[[nodiscard]] std::expected<std::set<std::string>, AppError> read_update_receipts(const SkillsService& service) {
  std::string path;
  {
    auto location = plugin_receipt_location(service);
    if (!location) return std::unexpected(std::move(location.error()));
    // The location names the plugin file, so its file name is exchanged for that of the update
    // receipts in the same directory.
    path = (std::filesystem::path(location->path).parent_path() / kUpdateReceiptsFile).native();
  }
  auto bytes = read_receipt_file(path, kMostUpdateReceiptBytes, kUpdateTexts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::set<std::string>{};
  auto receipts = json::from_text<UpdateReceipts>(**bytes);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  if (receipts->version != 1) return fail("Unsupported skill update receipt version");
  if (auto valid = validate_update_receipt_names(receipts->names); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::move(receipts->names);
}

// Repeats need no check, since a set cannot hold them. An empty set is valid.
[[nodiscard]] std::expected<void, AppError> validate_update_receipt_names(const std::set<std::string>& names) {
  if (names.size() > kMostUpdateReceiptNames) return fail("Too many skill update receipts");
  for (const std::string& name : names) {
    if (!validate_skill_name(name)) return fail("Invalid skill update receipt name");
  }
  return {};
}

// Replaces the whole set, so the caller passes each name that is to remain and not just the new
// ones. Validation comes first and leaves the disk untouched on failure.
[[nodiscard]] std::expected<void, AppError> write_update_receipts(const SkillsService& service, const std::set<std::string>& names) {
  if (auto valid = validate_update_receipt_names(names); !valid) return valid;
  if (auto current = read_update_receipts(service); !current) return std::unexpected(std::move(current.error()));
  auto location = plugin_receipt_location(service);
  if (!location) return std::unexpected(std::move(location.error()));
  location->path = (std::filesystem::path(location->path).parent_path() / kUpdateReceiptsFile).native();
  const std::string bytes = json::to_json(UpdateReceipts{1, names});
  if (bytes.size() > kMostUpdateReceiptBytes) return fail("Skill update receipts exceed limits");
  // With no rename sentence, a failed rename is returned as the plain system error.
  return replace_receipt_file(*location, kUpdateReceiptsFile, bytes, {});
}

}  // namespace zintu::host_skills

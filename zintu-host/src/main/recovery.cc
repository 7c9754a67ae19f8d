/*
 * Decides from the installer's journal whether the host may start, and supplies the checked file
 * access that decision rests on. `recovery_gate` finds the journal beside the data directory,
 * treats its absence as an ordinary start unless an activation was asked for, and passes a journal
 * it has read to `decide`. There the phase, together with the revisions named, selects a plain
 * start, a start with a handshake, or a refusal. The gate only reads; `write_json_atomically` is
 * the one function here that changes files.
 */
#include "main/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zintu/json/reader.h"
#include "zintu/json/uuid.h"
#include "zintu/json/writer.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"

namespace zintu::main {
namespace {

constexpr std::string_view kInvalidDirectory = kInvalidRecoveryDirectory;
constexpr std::string_view kInvalidMarker = "Invalid host recovery marker";

// 077 covers the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and fails. The
// effective user must also be the owner.
bool private_mode(const struct stat& st) { return (st.st_mode & 077) == 0 && st.st_uid == ::geteuid(); }

bool has_string(const json::Value& object, std::string_view key, std::string_view want) {
  const json::Value* v = member(object, key);
  return v != nullptr && v->is_string() && v->as_string() == want;
}

// The type is tested before the value is taken, so a string "1" or a negative number is simply no
// match, not an error.
bool has_integer(const json::Value& object, std::string_view key, std::uint64_t want) {
  const json::Value* v = member(object, key);
  return v != nullptr && v->if_u64() != nullptr && v->as_u64() == want;
}

// Only the JSON value true counts; an absent member, 1 or "true" does not.
bool has_true(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

[[nodiscard]] std::expected<GateOutcome, AppError> refuse(std::string_view message) {
  return std::unexpected(AppError::from_text(std::string(message)));
}

// The order of the checks settles which message is given: identity first, then version, then the
// requested activation, and the phase last.
[[nodiscard]] std::expected<GateOutcome, AppError> decide(const json::Value& journal, const std::optional<std::string>& activation) {
  const json::Value* id = member(journal, "id");
  if (id == nullptr || !id->is_string()) return refuse("Invalid host recovery identity");
  auto parsed = Uuid::parse(id->as_string());
  if (!parsed) return std::unexpected(AppError::wrap(std::move(parsed.error()), "Invalid host recovery identity"));
  if (parsed->to_string() != id->as_string()) return refuse("Invalid host recovery journal");
  if (!has_integer(journal, "version", 1)) return refuse("Invalid host recovery journal");
  // Compared only when an activation was requested; a start without one goes on to the phase.
  if (activation && *activation != id->as_string()) return refuse("Host activation is no longer current");

  const json::Value* phase_value = member(journal, "phase");
  // A missing phase or one that is no string becomes empty text, matches no case and ends in the
  // last refusal.
  const std::string_view phase =
      phase_value != nullptr && phase_value->is_string() ? std::string_view(phase_value->as_string()) : "";
  // True when this build is the one being installed.
  const bool current_candidate =
      has_string(journal, "kind", "activate") && has_integer(journal, "new_revision", kJournalRevision);
  // True when this build is the one that was there before, which is what a restore or rollback
  // must bring back.
  const bool old_current = has_true(journal, "old_exists") && has_integer(journal, "old_revision", kJournalRevision);
  if (phase == "committed") {
    // No handshake is asked for, even when `--activation` was given with the matching identifier:
    // the commit has already happened.
    if (current_candidate) return GateOutcome{};
    return refuse("Host runtime does not match committed recovery");
  }
  if (phase == "activating") {
    // The identifier comes from the journal, so a host started without `--activation` during this
    // phase must still complete the handshake.
    if (current_candidate) return GateOutcome{id->as_string()};
    return refuse("Host recovery requires the current candidate");
  }
  if (phase == "restored") {
    // A restored installation needs "sanitized" as well, which a rolled back one does not. In both
    // phases a requested activation is refused, since the journal no longer has one to complete.
    if (!activation && old_current && has_true(journal, "sanitized")) return GateOutcome{};
    return refuse("Host recovery has not completed");
  }
  if (phase == "rolled_back") {
    if (!activation && old_current) return GateOutcome{};
    return refuse("Host recovery has not completed");
  }
  return refuse("Host recovery must finish before starting");
}

}  // namespace

[[nodiscard]] std::expected<bool, AppError> path_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Links are followed, so a link whose target is gone counts as absent too. A parent that is no
  // directory gives another error number and is reported.
  if (errno == ENOENT) return false;
  return std::unexpected(sys_error("stat", path.native(), errno));
}

[[nodiscard]] std::expected<void, AppError> check_private_directory(const std::filesystem::path& path) {
  struct stat st {};
  // Not following the link makes a link to a directory show up as a link, which the directory test
  // then refuses.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sys_error("lstat", path.native(), errno));
  if (!S_ISDIR(st.st_mode) || !private_mode(st)) {
    return std::unexpected(AppError::from_text(std::string(kInvalidDirectory)));
  }
  return {};
}

[[nodiscard]] std::expected<json::Value, AppError> read_recovery_marker(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO put in the file's place from stalling start-up;
  // the checks below refuse it.
  UniqueFd fd(os::retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd.valid()) return std::unexpected(sys_error("open", path.native(), errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so the file examined is the one read below even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error("fstat", path.native(), errno));
  // A size of exactly 8192 passes and 8193 is refused.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMarkerLimit) || !private_mode(st)) {
    return std::unexpected(AppError::from_text(std::string(kInvalidMarker)));
  }
  auto bytes = os::read_bounded(fd.get(), kMarkerLimit);
  if (!bytes) return std::unexpected(sys_error("read", path.native(), bytes.error()));
  // The size is tested again because the file may have grown since it was examined.
  if (bytes->size() > kMarkerLimit) return std::unexpected(AppError::from_text(std::string(kInvalidMarker)));
  auto value = json::parse_value(*bytes);
  if (!value) return std::unexpected(AppError::wrap(std::move(value.error()), std::string(kInvalidMarker)));
  return std::move(*value);
}

[[nodiscard]] std::expected<void, AppError> write_json_atomically(const std::filesystem::path& target, const json::Value& value) {
  auto parent = data_dir_parent(target);
  if (!parent) return std::unexpected(AppError::from_text("Missing host recovery directory"));
  // A bare name such as `ready.json` has an empty parent; "." gives the working directory a name
  // that can be used as a folder.
  const std::filesystem::path dir = parent->empty() ? std::filesystem::path(".") : *parent;
  auto written = os::write_file_atomically(dir / target.filename(), json::to_text(value), {os::dot_tmp_name});
  if (!written) return std::unexpected(os::as_app_error(written.error()));
  return {};
}

std::optional<std::filesystem::path> data_dir_parent(const std::filesystem::path& data_dir) {
  // Trailing slashes go first, because `parent_path` of "/srv/zintu/" would be "/srv/zintu".
  // Stripped, it gives "/srv"; "///" shrinks to "/" and has no parent.
  std::string text = data_dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return std::nullopt;
  return std::filesystem::path(text).parent_path();
}

std::filesystem::path recovery_directory(const std::filesystem::path& parent) {
  return parent / "zintu-bootstrap" / "recovery";
}

[[nodiscard]] std::expected<GateOutcome, AppError> recovery_gate(const std::filesystem::path& data_dir,
                                                   const std::optional<std::string>& activation) {
  auto parent = data_dir_parent(data_dir);
  if (!parent) return refuse("Invalid host root");
  const std::filesystem::path bootstrap = *parent / "zintu-bootstrap";
  const std::filesystem::path recovery = recovery_directory(*parent);

  // Three results are kept apart: an error, an empty optional for no journal, and the journal
  // itself.
  auto journal = [&]() -> std::expected<std::optional<json::Value>, AppError> {
    // Goes from the outer directory to the inner one; either being absent means there is no
    // journal. Permissions are checked only after both are found, so a host without an installer
    // is not refused for lacking them.
    for (const auto* dir : {&bootstrap, &recovery}) {
      auto found = path_exists(*dir);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return std::nullopt;
    }
    if (auto ok = check_private_directory(bootstrap); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_private_directory(recovery); !ok) return std::unexpected(std::move(ok.error()));
    const std::filesystem::path state = recovery / "state.json";
    auto found = path_exists(state);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    auto value = read_recovery_marker(state);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::move(*value);
  }();
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (!*journal) {
    // An activation cannot be completed without its journal, so only a start that asked for none
    // goes ahead.
    if (activation) return refuse("Missing host recovery journal");
    return GateOutcome{};
  }
  return decide(**journal, activation);
}

}  // namespace zintu::main

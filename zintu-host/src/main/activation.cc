/*
 * Carries one activation through to admission, cancellation, a stop or a timeout. The identifier,
 * the private directories and the journal are checked first, so `ready.json` is written only while
 * `state.json` names this very activation. After that the code only reads: each pass rereads the
 * journal, and `admit.json` is looked at only once the phase is "committed". Any read or check
 * that fails ends the handshake instead of being retried.
 */
#include "main/activation.h"

#include <unistd.h>

#include <string>
#include <thread>

#include "main/recovery.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::main {
namespace {

// False for a value that is no object, for an absent key and for a different value alike, so
// callers that negate it also refuse a member left out.
bool member_is(const json::Value& object, std::string_view key, const json::Value& want) {
  const json::Object* o = object.if_object();
  const json::Value* v = o == nullptr ? nullptr : o->find(key);
  return v != nullptr && *v == want;
}

}  // namespace

[[nodiscard]] std::expected<ActivationEnd, AppError> run_activation_handshake(const std::filesystem::path& data_dir,
                                                                            std::string_view activation,
                                                                            const RevisionSource& load_revision,
                                                                            const StopCheck& stopped,
                                                                            ActivationTiming timing) {
  auto parsed = Uuid::parse(activation);
  if (!parsed) return std::unexpected(AppError::wrap(std::move(parsed.error()), "Invalid host activation"));
  // The text becomes a directory name and is compared with the journal, so a spelling that parses
  // but prints differently is refused.
  if (parsed->to_string() != activation) return fail("Invalid host activation");
  const std::string id(activation);

  auto parent = data_dir_parent(data_dir);
  if (!parent) return fail("Invalid host root");
  const std::filesystem::path recovery = recovery_directory(*parent);
  const std::filesystem::path activation_dir = recovery / id;
  if (auto ok = check_private_directory(recovery); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_private_directory(activation_dir); !ok) return std::unexpected(std::move(ok.error()));

  const std::filesystem::path state_path = recovery / "state.json";
  auto journal = read_recovery_marker(state_path);
  if (!journal) return std::unexpected(std::move(journal.error()));
  // All five members must match before anything is written. A journal that is already "committed"
  // is refused here, although the loop below accepts that phase.
  if (!member_is(*journal, "version", 1) || !member_is(*journal, "id", id) ||
      !member_is(*journal, "kind", "activate") || !member_is(*journal, "phase", "activating") ||
      !member_is(*journal, "new_revision", kJournalRevision)) {
    return fail("Host activation is no longer current");
  }

  auto revision = load_revision();
  if (!revision) return std::unexpected(std::move(revision.error()));
  json::Object ready;
  ready.push_back("version", 1);
  ready.push_back("activation", id);
  ready.push_back("pid", static_cast<std::uint64_t>(::getpid()));
  ready.push_back("runtime_revision", kJournalRevision);
  ready.push_back("data_revision", *revision);
  // Replaced by a rename, so a reader finds either no file or the whole JSON, never half of it.
  if (auto ok = write_json_atomically(activation_dir / "ready.json", json::Value(std::move(ready))); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  // Counted from after the write, on a clock that changes of the wall time do not move. The
  // defaults allow about 120000 / 50 = 2400 polls.
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  const std::filesystem::path admit_path = activation_dir / "admit.json";
  for (;;) {
    // A stop while the installer decides ends the host at once: the
    // installer sees it gone and rolls back, as after any failed start.
    if (stopped && stopped()) return ActivationEnd::Stopped;
    auto state = read_recovery_marker(state_path);
    if (!state) return std::unexpected(std::move(state.error()));
    const bool committed = member_is(*state, "phase", "committed");
    // The identifier is compared again because the journal may have passed to another activation
    // during the wait; a phase such as "rolled_back" ends it too.
    if (!member_is(*state, "id", id) || !(committed || member_is(*state, "phase", "activating"))) {
      return fail("Host activation was cancelled");
    }
    if (committed) {
      // Committed without `admit.json` is no failure: the loop goes on polling until the file
      // appears or time runs out.
      auto present = path_exists(admit_path);
      if (!present) return std::unexpected(std::move(present.error()));
      if (*present) {
        auto admit = read_recovery_marker(admit_path);
        if (!admit) return std::unexpected(std::move(admit.error()));
        if (member_is(*admit, "version", 1) && member_is(*admit, "activation", id)) return ActivationEnd::Admitted;
        return fail("Invalid host admission");
      }
    }
    // Tested after the files, so an admission that arrived during the last sleep still counts, and
    // even a zero deadline gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return fail("Host activation timed out");
    std::this_thread::sleep_for(timing.poll);
  }
}

}  // namespace zintu::main

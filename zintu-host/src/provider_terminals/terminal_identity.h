#pragma once
// What a provider terminal remembers and what it is told. The identity rules
// keep each terminal's private provider identity and decide whether the
// provider's previous session is resumed: only under the same resume scope
// and working folder as before, and a terminal that may not resume gets a
// fresh identity, so no session or cache of another scope leaks into it. The
// standing context is the one instruction text the provider tool receives;
// the sentence on team tools and the selected skill references go into it
// here.
//
// Called on the terminal launch worker's thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_terminals/companion.h"
#include "zintu/error/app_error.h"
#include "zintu/identities/running_identity.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_skills {
class SkillsService;
}  // namespace zintu::host_skills

namespace zintu::provider_terminals {

//! The most a provider terminal's standing context may hold, in bytes.
inline constexpr std::size_t kMostStandingContext = 32768;

//! Appended to the standing context after the base instructions.
extern const std::string_view kTeamToolsSentence;

//! The identity homes of one terminal launch (account, provider), keyed by
//! the companion identity.
class TerminalIdentityHomes {
 public:
  virtual ~TerminalIdentityHomes() = default;
  //! The resume scope the home was last sealed with, or none.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, AppError> saved_scope(const Uuid& identity) = 0;
  //! Whether the home exists.
  [[nodiscard]] virtual std::expected<bool, AppError> exists(const Uuid& identity) = 0;
  //! Prepares the home for a run, creating it when missing.
  [[nodiscard]] virtual std::expected<identities::PreparedIdentity, AppError> prepare(const Uuid& identity) = 0;
};

//! The identity broker's homes for `request` (its `agent` is replaced by the
//! companion identity).
std::unique_ptr<TerminalIdentityHomes> broker_identity_homes(std::shared_ptr<identities::IdentityBroker> broker,
                                                             identities::IdentityRequest request);

struct BoundTerminalIdentity {
  identities::PreparedIdentity identity;
  //! The record with its identity and resume binding for this launch
  //! (version 1); stored by the monitor.
  Companion record;
  //! Whether the provider's previous session is resumed.
  bool resume = false;
};

//! Whether a bind failure is the identity preparation's (shown as the
//! private-identity stage) rather than an inspection or record failure.
struct TerminalIdentityFailure {
  bool preparation = false;
  AppError error;
};

//! Binds the terminal's private identity to this launch. `record` is the
//! stored companion record of the TUI directory `tui_directory`, which is
//! written only when a version-0 record adopts the home's scope or an
//! existing home without a scope gets a fresh identity. The prepared
//! identity's notices are added to `notices`. A preparation failure carries
//! "This account cannot provide a private TUI identity".
[[nodiscard]] std::expected<BoundTerminalIdentity, TerminalIdentityFailure> bind_terminal_identity(
    const std::filesystem::path& tui_directory, Companion record, TerminalIdentityHomes& homes,
    const std::string& work_folder, std::vector<std::string>& notices);

//! What the skills component yields for a terminal: the selection (JSON
//! text) and the directory the enabled skills were projected into.
struct SkillSelection {
  std::string text;
  std::optional<std::string> directory;
};
//! Projects the enabled skills under the given directory; none when no skill
//! is enabled.
using ProjectSkills = std::function<std::expected<std::optional<SkillSelection>, AppError>(const std::string& dir)>;

//! A projection that never has an enabled skill: nothing is projected.
ProjectSkills no_terminal_skills();
//! The host's skill projection for provider terminals: the enabled skills
//! projected by the skills component `service` with an empty context text.
//! `service` and `host` must outlive the result.
ProjectSkills host_terminal_skills(host_skills::SkillsService& service, host::Host& host);

//! Writes the selection to `.zintu-selected-skills.json` of the projection
//! and appends its references to `context`, inline when they fit within the
//! limit, else by the file's path. Gives the projection directory, or none
//! when no skill is enabled. Fails with "Selected skills have no private
//! projection", the system's error, or "The provider terminal's standing
//! context exceeds its instruction limit".
[[nodiscard]] std::expected<std::optional<std::string>, AppError> attach_selected_skills(const ProjectSkills& project,
                                                                           const std::string& run_directory,
                                                                           std::string& context);

}  // namespace zintu::provider_terminals

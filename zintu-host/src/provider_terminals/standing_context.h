#pragma once
// The standing context of a provider terminal: the opening text that tells the
// provider tool who it is and where it works, and the rule that fits the
// agent's latest context checkpoint into it, cached in the companion record so
// that a resumed terminal with the same configuration does not render it again.
//
// Called by the terminal launch on its own thread; the checkpoint services
// must be usable from that thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/handle.h"
#include "intelligence/components.h"
#include "provider_terminals/companion.h"
#include "provider_terminals/launch_checks.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::provider_terminals {

//! The most the standing context may hold once a checkpoint is appended (its line feed included).
inline constexpr std::size_t kMostContextWithCheckpoint = 30720;

inline constexpr std::string_view kCheckpointDoesNotFit =
    "The saved checkpoint could not fit in this terminal's standing context. Read saved memory with zintu_context and "
    "select_context when available.";

//! The opening of the standing context. `environment` is the launch's
//! sentence naming the desktop's saved variables ("" when there are none).
std::string standing_context_opening(std::string_view agent_name, const Uuid& agent, const Uuid& desktop,
                                     std::string_view work_folder, std::string_view environment, bool private_copy);

//! Where the agent's context checkpoints come from.
class CheckpointServices {
 public:
  virtual ~CheckpointServices() = default;
  //! A freshly loaded state.
  [[nodiscard]] virtual std::expected<domain::AppState, AppError> load_state() = 0;
  //! The identifier of the agent's latest checkpoint, or none.
  virtual std::optional<std::string> latest_checkpoint_fingerprint(const domain::AppState& state, const Uuid& agent,
                                                                   const Uuid& desktop) = 0;
  //! The agent's latest checkpoint as text, or none.
  virtual std::optional<std::string> render_checkpoint_text(const Uuid& agent, const Uuid& desktop) = 0;
};

//! The host's checkpoint services: the agent's context fingerprint and a
//! checkpoint made by context selection (or, without the service, by the
//! local ranking), reaching intelligence's components through `components`.
class HostCheckpoints final : public CheckpointServices {
 public:
  HostCheckpoints(host::Host& host, intelligence::Components components) : host_(host), components_(components) {}
  [[nodiscard]] std::expected<domain::AppState, AppError> load_state() override;
  std::optional<std::string> latest_checkpoint_fingerprint(const domain::AppState& state, const Uuid& agent,
                                                           const Uuid& desktop) override;
  std::optional<std::string> render_checkpoint_text(const Uuid& agent, const Uuid& desktop) override;

 private:
  host::Host& host_;
  const intelligence::Components components_;
};

//! Appends a line feed and the agent's checkpoint text to `context` when it
//! fits (and caches it in `record`), reusing the cached text for a resumed
//! terminal whose configuration and checkpoint are unchanged. A text that does
//! not fit adds the notice kCheckpointDoesNotFit to `notices`; a checkpoint that
//! changed while it was rendered is left out silently. Without a context, a
//! state, a checkpoint or a resume binding the cache is cleared.
void fit_checkpoint_into_context(std::optional<std::string>& context, Companion& record, const LaunchConfig& config,
                                 bool resume, std::vector<std::string>& notices, CheckpointServices& services,
                                 const Uuid& agent, const Uuid& desktop);

}  // namespace zintu::provider_terminals

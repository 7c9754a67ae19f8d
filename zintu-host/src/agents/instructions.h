#pragma once
// The one instruction text a supervised provider run receives: who the agent
// is, where it works, which tools it has, how to delegate, publish shared
// notes and save memory; for a fresh provider session a bounded checkpoint of
// what the agent knew before; and, last, the current request.
//
// Runs on the supervised-run thread; reads one loaded state and asks the
// launch services for folders, the checkpoint and the request's rendering.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/launch_services.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::agents {

//! The routing and intelligence block every prompt carries (1061 bytes).
extern const std::string_view kRoutingBlock;
//! The first lines of a fresh session's checkpoint (283 bytes).
extern const std::string_view kCheckpointHeader;

//! At most this many folders for new work are listed.
inline constexpr std::size_t kListedFolders = 64;
//! Task goals and checkpoint queries are excerpted to this many bytes.
inline constexpr std::size_t kExcerptBytes = 4096;

struct PromptInputs {
  const domain::Agent* agent = nullptr;
  std::string_view working_directory;
  const FolderBinding* binding = nullptr;
  //! The desktop's saved variable names, in name order.
  const std::vector<std::string>* variable_names = nullptr;
  bool resumed = false;
  const std::optional<std::string>* skill_reference = nullptr;
  std::string_view attachment_block;
  std::string_view request;
  Uuid run;
};

//! The whole prompt; the folder list's and the published notes' failures
//! are returned unchanged.
[[nodiscard]] std::expected<std::string, AppError> compose_run_prompt(host::Host& host, const LaunchServices& services,
                                                        const domain::AppState& state, const PromptInputs& in);

//! The published notes of the agent's space and, when it has a memory, its
//! attributed checkpoint; possibly empty.
std::string session_preamble(const domain::AppState& state, const domain::Agent& agent, std::string_view request);

//! "User", "Agent(AgentId(…))" or "Remote(DeviceId(…))".
std::string author_debug_form(const domain::MessageAuthor& author);

}  // namespace zintu::agents

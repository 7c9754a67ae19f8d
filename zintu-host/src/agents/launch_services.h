#pragma once
// What the launch of a supervised run asks of other components: the agent's
// folder binding and the folders it may use for new work, the skills and
// attachments of the request, the context checkpoint of a fresh session, the
// provider account of the launch and the desktop's profile. Each is one call
// so a test can put a fake of the same shape in its place.
//
// default_launch_services() gives the real ones over the components start-up
// hands a run (RunComponents). Where a component does not exist yet its call
// stands in with what is true while it cannot be used: no checkpoint.
//
// Services are called on the supervised-run thread, with no host lock held.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/profile.h"
#include "zintu/domain/config.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/launch/account.h"

namespace zintu::host {
class Host;
}
namespace zintu::account {
class AccountService;
}
namespace zintu::host_projects {
class ProjectStore;
}
namespace zintu::identities {
class IdentityBroker;
}
namespace zintu::host_skills {
class SkillsService;
}  // namespace zintu::host_skills

namespace zintu::agents {

//! Where an agent with a folder works: the folder to grant to the provider
//! and the directory it starts in. Neither flag: a managed private copy.
struct FolderBinding {
  std::string root;
  std::string working_directory;
  //! The user's own folder, edited in place.
  bool direct_folder = false;
  //! A private copy the user chose for an independent agent.
  bool isolated_copy = false;
  //! Which files a private copy left out and why; empty when none.
  std::string left_out_notice;
};

//! A registered folder an agent may start new work in.
struct NewWorkFolder {
  Uuid id;
  std::string name;
};

//! The enabled skills placed in a run directory.
struct SkillProjection {
  //! The JSON index of the enabled skills, for the prompt.
  std::string reference_text;
  //! Folders the provider must be able to read.
  std::vector<std::string> roots;
  //! Where a confined run's skills come from: the prepared library its
  //! sandbox shows at the skill root as a fresh copy. None for a copy.
  std::optional<std::string> view_source;
};

//! A request's attachments prepared for one agent.
struct RunAttachments {
  //! Folders the provider reads them from.
  std::vector<std::string> directories;
  //! The text placed before the request; may be empty.
  std::string block;
};

//! The components a supervised run and a follow-up pass reach beyond the
//! kernel, as start-up hands them; shared with the rest of the host, so they
//! live as long as a run that holds them.
struct RunComponents {
  std::shared_ptr<host_projects::ProjectStore> projects;
  std::shared_ptr<host_skills::SkillsService> skills;
  std::shared_ptr<identities::IdentityBroker> identities;
  std::shared_ptr<account::AccountService> account;
};

struct LaunchServices {
  //! The agent's folder binding, or none.
  std::function<std::expected<std::optional<FolderBinding>, AppError>(host::Host&, const Uuid& agent)> folder_binding;
  //! The folders the agent may use for new work, in the order to list them.
  std::function<std::expected<std::vector<NewWorkFolder>, AppError>(host::Host&, const Uuid& agent)>
      available_folders;
  //! Projects the skills selected for `request` into `skills_dir`, as a
  //! view of a prepared library when `view` (for a sandbox to show), else as
  //! copies; none when no skill is enabled.
  std::function<std::expected<std::optional<SkillProjection>, AppError>(
      host::Host&, std::string_view request, const std::filesystem::path& skills_dir, bool view)>
      project_skills;
  std::function<std::expected<RunAttachments, AppError>(host::Host&, const domain::AppState&, const Uuid& agent,
                                                          std::string_view request)>
      prepare_attachments;
  //! The request as it follows "Current request:".
  std::function<std::string(std::string_view request)> render_request;
  //! The context-selection checkpoint for a fresh session, or none.
  std::function<std::optional<std::string>(host::Host&, const Uuid& agent, std::string_view query, const Uuid& run)>
      context_checkpoint;
  //! The provider account of a launch configuration with its credentials
  //! (Default: no account chosen).
  std::function<std::expected<providers::LaunchAccount, AppError>(
      const domain::AppState&, const domain::AgentConfig&, const std::filesystem::path& data_dir)>
      resolve_account;
  //! The desktop's profile with its saved variables.
  std::function<std::expected<environment::DesktopProfile, AppError>(host::Host&, const Uuid& desktop)>
      desktop_profile;
};

LaunchServices default_launch_services(const RunComponents& components);

}  // namespace zintu::agents

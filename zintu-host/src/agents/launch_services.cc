/*
 * Binds the calls a launch makes to the host's project, skill, attachment, account and checkpoint
 * code. `default_launch_services` fills a table of callables, and those that need a component
 * capture its shared_ptr by value, so the table stays usable after the `RunComponents` it was
 * built from is gone. The helpers before it turn the components' result types into the launch's
 * own structs and pass errors on unchanged. Having no folder or no skill is a success with an
 * empty optional, which callers must keep apart from an error.
 */
#include "agents/launch_services.h"

#include "host/handle.h"
#include "host_attachments/prompt.h"
#include "host_projects/lookups.h"
#include "host_skills/projection.h"
#include "intelligence/checkpoints.h"
#include "owner/api_accounts.h"
#include "zintu/attachments/block.h"

namespace zintu::agents {

namespace {

[[nodiscard]] std::expected<std::optional<FolderBinding>, AppError> resolved_folder_binding(host_projects::ProjectStore& projects,
                                                                              host::Host& host, const Uuid& agent) {
  auto resolved = host_projects::resolve_direct_folder(projects, host, agent);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // A folder edited in place is both the root to grant and the starting directory.
  if (const auto* direct = std::get_if<host_projects::FolderRecord>(&resolved->v)) {
    return FolderBinding{direct->path, direct->path, true, false};
  }
  // The root stays the whole workspace even when work starts deeper: workspace "/w" with cwd
  // "/w/sub" grants "/w" and starts in "/w/sub", while an empty cwd starts in "/w". When
  // `independent_copy` is false both flags are false, and `prepare_launch_context` refuses such a
  // binding under FullAccess.
  if (const auto* copy = std::get_if<host_projects::WorkFolder>(&resolved->v)) {
    return FolderBinding{copy->workspace, copy->cwd.empty() ? copy->workspace : copy->cwd, false,
                         copy->independent_copy, copy->left_out_notice};
  }
  // Without a binding the launch works in the agent's own "work" directory.
  return std::nullopt;
}

[[nodiscard]] std::expected<std::vector<NewWorkFolder>, AppError> new_work_folders(host_projects::ProjectStore& projects,
                                                                     host::Host& host, const Uuid& agent) {
  auto bound = host_projects::agent_project_binding(projects, host, agent);
  if (!bound) return std::unexpected(std::move(bound.error()));
  std::vector<NewWorkFolder> out;
  out.reserve(bound->folders.size());
  for (const host_projects::AvailableFolder& f : bound->folders) out.push_back(NewWorkFolder{f.id, f.name});
  return out;
}

[[nodiscard]] std::expected<std::optional<SkillProjection>, AppError> project_enabled_skills(
    host_skills::SkillsService& service, host::Host& host, std::string_view request,
    const std::filesystem::path& skills_dir, bool view) {
  // A view leaves `roots` empty and sets `view_source`, from which the launch builds the sandbox's
  // fresh view; a copy does the reverse, naming its skill root as a folder to read.
  if (view) {
    auto viewed = host_skills::project_skill_view(service, host, request, skills_dir);
    if (!viewed) return std::unexpected(std::move(viewed.error()));
    if (!*viewed) return std::nullopt;
    return SkillProjection{std::move((*viewed)->projection.text), {}, std::move((*viewed)->source)};
  }
  auto projected = host_skills::project_skills_into_run_dir(service, host, request, skills_dir);
  if (!projected) return std::unexpected(std::move(projected.error()));
  if (!*projected) return std::nullopt;
  return SkillProjection{std::move((*projected)->text), {std::move((*projected)->skill_root)}, std::nullopt};
}

}  // namespace

LaunchServices default_launch_services(const RunComponents& components) {
  LaunchServices s;
  // The store is dereferenced at call time, so `projects` must not be null by then.
  s.folder_binding = [projects = components.projects](host::Host& host, const Uuid& agent) {
    return resolved_folder_binding(*projects, host, agent);
  };
  s.available_folders = [projects = components.projects](host::Host& host, const Uuid& agent) {
    return new_work_folders(*projects, host, agent);
  };
  s.project_skills = [skills = components.skills](host::Host& host, std::string_view request,
                                                   const std::filesystem::path& skills_dir, bool view) {
    return project_enabled_skills(*skills, host, request, skills_dir, view);
  };
  s.prepare_attachments = [](host::Host& host, const domain::AppState& state, const Uuid& agent,
                             std::string_view request) -> std::expected<RunAttachments, AppError> {
    auto prompt = host_attachments::attachment_prompt(host::data_dir_of(host), state, agent, request);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    return RunAttachments{std::move(prompt->directories), std::move(prompt->text)};
  };
  // The block stays out of the request: its files come through the paragraph.
  s.render_request = [](std::string_view request) { return attachments::split_attachment_block(request).text; };
  s.resolve_account = owner::resolve_provider_account;
  s.desktop_profile = [](host::Host& host, const Uuid& desktop) {
    return environment::open_desktop_profile(host::data_dir_of(host), desktop);
  };
  // `Components` takes raw pointers; the captured shared_ptrs keep both services alive during the
  // call.
  s.context_checkpoint = [account = components.account, skills = components.skills](
                             host::Host& host, const Uuid& agent, std::string_view query, const Uuid& run) {
    return intelligence::evaluated_checkpoint(host, intelligence::Components{account.get(), skills.get()}, agent,
                                              query, run);
  };
  return s;
}

}  // namespace zintu::agents

#include "agents/run_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "remote_service/provider_setups.h"
#include "zintu/filesystem/confined.h"
#include "zintu/os/unique_fd.h"

namespace zintu::agents {
namespace {

// Only what the host itself names so.
std::optional<Uuid> canonical_id(std::string_view name) {
  auto id = Uuid::parse(name);
  if (!id || id->to_string() != name) return std::nullopt;
  return *id;
}

void add_failure(std::vector<AppError>& failures, const std::filesystem::path& path, std::string_view reason) {
  failures.push_back(AppError::from_text(fmt::format("{}: {}", path.native(), reason)));
}

// A folder that is missing, a link or not a directory is no run folder to
// look into; any other failure to open it is one to report.
bool not_a_folder(const projects::StoreError& error) {
  const int code = error.os_error();
  return code == ENOENT || code == ENOTDIR || code == ELOOP;
}

// `agent` is the folder's agent, when `how.keep` is to be asked.
void sweep_open_runs(int runs_dir, const std::filesystem::path& runs, const Uuid* agent, const RunFolderSweep& how,
                     std::vector<AppError>& failures) {
  auto names = projects::list_directory(runs_dir, std::nullopt, 0, "");
  if (!names) {
    add_failure(failures, runs, names.error().display());
    return;
  }
  for (const std::string& name : *names) {
    const std::optional<Uuid> run = canonical_id(name);
    if (!run || (agent != nullptr && how.keep && how.keep(*agent, *run))) continue;
    auto folder = projects::open_dir_at(runs_dir, name);
    if (!folder) continue;  // a link, a file or gone: not a run folder
    if (how.before_removal) {
      if (auto done = how.before_removal(folder->get()); !done) add_failure(failures, runs / name, done.error().message());
    }
    folder->reset();
    if (auto removed = remote_service::remove_private_tree_at(runs_dir, name); !removed) {
      add_failure(failures, runs / name, removed.error().message());
    }
  }
}

}  // namespace

std::vector<AppError> sweep_run_folders(const std::filesystem::path& root, const RunFolderSweep& how) {
  std::vector<AppError> failures;
  const UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno != ENOENT) add_failure(failures, root, projects::StoreError::io(errno).display());
    return failures;
  }
  auto agent_names = projects::list_directory(dir.get(), std::nullopt, 0, "");
  if (!agent_names) {
    add_failure(failures, root, agent_names.error().display());
    return failures;
  }
  for (const std::string& agent_name : *agent_names) {
    const std::optional<Uuid> agent = canonical_id(agent_name);
    if (!agent) continue;
    auto agent_dir = projects::open_dir_at(dir.get(), agent_name);
    if (!agent_dir) continue;
    const std::filesystem::path runs = root / agent_name / "runs";
    auto runs_dir = projects::open_dir_at(agent_dir->get(), "runs");
    if (!runs_dir) {
      if (!not_a_folder(runs_dir.error())) add_failure(failures, runs, runs_dir.error().display());
      continue;
    }
    sweep_open_runs(runs_dir->get(), runs, &*agent, how, failures);
  }
  return failures;
}

std::vector<AppError> sweep_runs_folder(const std::filesystem::path& runs, const RunFolderSweep& how) {
  std::vector<AppError> failures;
  const UniqueFd dir(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    add_failure(failures, runs, projects::StoreError::io(errno).display());
    return failures;
  }
  sweep_open_runs(dir.get(), runs, nullptr, how, failures);
  return failures;
}

}  // namespace zintu::agents

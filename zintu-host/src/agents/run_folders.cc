/*
 * Finds run folders and removes them in two passes. Both entry points open their top directory,
 * hand open `runs` directories to one Removals object, and call remove_all once at the end, so the
 * hooks run while every collected folder is still in place. Failures from all steps go into one
 * vector owned by the entry point; after the top directory has been opened and listed, a failure
 * is recorded and the walk goes on.
 */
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
  // The round trip through to_string refuses a name that parses as an identifier but is spelled
  // differently from the form the host writes.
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
  // A link refused by O_NOFOLLOW gives ELOOP, and on Linux ENOTDIR when O_DIRECTORY is set as
  // well, so both codes can mean a link.
  const int code = error.os_error();
  return code == ENOENT || code == ENOTDIR || code == ELOOP;
}

// The run folders a sweep removes, each seen by before_removal first, all
// of them before any goes.
class Removals {
 public:
  Removals(const RunFolderSweep& how, std::vector<AppError>& failures) : how_(how), failures_(failures) {}

  // `agent` is the folder's agent, when `how.keep` is to be asked.
  void add_runs(UniqueFd runs_dir, const std::filesystem::path& runs, const Uuid* agent) {
    auto names = projects::list_directory(runs_dir.get(), std::nullopt, 0, "");
    if (!names) {
      add_failure(failures_, runs, names.error().display());
      return;
    }
    // Read before runs_dir is moved into dirs_: the move hands over the same open descriptor, so
    // the number stored in each Folder stays usable.
    const int dir = runs_dir.get();
    bool any = false;
    for (const std::string& name : *names) {
      const std::optional<Uuid> run = canonical_id(name);
      if (!run || (agent != nullptr && how_.keep && how_.keep(*agent, *run))) continue;
      auto folder = projects::open_dir_at(dir, name);
      if (!folder) continue;  // a link, a file or gone: not a run folder
      // The folder stays open for this iteration only; the later removal goes by name from the
      // `runs` descriptor.
      if (how_.before_removal) {
        if (auto done = how_.before_removal(folder->get()); !done) {
          add_failure(failures_, runs / name, done.error().message());
        }
      }
      folders_.push_back({dir, name, runs / name});
      any = true;
    }
    // Keeps the directory open for remove_all. When nothing was collected, it closes on return
    // instead.
    if (any) dirs_.push_back(std::move(runs_dir));
  }

  void remove_all(const std::filesystem::path& root) {
    if (!folders_.empty() && how_.before_removing) {
      if (auto done = how_.before_removing(); !done) add_failure(failures_, root, done.error().message());
    }
    for (const Folder& folder : folders_) {
      if (auto removed = remote_service::remove_private_tree_at(folder.runs_dir, folder.name); !removed) {
        add_failure(failures_, folder.path, removed.error().message());
      }
    }
  }

 private:
  // `runs_dir` is borrowed: dirs_ owns the descriptor, and `path` serves only to name the folder
  // in failures.
  struct Folder {
    int runs_dir;
    std::string name;
    std::filesystem::path path;
  };
  // Both references belong to the caller and must outlive this object.
  const RunFolderSweep& how_;
  std::vector<AppError>& failures_;
  std::vector<UniqueFd> dirs_;
  std::vector<Folder> folders_;
};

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
  Removals removals(how, failures);
  for (const std::string& agent_name : *agent_names) {
    const std::optional<Uuid> agent = canonical_id(agent_name);
    if (!agent) continue;
    auto agent_dir = projects::open_dir_at(dir.get(), agent_name);
    if (!agent_dir) continue;
    const std::filesystem::path runs = root / agent_name / "runs";
    auto runs_dir = projects::open_dir_at(agent_dir->get(), "runs");
    if (!runs_dir) {
      // An agent without a `runs` folder is passed over silently; a refusal such as EACCES is
      // reported.
      if (!not_a_folder(runs_dir.error())) add_failure(failures, runs, runs_dir.error().display());
      continue;
    }
    removals.add_runs(std::move(*runs_dir), runs, &*agent);
  }
  // Outside the loop, so that before_removing is called once for all agents together.
  removals.remove_all(root);
  return failures;
}

std::vector<AppError> sweep_runs_folder(const std::filesystem::path& runs, const RunFolderSweep& how) {
  std::vector<AppError> failures;
  UniqueFd dir(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // Unlike the sweep from a root, a missing folder (ENOENT) is a failure here.
    add_failure(failures, runs, projects::StoreError::io(errno).display());
    return failures;
  }
  Removals removals(how, failures);
  removals.add_runs(std::move(dir), runs, nullptr);
  removals.remove_all(runs);
  return failures;
}

}  // namespace zintu::agents

#pragma once
// The sweep of run folders: `{root}/{agent}/runs/{run}`, one folder per run of
// an agent, left behind by a host that was killed while runs were going (each
// run removes its own when it ends). Chat runs keep theirs below the data
// directory's `agents`, provider terminals below their own folder; both
// sweep them with this one walk.
//
// Only directories named by a canonical identifier, reached without
// following a link, are looked into or removed, with everything below them
// and no link followed; a link, a file or another name stays as it is.

#include <filesystem>
#include <functional>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::agents {

struct RunFolderSweep {
  //! A run folder to leave in place (the live run of its agent); none: every
  //! run folder goes.
  std::function<bool(const Uuid& agent, const Uuid& run)> keep;
  //! Called with the open run folder before it is removed, for what the run
  //! made outside it; its failure is reported and the folder removed all the
  //! same.
  std::function<std::expected<void, AppError>(int run_folder)> before_removal;
  //! Called once, when before_removal has seen every run folder of the
  //! sweep and before any is removed: for what is ended of all of them at
  //! once; its failure is reported and the folders removed all the same.
  std::function<std::expected<void, AppError>()> before_removing;
};

//! Removes the run folders of every agent's `runs` below `root`; nothing when
//! `root` does not exist. Gives the failures, each naming its folder; the
//! other folders are removed all the same.
[[nodiscard]] std::vector<AppError> sweep_run_folders(const std::filesystem::path& root, const RunFolderSweep& how);

//! Removes every run folder in one agent's `runs` folder, which must exist
//! (`how.keep` is not asked).
[[nodiscard]] std::vector<AppError> sweep_runs_folder(const std::filesystem::path& runs, const RunFolderSweep& how);

}  // namespace zintu::agents

/*
 * Collects the directories a provider run may read or write and merges them into a confinement
 * grant. RootSets keeps each root in one list at most as long as roots are added through its
 * methods, with write taking precedence over read; run_grant_roots and merge_grant_roots both
 * build on that.
 */
#include "zintu/provider_start/grants.h"

#include <algorithm>

#include "zintu/os/paths.h"
#include "zintu/provider_start/lookup.h"
#include "zintu/runtime_files/environment.h"

namespace zintu::providers {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& path) {
  return std::ranges::any_of(list, [&](const std::string& p) { return os::same_path(p, path); });
}

}  // namespace

void RootSets::add_read(const std::string& root) {
  // A root that is already writable is not listed again as readable.
  if (contains(read_roots, root) || contains(write_roots, root)) return;
  read_roots.push_back(root);
}

void RootSets::add_write(const std::string& root) {
  // Raises an earlier read root to write: adding /w for reading and then for writing leaves it
  // only in write_roots. The erase comes before the duplicate check so that it happens even if the
  // root is already writable.
  std::erase_if(read_roots, [&](const std::string& p) { return os::same_path(p, root); });
  if (contains(write_roots, root)) return;
  write_roots.push_back(root);
}

RootSets account_grant_roots(Provider provider, const LaunchAccount& account) {
  RootSets roots;
  for (const std::string& root : provider_state_roots(provider, account)) roots.add_write(root);
  return roots;
}

LaunchResult<RootSets> run_grant_roots(const RunRequest& request) {
  if (!request.account) return std::unexpected(LaunchError::account_required());
  RootSets roots = account_grant_roots(request.provider, *request.account);
  roots.add_write(request.state_dir);
  if (request.access != Permission::ReadOnly) {
    roots.add_write(request.cwd);
  } else {
    // A read-only run still gets write access to its state directory and the provider's state
    // roots; only the working directory is lowered.
    roots.add_read(request.cwd);
  }
  // If no executable is found, the roots are returned without its entries and the call does not
  // fail.
  if (auto executable = find_provider_executable(request.provider, request.executables)) {
    for (const std::string& root : find_codex_native_binary(request.provider, *executable)) roots.add_read(root);
  }
  return roots;
}

std::optional<terminal::ConfinementGrant> merge_grant_roots(std::optional<terminal::ConfinementGrant> grant,
                                                            const RootSets& roots) {
  // No grant stays no grant; the roots only widen an existing one.
  if (!grant) return std::nullopt;
  RootSets merged{grant->read_roots, grant->write_roots};
  for (const std::string& root : roots.write_roots) merged.add_write(root);
  for (const std::string& root : roots.read_roots) merged.add_read(root);
  grant->read_roots = std::move(merged.read_roots);
  grant->write_roots = std::move(merged.write_roots);
  return grant;
}

}  // namespace zintu::providers

#pragma once
// Folder grants: turns the folders a confined command asks for into checked,
// canonical read and write roots, and refuses folders that would expose the
// whole machine, system folders, the user's credentials or the host's own
// data directory.
//
// Stateless: every call reads HOME, TMPDIR and the file system afresh, so calls
// on different threads are independent. Paths are byte strings and are
// compared by components (zintu/os/paths.h).

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/terminal/error.h"

namespace zintu::terminal {

//! A child's environment: variable name to value, ordered by name.
using Env = std::map<std::string, std::string>;

//! What the normaliser is given: the requested roots, the canonical working
//! folder and the child's environment.
struct GrantRequest {
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;
  std::string cwd;
  Env env;
};

//! The checked form: canonical, sorted in path order, without duplicates, and
//! no read root equal to a write root. `protected_within` lists protected
//! locations that lie inside a granted root.
struct ConfinementPlan {
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;
  std::vector<std::string> protected_within;
};

//! The protected lists, built afresh for every plan.
struct ProtectedLists {
  std::vector<std::string> ungrantable;  // no root may equal or contain one
  std::vector<std::string> system;       // as ungrantable; no write root at or inside one
  std::vector<std::string> secret;       // no root at or inside one
  std::vector<std::string> tool_config;  // listed in protected_within when strictly inside a root
};

//! Adds the host's data directory to the protected locations of every later
//! plan: neither it nor a folder that contains it may be granted, and its
//! secrets (control file, store, account and remote keys, owner secrets) are
//! refused even from inside. Callable from any thread; paths accumulate.
void protect_data_directory(std::string path);

ProtectedLists protected_lists();

[[nodiscard]] std::expected<std::string, TerminalError> canonical_directory(std::string_view path, std::string_view label);
[[nodiscard]] std::expected<std::string, TerminalError> canonical_root(std::string_view path, std::string_view label);
[[nodiscard]] std::expected<void, TerminalError> ensure_grantable(const ProtectedLists& lists, bool write_root,
                                                    const std::string& root);
[[nodiscard]] std::expected<ConfinementPlan, TerminalError> plan_confinement(const GrantRequest& grant);
//! The same against `lists`, taken by the caller for more checks of one launch.
[[nodiscard]] std::expected<ConfinementPlan, TerminalError> plan_confinement(const GrantRequest& grant,
                                                                             const ProtectedLists& lists);
[[nodiscard]] std::expected<void, TerminalError> ensure_program_readable(const ConfinementPlan& plan, std::string_view program);
//! PATH with the developer tool folders added where the machine has them.
std::string path_with_developer_tools(std::string_view value);

//! The order of paths by their components (zintu/os/paths.h compares them).
bool path_less(std::string_view a, std::string_view b);

}  // namespace zintu::terminal

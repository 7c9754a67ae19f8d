#pragma once
// Command preparation: checks what a caller asks to run, builds the child's
// whole environment, finds the executable and, under a grant, wraps the
// command in bubblewrap. Nothing of the host's environment reaches the child
// but PATH and LANG and what the caller asks for.
//
// Stateless; any thread. A failed preparation leaves nothing behind.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zintu/terminal/error.h"
#include "zintu/terminal/grant.h"
#include "zintu/terminal/sandbox.h"

namespace zintu::terminal {

struct CommandSpec {
  std::string program;  // a name looked up in PATH, or a path
  std::vector<std::string> args;
  std::string cwd;
  std::optional<ConfinementGrant> grant;  // absent: unconfined
  Env env;                                // variables the child should have
  //! For a terminal session of an unconfined command (a confined one ends
  //! with its sandbox): a word that runs the program under a process guard
  //! carrying it as its mark (os::SpawnRequest::die_with_parent, mark), so
  //! that whatever the program starts, in a session or group of its own
  //! too, ends when the session ends and when this process dies. Empty:
  //! none.
  std::string guard_mark;
};

struct PreparedCommand {
  std::string program;  // the executable, or kBwrapPath when confined
  std::vector<std::string> args;
  std::string cwd;               // canonical
  std::string resolved_program;  // as found; canonical when confined
  std::optional<LinuxConfinement> confinement;
  Env env;  // the child's complete environment
};

//! The platform's description of a process to start: argv[0] is the program,
//! the environment is exactly `envp` (inherited variables cleared).
struct ProcessCommand {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> envp;  // "NAME=value", in name order
  std::string cwd;
};

[[nodiscard]] std::expected<PreparedCommand, TerminalError> prepare_command(const CommandSpec& spec);
[[nodiscard]] std::expected<Env, TerminalError> build_child_environment(const Env& requested);
[[nodiscard]] std::expected<std::string, TerminalError> resolve_program(const std::string& program, const std::string& cwd,
                                                          std::string_view search_path);
//! Serves pipes and pseudo-terminals alike.
ProcessCommand build_process_command(const PreparedCommand& prepared);

}  // namespace zintu::terminal

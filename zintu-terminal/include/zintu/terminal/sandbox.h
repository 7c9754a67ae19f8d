#pragma once
// Linux confinement with bubblewrap (/usr/bin/bwrap): new user, PID, IPC, UTS
// and cgroup namespaces, no capabilities, the system folders read-only, the
// granted read roots read-only and write roots writable, fresh /proc, /dev and
// /tmp, and no network unless the grant allows it.
//
// Stateless; any thread. probe_linux_confinement blocks up to 10 seconds.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zintu/terminal/error.h"
#include "zintu/terminal/grant.h"

namespace zintu::terminal {

inline constexpr const char* kBwrapPath = "/usr/bin/bwrap";
//! What gives a terminal's command the terminal as its controlling terminal
//! inside the sandbox (util-linux).
inline constexpr const char* kSetsidPath = "/usr/bin/setsid";

//! The bubblewrap program confinement runs: kBwrapPath unless a test replaced it.
std::string bwrap_path();

//! Replaces the bubblewrap program while it lives, so that a test can stand
//! for a machine without a usable sandbox. Meant for tests, not for use while
//! other threads launch confined commands.
class ScopedBwrapPath {
 public:
  explicit ScopedBwrapPath(std::string path);
  ~ScopedBwrapPath();
  ScopedBwrapPath(const ScopedBwrapPath&) = delete;
  ScopedBwrapPath& operator=(const ScopedBwrapPath&) = delete;

 private:
  std::string previous_;
};

//! The folders a confined command asks for.
//! A folder shown to a confined command as a view of another: the command
//! finds `source`'s files at `target` and may change them there, its changes
//! kept in memory until it ends; `source` itself never changes, and another
//! command's view of it never shows them. `target` must be a folder.
struct FreshView {
  std::string source;
  std::string target;
  bool operator==(const FreshView&) const = default;
};

//! A file shown to a confined command read-only in place of another: the
//! command reads `source`'s bytes at `target` and can change neither. Both
//! must be regular files (not links); `target` may lie in a write root.
struct ReadOnlyFile {
  std::string source;
  std::string target;
  bool operator==(const ReadOnlyFile&) const = default;
};

struct ConfinementGrant {
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;
  bool allow_network = false;
  //! Laid over the roots, in order.
  std::vector<FreshView> fresh_views;
  //! Laid over the roots and views, in order.
  std::vector<ReadOnlyFile> read_only_files;
  //! Only for the command of a terminal session whose streams are its own
  //! pseudo-terminal, private to the sandbox: inside the sandbox the command
  //! leads a session with that terminal as its controlling terminal, so that
  //! Ctrl+C, Ctrl+Z and Ctrl+\ reach its foreground job and a shell keeps
  //! job control. Every other command runs in a session without a terminal
  //! (nothing in the sandbox can type into a terminal it shares with others).
  //! The terminal is one of the sandbox's own (/dev/pts/N inside), made
  //! there by a launcher the library carries; where the system runs no
  //! program from memory, the session's own terminal given through
  //! kSetsidPath (the sandbox shows it as /dev/console), and without
  //! kSetsidPath none: the command leads no terminal, and the terminal
  //! session leaves its terminal to no session at all.
  bool controlling_terminal = false;
};

//! How a terminal's command comes to lead its terminal in the sandbox.
enum class TerminalLead : std::uint8_t {
  None,
  //! The terminal launcher (terminal/launcher.h) opens a pseudo-terminal of
  //! the sandbox's own, leads it and becomes the command; the session gets
  //! its master.
  OwnTerminal,
  //! kSetsidPath starts the command leading the session's terminal.
  Setsid,
};

//! A grant in its checked form.
struct LinuxConfinement {
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;
  std::vector<std::string> denied_paths;  // always empty on Linux
  std::string cwd;
  bool allow_network = false;
  //! Canonical sources and targets.
  std::vector<FreshView> fresh_views;
  std::vector<ReadOnlyFile> read_only_files;
  //! The grant's controlling terminal, by the means the system has.
  TerminalLead terminal_lead = TerminalLead::None;
};

struct BwrapCommand {
  std::string program;  // always bwrap_path()
  std::vector<std::string> args;
};

//! Checks a grant for a canonical working folder and the child's environment.
[[nodiscard]] std::expected<LinuxConfinement, TerminalError> check_linux_grant(const ConfinementGrant& grant, const std::string& cwd,
                                                                 const Env& env);
std::vector<std::string> bwrap_base_args(bool allow_network);
//! The bubblewrap command line that runs `program` (canonical) with `args`;
//! with TerminalLead::OwnTerminal through the terminal launcher, which only a
//! terminal session starts (it hands the launcher its image and socket);
//! with TerminalLead::Setsid through kSetsidPath with "--ctty" and "--wait"
//! (bubblewrap's init leads the sandbox's session, so setsid starts the
//! command in a session of its own and passes its exit status on).
BwrapCommand wrap_in_bwrap(const LinuxConfinement& confinement, const std::string& program,
                           const std::vector<std::string>& args);
//! Whether bubblewrap can create its namespaces here; runs it every call.
[[nodiscard]] std::expected<void, TerminalError> probe_linux_confinement();
//! The library's availability check: the Linux probe.
[[nodiscard]] inline std::expected<void, TerminalError> probe_confinement() { return probe_linux_confinement(); }

}  // namespace zintu::terminal

/*
 * Checks a grant for Linux, turns it into a bubblewrap command line and probes whether the machine
 * can run such a sandbox. check_linux_grant() yields resolved paths, which wrap_in_bwrap() uses
 * without checking them again, so the check has to come first. The path of bubblewrap is shared by
 * the process behind a mutex, and ScopedBwrapPath swaps it for as long as the object lives.
 * Whether the launcher's image could be made decides how a command gets its terminal.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "terminal/launcher.h"
#include "terminal/launcher_image.h"
#include "zintu/error/app_error.h"
#include "zintu/os/io.h"
#include "zintu/os/spawn.h"
#include "zintu/terminal/sandbox.h"

namespace zintu::terminal {
namespace {

constexpr const char* kNeedsBwrap = "Linux Workspace mode requires /usr/bin/bwrap (bubblewrap)";

std::mutex bwrap_mu;
std::string bwrap_program = kBwrapPath;  // guarded by bwrap_mu

// Tells only that a regular file is there; whether it can set up a sandbox is found out by
// probe_linux_confinement().
bool bwrap_present() {
  struct stat st{};
  return ::stat(bwrap_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool executable_file(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

// A file of a grant: its folder canonical (and, for a source, readable under
// the grant's rules), the file itself a regular file, not a link.
[[nodiscard]] std::expected<std::string, TerminalError> canonical_file(const ProtectedLists& lists,
                                                                       const std::string& path, bool source) {
  const std::string_view label = source ? "read-only file" : "read-only file target";
  const std::size_t slash = path.rfind('/');
  // Refuses a bare name without a folder and a path that ends in a slash.
  if (slash == std::string::npos || slash + 1 == path.size()) {
    return std::unexpected(TerminalError::invalid_path(label, path, "must name a file"));
  }
  // Only the folder is resolved. The last component is added back as given, so that lstat below
  // sees a link itself and refuses it. If /a/l links to /b, the path /a/l/f becomes /b/f.
  auto folder = canonical_root(slash == 0 ? "/" : std::string_view(path).substr(0, slash), label);
  if (!folder) return std::unexpected(folder.error());
  if (auto ok = ensure_grantable(lists, false, *folder); !ok) return std::unexpected(ok.error());
  std::string file = *folder == "/" ? *folder : *folder + "/";
  file += std::string_view(path).substr(slash + 1);
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    return std::unexpected(TerminalError::invalid_path(label, path, "cannot inspect: " + os_failure(errno).text));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(TerminalError::invalid_path(label, path, "must be a regular file"));
  return file;
}

}  // namespace

// The launcher's image, linked in from the static program built with this library.
extern "C" const char zintu_terminal_launcher_image[];
extern "C" const char zintu_terminal_launcher_image_end[];

int launcher_image() {
  // Made on the first call, which C++ guards against racing threads. A failure is kept as well, so
  // later calls do not try again. The image's size is the distance between the two linked symbols.
  static const int image = os::program_in_memory(
      launcher::kName,
      std::string_view(zintu_terminal_launcher_image,
                       static_cast<std::size_t>(zintu_terminal_launcher_image_end - zintu_terminal_launcher_image)));
  return image;
}

std::string bwrap_path() {
  std::lock_guard lock(bwrap_mu);
  return bwrap_program;
}

// The change is seen by every thread that asks for the path. Each object puts back what it found,
// so nested ones must end in reverse order.
ScopedBwrapPath::ScopedBwrapPath(std::string path) {
  std::lock_guard lock(bwrap_mu);
  previous_ = std::exchange(bwrap_program, std::move(path));
}

ScopedBwrapPath::~ScopedBwrapPath() {
  std::lock_guard lock(bwrap_mu);
  bwrap_program = std::move(previous_);
}

[[nodiscard]] std::expected<LinuxConfinement, TerminalError> check_linux_grant(const ConfinementGrant& grant, const std::string& cwd,
                                                                 const Env& env) {
  if (!bwrap_present()) return std::unexpected(TerminalError::confinement_unavailable(kNeedsBwrap));
  // The protected places of the machine, resolved once for every check below.
  const ProtectedLists lists = protected_lists();
  auto plan = plan_confinement(GrantRequest{grant.read_roots, grant.write_roots, cwd, env}, lists);
  if (!plan) return std::unexpected(plan.error());
  // The plan only records protected places inside a root. Here they refuse the whole grant,
  // because wrap_in_bwrap() binds each root complete, with nothing laid over such a place. The
  // error names the first one in sorted order.
  if (!plan->protected_within.empty()) {
    return std::unexpected(TerminalError::protected_root(
        "Linux grant contains a protected path; select narrower roots", plan->protected_within.front()));
  }
  TerminalLead lead = TerminalLead::None;
  // Prefers the launcher, then the setsid program. When neither can be used the grant still
  // passes, and the command runs without a terminal lead.
  if (grant.controlling_terminal) {
    lead = launcher_image() >= 0 ? TerminalLead::OwnTerminal
           : executable_file(kSetsidPath) ? TerminalLead::Setsid
                                         : TerminalLead::None;
  }
  // The members are filled by position, so this list has to follow the order of the struct's
  // declaration.
  LinuxConfinement checked{std::move(plan->read_roots), std::move(plan->write_roots), {}, cwd, grant.allow_network, {},
                           {}, lead};
  // A view's source is read as a read root would be; its target takes no
  // write to the disk, so it needs no more than to be a folder.
  for (const FreshView& view : grant.fresh_views) {
    auto source = canonical_root(view.source, "view source");
    if (!source) return std::unexpected(source.error());
    if (auto ok = ensure_grantable(lists, false, *source); !ok) return std::unexpected(ok.error());
    auto target = canonical_root(view.target, "view target");
    if (!target) return std::unexpected(target.error());
    if (auto ok = ensure_grantable(lists, false, *target); !ok) return std::unexpected(ok.error());
    checked.fresh_views.push_back(FreshView{std::move(*source), std::move(*target)});
  }
  // The target goes through the same check as the source, so it must already exist as a regular
  // file in a folder that may be read.
  for (const ReadOnlyFile& file : grant.read_only_files) {
    auto source = canonical_file(lists, file.source, true);
    if (!source) return std::unexpected(source.error());
    auto target = canonical_file(lists, file.target, false);
    if (!target) return std::unexpected(target.error());
    checked.read_only_files.push_back(ReadOnlyFile{std::move(*source), std::move(*target)});
  }
  return checked;
}

std::vector<std::string> bwrap_base_args(bool allow_network) {
  // The session of its own keeps the sandbox from feeding input to the terminal outside. Of the
  // namespaces, only the cgroup one may be missing: its -try form carries on without it, while the
  // others make bubblewrap fail.
  std::vector<std::string> args = {"--die-with-parent", "--new-session",         "--unshare-user",
                                   "--unshare-pid",     "--unshare-ipc",         "--unshare-uts",
                                   "--unshare-cgroup-try", "--cap-drop",         "ALL"};
  if (!allow_network) args.emplace_back("--unshare-net");
  // /etc/alternatives holds the targets of the system's chosen commands
  // (awk, vi, cc, which …): without it their links in /usr/bin dangle. man
  // reads its configuration and groff's macros from /etc (apropos and whatis
// their index from /var/cache/man), and a protocol or
  // service is named through /etc/protocols and /etc/services.
  for (const char* p : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc/ssl", "/etc/pki", "/etc/alternatives", "/etc/passwd",
                        "/etc/group", "/etc/nsswitch.conf", "/etc/hosts", "/etc/resolv.conf", "/etc/ld.so.cache",
                        "/etc/localtime", "/etc/manpath.config", "/etc/groff", "/etc/protocols", "/etc/services", "/var/cache/man"}) {
    // Paths the system lacks are skipped, as bubblewrap stops when the source of a bind does not
    // exist.
    if (exists(p)) args.insert(args.end(), {"--ro-bind", p, p});
  }
  // The empty /tmp is mounted before the binds that wrap_in_bwrap() adds, so a root below /tmp
  // shows up on top of it instead of being hidden.
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  return args;
}

// bubblewrap carries out its mounts in the order of its arguments, and a later one covers an
// earlier one. Write roots follow read roots so that a write root inside a read root stays
// writable; views and single files come last so that they lie on top of the roots.
BwrapCommand wrap_in_bwrap(const LinuxConfinement& c, const std::string& program,
                           const std::vector<std::string>& args) {
  BwrapCommand cmd{bwrap_path(), bwrap_base_args(c.allow_network)};
  for (const std::string& r : c.read_roots) cmd.args.insert(cmd.args.end(), {"--ro-bind", r, r});
  for (const std::string& w : c.write_roots) cmd.args.insert(cmd.args.end(), {"--bind", w, w});
  // An overlay whose upper layer is a tmpfs of the sandbox's own.
  for (const FreshView& v : c.fresh_views) {
    cmd.args.insert(cmd.args.end(), {"--overlay-src", v.source, "--tmp-overlay", v.target});
  }
  for (const ReadOnlyFile& f : c.read_only_files) cmd.args.insert(cmd.args.end(), {"--ro-bind", f.source, f.target});
  // The bare -- ends bubblewrap's own options, so nothing after it is taken for one.
  cmd.args.insert(cmd.args.end(), {"--chdir", c.cwd, "--"});
  // The command then reads /proc/self/fd/3 program args, so whoever starts it has to put the
  // launcher's image at descriptor 3. With Setsid it reads setsid --ctty --wait program args
  // instead, and with None the program follows directly.
  if (c.terminal_lead == TerminalLead::OwnTerminal) cmd.args.emplace_back(launcher::kImagePath);
  if (c.terminal_lead == TerminalLead::Setsid) cmd.args.insert(cmd.args.end(), {kSetsidPath, "--ctty", "--wait"});
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

// Runs /usr/bin/true in a sandbox with the base arguments and no network, and takes its exit
// status 0 as proof that the namespaces work. It blocks the calling thread until the probe ends,
// for about ten seconds at most.
[[nodiscard]] std::expected<void, TerminalError> probe_linux_confinement() {
  if (!bwrap_present()) return std::unexpected(TerminalError::confinement_unavailable(kNeedsBwrap));
  os::SpawnRequest req;
  req.program = bwrap_path();
  req.argv.push_back(req.program);
  for (std::string& a : bwrap_base_args(false)) req.argv.push_back(std::move(a));
  req.argv.insert(req.argv.end(), {"--", "/usr/bin/true"});
  // A group of its own lets the cleanup at the end kill the probe together with its children,
  // without touching this process.
  req.new_process_group = true;
  auto pid = os::spawn(req);
  if (!pid) {
    return std::unexpected(TerminalError::confinement_unavailable("cannot run Linux confinement probe: " +
                                                                  os_failure(pid.error().code).text));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const char* failure = nullptr;
  while (true) {
    // Looked at without collecting, so that the group id stays reserved
    // until the group has been killed.
    siginfo_t info{};
    const int r = os::retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT); });
    if (r < 0) {
      failure = "Linux confinement probe status is unavailable";
      break;
    }
    // With WNOHANG, waitid also returns 0 while the child still runs and then leaves si_pid at 0,
    // so the pid tells an ended probe from a running one.
    if (info.si_pid == *pid) {
      if (info.si_code == CLD_EXITED && info.si_status == 0) {
        int status = 0;
        // WNOWAIT left the child uncollected, so success has to collect it here. The failures
        // leave the loop and are collected after the kill below.
        os::retry_eintr([&] { return ::waitpid(*pid, &status, 0); });
        return {};
      }
      failure = "Linux namespaces are unavailable; check Bubblewrap and AppArmor configuration";
      break;
    }
    // Tested after the status, so a probe that has just finished counts even when the time is up.
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = "Linux confinement probe timed out";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The probe itself too, should it have left its group.
  ::kill(*pid, SIGKILL);
  (void)os::kill_group_and_reap(*pid);
  return std::unexpected(TerminalError::confinement_unavailable(failure));
}

}  // namespace zintu::terminal

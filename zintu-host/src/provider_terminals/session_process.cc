/*
 * Starts child processes in their own groups, ends them together with their group, and keeps
 * private directories and files for them. Ownership is held in move-only objects: an empty path or
 * a pid of -1 means there is nothing left to clean up, which makes repeated cleanup harmless. The
 * version probe shows the whole cycle: start, poll without reaping, kill and reap, then read the
 * pipe. The order of waiting, killing and reaping matters, because a reaped pid can be given to
 * another process.
 */
#include "provider_terminals/session_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

#include "provider_terminals/os_error.h"
#include "zintu/json/uuid.h"
#include "zintu/os/io.h"
#include "zintu/os/text.h"
#include "zintu/os/utf8.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace zintu::provider_terminals {

namespace {

constexpr std::chrono::milliseconds kProbePoll{20};
constexpr std::size_t kMostVersionBytes = 256;

}  // namespace

// ----- PrivateTempDir -----

std::expected<PrivateTempDir, AppError> PrivateTempDir::create(std::string_view prefix, std::string_view root) {
  // mkdtemp overwrites the six X in place, so they must end the string and the buffer must be
  // writable: root /tmp and prefix p- give /tmp/p-XXXXXX.
  std::string path(root);
  path.push_back('/');
  path.append(prefix);
  path.append("XXXXXX");
  if (::mkdtemp(path.data()) == nullptr) return std::unexpected(system_error(errno));
  // Takes ownership before the chmod, so a failure there removes the new directory on return.
  PrivateTempDir dir(std::move(path));
  // mkdtemp makes it 0700 already; set the mode anyway, whatever the umask.
  if (::chmod(dir.path_.c_str(), 0700) != 0) return std::unexpected(system_error(errno));
  return dir;
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  // Without this test a self-move would delete the directory it is meant to keep.
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() { remove(); }

// Needs an object that holds a directory; an empty one would yield a path directly under the root.
std::string PrivateTempDir::join(std::string_view name) const {
  std::string out = path_;
  out.push_back('/');
  out.append(name);
  return out;
}

void PrivateTempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // Runs from the destructor, so file system errors go into ec instead of being thrown, and the
  // path is forgotten either way.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

// ----- GroupChild -----

GroupChild::GroupChild(GroupChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), guarded_(std::exchange(other.guarded_, false)) {}

// Ends the child held so far first, which blocks until that child is reaped.
GroupChild& GroupChild::operator=(GroupChild&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    guarded_ = std::exchange(other.guarded_, false);
  }
  return *this;
}

bool GroupChild::has_exited() const {
  if (pid_ <= 0) return true;
  // Must start zeroed: with WNOHANG, waitid also returns 0 for a running child and leaves si_pid
  // at 0.
  siginfo_t info{};
  const int r = os::retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
  return r != 0 || info.si_pid != 0;
}

std::optional<int> GroupChild::kill_and_wait() {
  if (pid_ <= 0) return std::nullopt;
  // Cleared before anything else, so a second call, such as the destructor's after an explicit
  // one, cannot signal a number that now belongs to another process.
  const pid_t pid = std::exchange(pid_, -1);
  if (!std::exchange(guarded_, false)) return os::kill_group_and_reap(pid);
  // Unreaped, the guard still holds its number: no signal reaches another
  // process, nor that of what a guard killed on its own left in its group.
  os::end_guarded(pid);
  siginfo_t info{};
  (void)os::retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
  ::kill(-pid, SIGKILL);
  // Reaping comes last, since it frees the number the group kill above relied on.
  int status = 0;
  if (os::retry_eintr([&] { return ::waitpid(pid, &status, 0); }) != pid) return std::nullopt;
  return status;
}

// ----- starting -----

[[nodiscard]] std::expected<GroupChild, AppError> start_group_child(const terminal::CommandSpec& command,
                                                      const ChildStreams& streams, std::string_view start_failure) {
  auto prepared = terminal::prepare_command(command);
  if (!prepared) return std::unexpected(AppError::from_text(prepared.error().message()));
  const terminal::ProcessCommand process = terminal::build_process_command(*prepared);
  os::SpawnRequest request;
  request.program = process.program;
  request.argv = process.argv;
  request.envp = process.envp;
  if (!process.cwd.empty()) request.cwd = process.cwd;
  request.stdio = streams;
  request.new_process_group = true;
  // A confined command is not guarded even if it has a mark. The same flag goes into the
  // GroupChild, because kill_and_wait chooses its way of ending the child by it.
  const bool guarded = !prepared->confinement && !command.guard_mark.empty();
  if (guarded) {
    request.die_with_parent = true;
    request.end_with_child = true;
    request.mark = command.guard_mark;
  }
  auto pid = os::spawn_long_lived(request);
  if (!pid) return std::unexpected(AppError::wrap(os_failure(pid.error().code), std::string(start_failure)));
  return GroupChild(*pid, guarded);
}

// ----- the version probe -----

bool probe_provider_version(const terminal::CommandSpec& command, bool (*accept)(std::string_view),
                            std::chrono::milliseconds limit) {
  terminal::CommandSpec probe = command;
  // Replaces the command's own arguments instead of adding to them.
  probe.args = {"--version"};
  probe.guard_mark.clear();  // it starts nothing to outlive it
  auto output = os::make_pipe();
  if (!output) return false;
  auto child = start_group_child(probe, {os::OpenPath{"/dev/null", O_RDONLY}, os::Descriptor{output->write.get()},
                                         os::OpenPath{"/dev/null", O_WRONLY}},
                                 "Could not start the version probe");
  // Closes this process's copy of the write end. Otherwise a probe that printed nothing would
  // leave the read failing with EAGAIN instead of reporting end of file.
  output->write.reset();
  if (!child) return false;
  const auto start = std::chrono::steady_clock::now();
  while (!child->has_exited() && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(kProbePoll);
  }
  // Called after a normal exit too, to reap the child and end what remains in its group. A probe
  // killed at the limit ended by a signal, so it fails the WIFEXITED test.
  const std::optional<int> status = child->kill_and_wait();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return false;

  // A process that left the group may still hold the write end open; a blocking read could then
  // wait on it without limit.
  if (::fcntl(output->read.get(), F_SETFL, O_NONBLOCK) != 0) return false;
  char buf[kMostVersionBytes];
  // One read is enough for a version line. Text cut at 256 bytes inside a multi-byte character
  // fails the UTF-8 test below.
  const ssize_t n = os::retry_eintr([&] { return ::read(output->read.get(), buf, sizeof buf); });
  if (n < 0) return false;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  if (!os::is_valid_utf8(text)) return false;
  return accept(os::trim_ascii_space(text));
}

std::vector<std::string> process_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string fresh_hex_token() {
  std::string token;
  // Each identifier has 36 characters, 4 of them hyphens, so two rounds give 2 * 32 = 64 digits,
  // the length is_hex_token asks for.
  for (int i = 0; i < 2; ++i) {
    for (const char c : new_id().to_string()) {
      if (c != '-') token.push_back(c);
    }
  }
  return token;
}

[[nodiscard]] std::expected<void, AppError> write_new_private_file(const std::string& path, std::string_view content) {
  // O_EXCL also refuses a symbolic link at the path, even a dangling one.
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
  if (!fd.valid()) return std::unexpected(system_error(errno));
  // A failed write leaves the partial file behind, so a retry on the same path fails because it
  // exists.
  if (auto written = os::write_all(fd.get(), content); !written) return std::unexpected(system_error(written.error()));
  return {};
}

std::optional<std::uint32_t> version_number(std::string_view part, bool allow_plus) {
  // With allow_plus, "+7" gives 7, while a lone "+" is empty afterwards and gives nothing.
  if (allow_plus && part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the input is:
    // 4294967295 passes and 4294967296 does not.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace zintu::provider_terminals

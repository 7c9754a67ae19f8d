/*
 * Runs git as a child process with a fixed environment, a deadline and, for collected output, a
 * size limit. git_command assembles the command, and run_bounded_process starts it and moves its
 * input and output in one polling loop. check_git_status then turns a non-zero exit into an error
 * that quotes git's standard error. A run that fails after the start kills the child's process
 * group, and a child that is slow to die passes to a background thread that reaps it. The
 * remaining functions are layers over this path, apart from the path list parser and the removal
 * of a workspace's .git.
 */
#include "zintu/git/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "zintu/error/app_error.h"
#include "zintu/filesystem/secrets.h"
#include "zintu/filesystem/tree.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/spawn.h"
#include "zintu/os/text.h"
#include "zintu/os/worker_thread.h"
#include "zintu/os/utf8.h"

namespace zintu::projects {
namespace {

using Clock = std::chrono::steady_clock;

// Output beyond this is still read and then dropped, since git would block on a full pipe if
// reading stopped.
constexpr std::size_t kStderrKept = 65536;
constexpr std::size_t kStdinChunk = 65536;
constexpr std::size_t kReadChunk = 8192;
// With 8192 bytes a read, one stream gets at most 131072 bytes per cycle before the others, and
// the deadline, have their turn.
constexpr int kReadsPerCycle = 16;
// The end of a child does not wake poll by itself, so this is also about how long an exit can go
// unnoticed.
constexpr auto kCycle = std::chrono::milliseconds(5);
constexpr auto kKillWait = std::chrono::milliseconds(250);
constexpr std::size_t kQuotedStderr = 2048;

// Reaps killed children that did not die within the kill wait, so that no
// zombie stays behind. One owned thread for the process; it stops when the
// program ends.
class Reaper {
 public:
  // Created on first use, so the thread starts when a child first outlives its kill wait.
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }

  // Hands the child over for good. The caller must not wait for this pid afterwards, because once
  // it is reaped the system may give the number to another process.
  void adopt(pid_t pid) {
    {
      std::lock_guard lock(mu_);
      pids_.push_back(pid);
    }
    cv_.notify_one();
  }

 private:
  Reaper() {
    // Without its thread (none could be made) a killed child that outlived
    // the kill wait stays a zombie until the process ends.
    if (auto worker = os::WorkerThread::start("zintu-git-reap", os::Overdue::Wait,
                                              [this](std::stop_token st) { run(std::move(st)); })) {
      worker_ = std::move(*worker);
    }
  }
  ~Reaper() { (void)worker_.stop(os::kDropWait, "reaping killed git processes"); }

  // May begin before the constructor has stored the worker. That is fine as long as it touches
  // just the mutex, the condition and the list, which are constructed by then.
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      // The predicate stays false, so the wait ends after 50 milliseconds or on a stop request.
      // The mutex is released meanwhile, which lets adopt add to the list.
      cv_.wait_for(lock, st, std::chrono::milliseconds(50), [&] { return false; });
      for (auto it = pids_.begin(); it != pids_.end();) {
        // Zero means the child is still running and stays listed. A pid means it was reaped just
        // now, and -1 that it cannot be waited for, so both leave the list.
        if (::waitpid(*it, nullptr, WNOHANG) != 0) {
          it = pids_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<pid_t> pids_;  // guarded by mu_
  os::WorkerThread worker_;  // last: joined before the rest goes
};

// Owns the pieces of one run so that every path out closes them.
struct Pipes {
  UniqueFd in;   // our write end
  UniqueFd out;  // our read end
  UniqueFd err;  // our read end
};

// Adds the flag to those already set. This affects our end of a pipe alone; git's end remains
// blocking, as programs expect.
[[nodiscard]] std::expected<void, StoreError> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(StoreError::io(errno));
  return {};
}

// Blocks SIGPIPE for this thread while a run writes into git's standard input,
// and consumes a SIGPIPE the run itself raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already waiting belongs to someone else, so the destructor leaves it
    // pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    // The signal has to be consumed before the old mask returns. In the other order it would be
    // delivered on unblocking, and its default action ends the process.
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        // A zero timeout makes sigtimedwait return at once instead of waiting for a signal.
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// A child that does not die within the kill wait goes to the reaper.
void kill_and_reap(pid_t pid) {
  if (!os::kill_group_and_reap_within(pid, kKillWait)) Reaper::instance().adopt(pid);
}

// The descriptors are borrowed, and the caller closes its copies afterwards. A negative stdin_fd
// means no input: the child reads /dev/null and sees the end at once, instead of sharing this
// process's standard input. The error is a plain error number.
[[nodiscard]] std::expected<pid_t, int> spawn(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd) {
  os::SpawnRequest req;
  req.program = command.program;
  req.argv.reserve(command.args.size() + 1);
  req.argv.push_back(command.program);
  req.argv.insert(req.argv.end(), command.args.begin(), command.args.end());
  req.envp = command.env;
  if (!command.cwd.empty()) req.cwd = command.cwd;
  req.stdio = {stdin_fd >= 0 ? os::ChildStream(os::Descriptor{stdin_fd}) : os::OpenPath{"/dev/null", O_RDONLY},
               os::Descriptor{stdout_fd}, os::Descriptor{stderr_fd}};
  // A group of its own, so that a deadline kills git and whatever it started.
  req.new_process_group = true;
  auto pid = os::spawn(req);
  if (!pid) return std::unexpected(pid.error().code);
  return *pid;
}

}  // namespace

// Expects the raw status from waitpid, not an exit code. On Linux 256 reads as "exit status: 1", 9
// as "signal: 9 (SIGKILL)", and 139 as signal 11 with the core dump flag.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // Returns null for numbers without an abbreviation, such as real-time signals, so the name is
    // optional in the text.
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", status);
}

// Looks at two fixed places and ignores PATH. stat follows links, so a symlink to an executable
// regular file is accepted.
[[nodiscard]] std::expected<std::string, StoreError> locate_git() {
  for (const char* candidate : {"/usr/bin/git", "/bin/git"}) {
    struct stat st;
    if (::stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return std::string(candidate);
  }
  return std::unexpected(StoreError::git("Git is unavailable at /usr/bin/git; install Git and start the work again"));
}

[[nodiscard]] std::expected<Command, StoreError> git_command(std::string_view program, std::string_view workspace,
                                               const std::vector<std::string>& args) {
  // The parent becomes the ceiling for git's search for a repository. The root directory has no
  // parent and so cannot be a workspace.
  const std::optional<std::string> parent = os::parent_path(workspace);
  if (!parent) return std::unexpected(StoreError::unsafe_path("workspace has no parent"));
  Command cmd;
  cmd.program = std::string(program);
  cmd.cwd = std::string(workspace);
  const std::string email(kCommitterEmail);
  // Built from scratch, with nothing copied from this process's environment. GIT_DIR and
  // GIT_WORK_TREE name the repository outright, LC_ALL keeps messages untranslated, and
  // GIT_NO_REPLACE_OBJECTS makes an object name yield that very object.
  cmd.env = {
      "PATH=/usr/bin:/bin",
      "LC_ALL=C",
      "LANG=C",
      "TZ=UTC",
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_ATTR_NOSYSTEM=1",
      "GIT_TERMINAL_PROMPT=0",
      "GIT_OPTIONAL_LOCKS=0",
      "GIT_NO_REPLACE_OBJECTS=1",
      "GIT_CEILING_DIRECTORIES=" + *parent,
      "GIT_DIR=" + os::join_path(workspace, ".git"),
      "GIT_WORK_TREE=" + std::string(workspace),
      "GIT_AUTHOR_NAME=Zintu",
      "GIT_AUTHOR_EMAIL=" + email,
      "GIT_COMMITTER_NAME=Zintu",
      "GIT_COMMITTER_EMAIL=" + email,
      // Only local repositories may ever be reached: a repository's own
      // configuration cannot turn a path into an ssh or other transport, so
      // its ssh and proxy commands, credential helpers and ask-pass
      // programs are never needed.
      "GIT_ALLOW_PROTOCOL=file",
      // A repository's editor and pager settings name programs; these win
      // over them (":" edits nothing, "cat" pages nothing).
      "GIT_EDITOR=:",
      "GIT_SEQUENCE_EDITOR=:",
      "GIT_PAGER=cat",
  };
  // The environment above shuts out the system and global configuration but not the repository's
  // own. Options given with -c win over that one too.
  static constexpr std::string_view kOverrides[] = {
      "core.hooksPath=/dev/null", "core.fsmonitor=false",  "core.excludesFile=/dev/null",
      "core.attributesFile=/dev/null", "core.untrackedCache=false", "core.autocrlf=false",
      "core.safecrlf=false",      "commit.gpgsign=false",  "tag.gpgsign=false",
      "gc.auto=0",                "maintenance.auto=false", "init.defaultBranch=main"};
  for (std::string_view o : kOverrides) {
    cmd.args.emplace_back("-c");
    cmd.args.emplace_back(o);
  }
  // Global options have to stand before the subcommand, so the caller's arguments come last. With
  // literal pathspecs, a file named "*.c" matches itself and is not taken as a pattern.
  cmd.args.emplace_back("--literal-pathspecs");
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

// Success means that the process ended and its streams were read to the end; a non-zero exit is
// still success here and is left to check_git_status. A descriptor passed in the sink is owned by
// this call and closed when it returns.
[[nodiscard]] std::expected<GitOutput, StoreError> run_bounded_process(const Command& command, std::string_view stdin_bytes,
                                                         std::string_view display_name, OutputSink sink,
                                                         std::chrono::milliseconds deadline) {
  UniqueFd file_sink;
  // Applies to collected output. Output to a file has no size limit, just the deadline.
  std::uint64_t bound = 0;
  if (auto* f = std::get_if<FileOutput>(&sink)) {
    file_sink = std::move(f->fd);
  } else {
    bound = std::get<CollectOutput>(sink).bound;
  }

  const auto start_failure = [&](int err) {
    return std::unexpected(
        StoreError::git(fmt::format("{}: could not start: {}", display_name, zintu::os_failure(err).text)));
  };
  os::Pipe in_pipe;
  if (!stdin_bytes.empty()) {
    auto made = os::make_pipe();
    if (!made) return start_failure(made.error());
    in_pipe = std::move(*made);
  }
  auto out_pipe = os::make_pipe();
  if (!out_pipe) return start_failure(out_pipe.error());
  auto err_pipe = os::make_pipe();
  if (!err_pipe) return start_failure(err_pipe.error());

  // Stands before the spawn and thus before the first write to the child, which may exit without
  // reading its input.
  SigpipeGuard sigpipe;
  auto pid = spawn(command, in_pipe.read.valid() ? in_pipe.read.get() : -1, out_pipe->write.get(),
                   err_pipe->write.get());
  if (!pid) return start_failure(pid.error());
  // The child's ends are its own now.
  in_pipe.read.reset();
  // As long as this process held a write end open, reading would never report the end of the
  // stream, and the loop would run until the deadline.
  out_pipe->write.reset();
  err_pipe->write.reset();
  Pipes pipes{std::move(in_pipe.write), std::move(out_pipe->read), std::move(err_pipe->read)};
  const auto until = Clock::now() + deadline;

  // Errors after the spawn leave through here, so that a child is not left running. Closing the
  // pipes first also frees a child that is blocked on one of them.
  const auto fail = [&](StoreError e) -> std::expected<GitOutput, StoreError> {
    pipes = Pipes{};
    kill_and_reap(*pid);
    return std::unexpected(std::move(e));
  };

  // One loop serves three streams. A blocking call on a quiet one would hold up the others and the
  // deadline check, and could deadlock with a child that waits for us to drain another pipe.
  for (const UniqueFd* fd : {&pipes.in, &pipes.out, &pipes.err}) {
    if (fd->valid()) {
      if (auto r = set_nonblocking(fd->get()); !r) return fail(r.error());
    }
  }

  GitOutput output;
  std::string_view pending = stdin_bytes;
  bool exited = false;
  int status = 0;
  char buf[kReadChunk];

  while (true) {
    if (Clock::now() >= until) {
      // Whole seconds, rounded down: a deadline of 1500 milliseconds is reported as 1.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
      return fail(StoreError::git(fmt::format("{} did not finish within {} seconds", display_name, secs)));
    }
    if (pipes.in.valid()) {
      const ssize_t n =
          os::retry_eintr([&] { return ::write(pipes.in.get(), pending.data(), std::min(pending.size(), kStdinChunk)); });
      if (n >= 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        // Closing the pipe is how git learns that the input is complete; "cat-file --batch" goes
        // on waiting for object names until then.
        if (pending.empty()) pipes.in.reset();
      } else if (errno == EPIPE) {
        // Git stopped reading early. That is not treated as a failure by itself, since the exit
        // status and standard error say more about the reason.
        pipes.in.reset();
      } else if (errno != EAGAIN) {
        return fail(StoreError::io(errno));
      }
    }
    if (pipes.out.valid()) {
      for (int i = 0; i < kReadsPerCycle; ++i) {
        const ssize_t n = os::retry_eintr([&] { return ::read(pipes.out.get(), buf, sizeof buf); });
        if (n == 0) {
          pipes.out.reset();
          break;
        }
        if (n < 0) {
          if (errno == EAGAIN) break;
          return fail(StoreError::io(errno));
        }
        if (file_sink.valid()) {
          auto w = os::write_all(file_sink.get(), std::string_view(buf, static_cast<std::size_t>(n)));
          if (!w) return fail(StoreError::io(w.error()));
        } else {
          // Tested before appending, so the collected text stays within the bound. With a bound of
          // 100 and 96 bytes held, a read of 8 fails the run; the output is not cut short.
          if (output.out.size() + static_cast<std::size_t>(n) > bound) {
            return fail(StoreError::limit("Git output exceeds metadata bound"));
          }
          output.out.append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    if (pipes.err.valid()) {
      for (int i = 0; i < kReadsPerCycle; ++i) {
        const ssize_t n = os::retry_eintr([&] { return ::read(pipes.err.get(), buf, sizeof buf); });
        if (n == 0) {
          pipes.err.reset();
          break;
        }
        if (n < 0) {
          if (errno == EAGAIN) break;
          return fail(StoreError::io(errno));
        }
        // Reaches zero once the limit is met, and from then on the bytes read are thrown away.
        const std::size_t room = kStderrKept - output.err.size();
        output.err.append(buf, std::min(room, static_cast<std::size_t>(n)));
      }
    }
    // A reaped child must not be waited for again: the call would fail and turn a finished run
    // into an error.
    if (!exited) {
      const pid_t r = os::retry_eintr([&] { return ::waitpid(*pid, &status, WNOHANG); });
      if (r == *pid) {
        exited = true;
      } else if (r < 0) {
        return fail(StoreError::io(errno));
      }
    }
    // The exit alone is not enough, because the pipes may still hold output. A process that git
    // started and that keeps a pipe open also keeps the run going, until it closes the pipe or the
    // deadline passes.
    if (exited && !pipes.in.valid() && !pipes.out.valid() && !pipes.err.valid()) {
      output.status = status;
      return output;
    }
    // Pause until the next cycle; pipe activity ends the pause early.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The lower limit of zero matters because poll takes a negative timeout to mean no timeout at
    // all.
    const auto pause = std::max(std::chrono::milliseconds(0), std::min<std::chrono::milliseconds>(kCycle, left));
    pollfd fds[3];
    nfds_t count = 0;
    if (pipes.out.valid()) fds[count++] = pollfd{pipes.out.get(), POLLIN, 0};
    if (pipes.err.valid()) fds[count++] = pollfd{pipes.err.get(), POLLIN, 0};
    if (pipes.in.valid()) fds[count++] = pollfd{pipes.in.get(), POLLOUT, 0};
    // All streams are closed and just the exit is awaited, so there is nothing to poll and a sleep
    // of at most 1 millisecond takes its place.
    if (count == 0) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(1)));
    } else {
      ::poll(fds, count, static_cast<int>(pause.count()));
    }
  }
}

[[nodiscard]] std::expected<GitOutput, StoreError> run_git(std::string_view workspace, const std::vector<std::string>& args,
                                             std::string_view stdin_bytes,
                                             const std::optional<std::string>& index_file) {
  auto git = locate_git();
  if (!git) return std::unexpected(git.error());
  auto cmd = git_command(*git, workspace, args);
  if (!cmd) return std::unexpected(cmd.error());
  // Lets a caller work on an index other than the repository's own, through the variable git reads
  // for this.
  if (index_file) cmd->env.push_back("GIT_INDEX_FILE=" + *index_file);
  return run_bounded_process(*cmd, stdin_bytes, "git", CollectOutput{kGitOutputBound});
}

[[nodiscard]] std::expected<std::string, StoreError> check_git_status(GitOutput output) {
  // Compares the raw wait status, so an exit with code 0 is the one case that passes; death by a
  // signal gives a non-zero value. Output collected before a failure is dropped.
  if (output.status == 0) return std::move(output.out);
  std::string err(os::trim_ascii_space(os::utf8_lossy(output.err)));
  if (err.size() > kQuotedStderr) {
    // Cuts at a character boundary so that the message stays valid UTF-8. The marker is added
    // after the cut, so the text can exceed the limit by its few bytes.
    err.resize(os::utf8_floor(err, kQuotedStderr));
    err += " [\xE2\x80\xA6]";
  }
  return std::unexpected(StoreError::git(fmt::format("command failed ({}): {}", exit_status_text(output.status), err)));
}

// Returns standard output byte for byte, including NULs and the final newline. build_review relies
// on this for its NUL-separated listing.
[[nodiscard]] std::expected<std::string, StoreError> run_git_ok(std::string_view workspace, const std::vector<std::string>& args,
                                                  std::string_view stdin_bytes,
                                                  const std::optional<std::string>& index_file) {
  auto out = run_git(workspace, args, stdin_bytes, index_file);
  if (!out) return std::unexpected(out.error());
  return check_git_status(std::move(*out));
}

// Drops the trailing newlines, however many there are, and no other white space, so "abc" followed
// by two newlines gives "abc".
[[nodiscard]] std::expected<std::string, StoreError> decode_git_text(std::string_view bytes) {
  if (!os::is_valid_utf8(bytes)) return std::unexpected(StoreError::git("non-UTF-8 Git output"));
  while (bytes.ends_with('\n')) bytes.remove_suffix(1);
  return std::string(bytes);
}

[[nodiscard]] std::expected<std::string, StoreError> run_git_text(std::string_view workspace, const std::vector<std::string>& args) {
  auto out = run_git_ok(workspace, args);
  if (!out) return std::unexpected(out.error());
  return decode_git_text(*out);
}

[[nodiscard]] std::expected<PathSet, StoreError> parse_path_list(std::string_view bytes) {
  PathSet set;
  std::size_t start = 0;
  // Handles lists with and without a final NUL: the empty piece after a final one is skipped, and
  // without one the last piece ends at the end of the input. Empty input gives an empty set.
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view piece = bytes.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (!os::is_valid_utf8(piece)) return std::unexpected(StoreError::unsafe_path("non-UTF-8 index path"));
    // One bad path fails the whole list, so a caller does not get a set with entries silently
    // missing.
    if (auto v = validate_relative_path(piece); !v) return std::unexpected(v.error());
    set.emplace(piece);
  }
  return set;
}

// Writes as the output arrives, so the blob is not held in memory and the output bound does not
// apply. The descriptor is closed on failure as well, and the file may then hold part of the blob,
// which write_frozen_stream handles by unlinking it.
[[nodiscard]] std::expected<void, StoreError> cat_blob_to_file(std::string_view workspace, std::string_view object, UniqueFd fd) {
  auto git = locate_git();
  if (!git) return std::unexpected(git.error());
  auto cmd = git_command(*git, workspace, {"cat-file", "blob", std::string(object)});
  if (!cmd) return std::unexpected(cmd.error());
  auto out = run_bounded_process(*cmd, {}, "git cat-file", FileOutput{std::move(fd)});
  if (!out) return std::unexpected(out.error());
  auto checked = check_git_status(std::move(*out));
  if (!checked) return std::unexpected(checked.error());
  return {};
}

[[nodiscard]] std::expected<void, StoreError> remove_private_git(std::string_view workspace) {
  auto dir = open_dir_path(workspace);
  if (!dir) return std::unexpected(dir.error());
  auto st = stat_at_nofollow(dir->dir.get(), ".git");
  if (!st) return std::unexpected(st.error());
  // A workspace without .git is already in the wanted state, so the call can be repeated.
  if (!*st) return {};
  // The status was taken without following links, so a .git that is a symlink does not count as a
  // directory. It is unlinked below like a plain file, and its target is left alone.
  if (S_ISDIR((*st)->st_mode)) return remove_tree(dir->dir.get(), ".git", (*st)->st_dev, std::nullopt);
  if (::unlinkat(dir->dir.get(), ".git", 0) != 0) return std::unexpected(StoreError::io(errno));
  return {};
}

}  // namespace zintu::projects

#include "zintu/os/spawn.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

#include "zintu/os/io.h"
#include "zintu/os/worker_thread.h"

namespace zintu::os {
namespace {

std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The file actions and attributes of one start, destroyed on every path.
class Plan {
 public:
  Plan() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~Plan() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  bool ready() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

int add_stream(posix_spawn_file_actions_t* actions, int stream, const ChildStream& source) {
  if (const auto* open = std::get_if<OpenPath>(&source)) {
    return posix_spawn_file_actions_addopen(actions, stream, open->path.c_str(), open->flags, 0);
  }
  if (const auto* same = std::get_if<SameAs>(&source)) {
    if (same->stream < 0 || same->stream >= stream) return EINVAL;
    return posix_spawn_file_actions_adddup2(actions, same->stream, stream);
  }
  const int fd = std::get<Descriptor>(source).fd;
  if (fd < 0 || (fd < 3 && fd != stream)) return EINVAL;
  // A descriptor duplicated onto itself loses close-on-exec in the child.
  return posix_spawn_file_actions_adddup2(actions, fd, stream);
}


// The guarded start (SpawnRequest::die_with_parent). Everything after the
// fork runs in a copy of a many-threaded process, so it is system calls on
// memory prepared before the fork and nothing else: no allocation, no lock.

// The signal the kernel sends the guard when the thread that started it
// ends; from any other sender it is ignored like the rest.
constexpr int kParentGoneSignal = SIGUSR2;

// Why the program could not be started, written by the forked side to the
// starter through a close-on-exec pipe: nothing arrives once it runs.
struct StartFailure {
  int step = 0;
  int code = 0;
};
constexpr const char* kStartSteps[] = {"fork", "setpgid", "open", "dup2", "chdir", "execve", "prctl"};
enum StartStep { kFork, kSetpgid, kOpen, kDup2, kChdir, kExecve, kPrctl };

[[noreturn]] void report_start_failure(int fd, StartStep step, int code) {
  const StartFailure failure{step, code};
  (void)!::write(fd, &failure, sizeof failure);
  ::_exit(127);
}

// The standard streams and inherited descriptors of the request, made in
// the guard so that the program inherits them; every other descriptor but
// `keep` is closed.
void set_up_descriptors(const SpawnRequest& req, int keep, int first_closed) {
  for (int stream = 0; stream < 3; ++stream) {
    const ChildStream& source = req.stdio[static_cast<std::size_t>(stream)];
    if (const auto* open = std::get_if<OpenPath>(&source)) {
      const int fd = ::open(open->path.c_str(), open->flags, 0);
      if (fd < 0) report_start_failure(keep, kOpen, errno);
      if (fd != stream) {
        if (::dup2(fd, stream) < 0) report_start_failure(keep, kDup2, errno);
        ::close(fd);
      }
    } else {
      const int from = std::holds_alternative<SameAs>(source) ? std::get<SameAs>(source).stream
                                                                : std::get<Descriptor>(source).fd;
      if (from == stream) {
        ::fcntl(stream, F_SETFD, 0);
      } else if (::dup2(from, stream) < 0) {
        report_start_failure(keep, kDup2, errno);
      }
    }
  }
  for (const InheritedDescriptor& d : req.inherit) {
    if (::dup2(d.from, d.to) < 0) report_start_failure(keep, kDup2, errno);
  }
  for (int fd = 3; fd < first_closed; ++fd) {
    bool kept = false;
    for (const InheritedDescriptor& d : req.inherit) kept = kept || d.to == fd;
    if (!kept && fd != keep) ::close(fd);
  }
  if (keep > first_closed) ::close_range(static_cast<unsigned>(first_closed), static_cast<unsigned>(keep - 1), 0);
  ::close_range(static_cast<unsigned>(std::max(first_closed, keep + 1)), ~0U, 0);
}

// The program's side of the guard's fork: default dispositions, an empty
// mask, killed with the guard, then the program.
[[noreturn]] void exec_program(const SpawnRequest& req, char* const* argv, char* const* envp, int report,
                               pid_t guard) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_start_failure(report, kPrctl, errno);
  if (::getppid() != guard) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  if (req.cwd && ::chdir(req.cwd->c_str()) != 0) report_start_failure(report, kChdir, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(req.program.c_str(), argv, envp);
  report_start_failure(report, kExecve, errno);
}

// Ends the guard as the program ended: its exit status, or its signal.
[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  const struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::kill(::getpid(), sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);
}

// The guard's wait: the program's end is the guard's; the parent's (the
// signal from the kernel, or a new parent) kills the group. Every signal
// is blocked and taken here, so that the group's signals reach only the
// program.
[[noreturn]] void guard_program(pid_t parent, pid_t program) {
  sigset_t all;
  sigfillset(&all);
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&all, &info);
    if (sig < 0) continue;
    if ((sig == kParentGoneSignal && info.si_pid == parent) || ::getppid() != parent) ::kill(0, SIGKILL);
    if (sig != SIGCHLD) continue;
    int status = 0;
    if (::waitpid(program, &status, WNOHANG) == program) end_like(status);
  }
}

// The guard runs as its own program again, by this argument list, once the
// program it guards has started: a forked copy would keep each page of the
// starter's memory that the starter changes later, as long as the program
// runs. The new image holds nothing of the starter's; the blocked signals
// and the parent-death signal carry over.
constexpr char kGuardName[] = "zintu-process-guard";

// The decimal digits of `value` at `out`, without allocating; returns the
// end.
char* put_number(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return out;
}

// In a program started as a guard (see above), the guard's wait instead of
// the program's own start: before any other initialiser of the program runs.
__attribute__((constructor(101))) void run_as_guard(int argc, char** argv, char**) {
  if (argc != 3 || argv == nullptr || std::string_view(argv[0]) != kGuardName) return;
  const auto number = [](const char* text) {
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
    return *text == '\0' ? static_cast<pid_t>(value) : pid_t{0};
  };
  const pid_t parent = number(argv[1]);
  const pid_t program = number(argv[2]);
  if (parent <= 0 || program <= 0) return;
  if (::getppid() != parent) ::kill(0, SIGKILL);
  guard_program(parent, program);
}

[[noreturn]] void run_guard(const SpawnRequest& req, char* const* argv, char* const* envp, int report, pid_t parent,
                            int first_closed) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  if (::setpgid(0, 0) != 0) report_start_failure(report, kSetpgid, errno);
  if (::prctl(PR_SET_PDEATHSIG, kParentGoneSignal) != 0) report_start_failure(report, kPrctl, errno);
  if (::getppid() != parent) ::_exit(127);
  set_up_descriptors(req, report, first_closed);
  const pid_t guard = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) report_start_failure(report, kFork, errno);
  if (program == 0) exec_program(req, argv, envp, report, guard);
  // The guard holds nothing of the program's: its streams close as the
  // program's do, and the starter hears of the start from the program.
  ::close_range(0, ~0U, 0);
  char parent_text[24];
  char program_text[24];
  put_number(parent_text, parent);
  put_number(program_text, program);
  char name[sizeof kGuardName];
  std::copy(std::begin(kGuardName), std::end(kGuardName), name);
  char* const guard_argv[] = {name, parent_text, program_text, nullptr};
  char* const no_environment[] = {nullptr};
  ::execve("/proc/self/exe", guard_argv, no_environment);
  // Not started again (the file is gone, or /proc is not mounted): the
  // guard waits in its copy.
  guard_program(parent, program);
}

[[nodiscard]] std::expected<pid_t, SysError> spawn_guarded(const SpawnRequest& req) {
  const auto failed = [&](const char* step, int rc) { return std::unexpected(SysError{step, req.program, rc}); };
  if (!req.new_process_group || req.new_session) return failed("spawn", EINVAL);
  int first_closed = 3;
  int highest = 2;
  for (const InheritedDescriptor& d : req.inherit) {
    first_closed = std::max(first_closed, d.to + 1);
    highest = std::max(highest, d.from);
  }
  for (const InheritedDescriptor& d : req.inherit) {
    if (d.to < 3 || d.from < first_closed) return failed("spawn", EINVAL);
  }
  for (const ChildStream& source : req.stdio) {
    if (const auto* d = std::get_if<Descriptor>(&source)) highest = std::max(highest, d->fd);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failed("pipe2", errno);
  // The report's end lies above every descriptor the child is given, so
  // that setting those up never overwrites it.
  const int report = ::fcntl(ends[1], F_DUPFD_CLOEXEC, std::max(first_closed, highest + 1));
  ::close(ends[1]);
  if (report < 0) {
    const int error = errno;
    ::close(ends[0]);
    return failed("fcntl", error);
  }
  std::vector<char*> argv = pointers(req.argv);
  std::vector<char*> envp = pointers(req.envp);
  const pid_t parent = ::getpid();
  const pid_t guard = ::fork();
  if (guard == 0) run_guard(req, argv.data(), envp.data(), report, parent, first_closed);
  const int fork_error = errno;
  ::close(report);
  if (guard < 0) {
    ::close(ends[0]);
    return failed("fork", fork_error);
  }
  StartFailure failure;
  const ssize_t n = retry_eintr([&] { return ::read(ends[0], &failure, sizeof failure); });
  ::close(ends[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    (void)retry_eintr([&] { return ::waitpid(guard, nullptr, 0); });
    return failed(kStartSteps[failure.step], failure.code);
  }
  return guard;
}

}  // namespace

[[nodiscard]] std::expected<pid_t, SysError> spawn(const SpawnRequest& req) {
  if (req.die_with_parent) return spawn_guarded(req);
  const auto failed = [&](const char* step, int rc) { return std::unexpected(SysError{step, req.program, rc}); };
  Plan plan;
  if (!plan.ready()) return failed("posix_spawn_init", ENOMEM);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (req.new_session) flags |= POSIX_SPAWN_SETSID;
  if (req.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (int rc = posix_spawnattr_setflags(plan.attr(), flags); rc != 0) return failed("posix_spawnattr_setflags", rc);
  if (int rc = posix_spawnattr_setsigdefault(plan.attr(), &all); rc != 0) {
    return failed("posix_spawnattr_setsigdefault", rc);
  }
  if (int rc = posix_spawnattr_setsigmask(plan.attr(), &none); rc != 0) {
    return failed("posix_spawnattr_setsigmask", rc);
  }
  if (req.new_process_group) {
    if (int rc = posix_spawnattr_setpgroup(plan.attr(), 0); rc != 0) return failed("posix_spawnattr_setpgroup", rc);
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (int rc = add_stream(plan.actions(), stream, req.stdio[static_cast<std::size_t>(stream)]); rc != 0) {
      return failed("posix_spawn_file_actions_add", rc);
    }
  }
  int first_closed = 3;
  for (const InheritedDescriptor& d : req.inherit) first_closed = std::max(first_closed, d.to + 1);
  for (const InheritedDescriptor& d : req.inherit) {
    if (d.to < 3 || d.from < first_closed) return failed("posix_spawn_file_actions_add", EINVAL);
    if (int rc = posix_spawn_file_actions_adddup2(plan.actions(), d.from, d.to); rc != 0) {
      return failed("posix_spawn_file_actions_add", rc);
    }
  }
  for (int fd = 3; fd < first_closed; ++fd) {
    const bool kept = std::any_of(req.inherit.begin(), req.inherit.end(), [&](const auto& d) { return d.to == fd; });
    if (kept) continue;
    // A descriptor that is not open is no failure here: glibc ignores it.
    if (int rc = posix_spawn_file_actions_addclose(plan.actions(), fd); rc != 0) {
      return failed("posix_spawn_file_actions_add", rc);
    }
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(plan.actions(), first_closed); rc != 0) {
    return failed("posix_spawn_file_actions_addclosefrom_np", rc);
  }
  if (req.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(plan.actions(), req.cwd->c_str()); rc != 0) {
      return failed("posix_spawn_file_actions_addchdir_np", rc);
    }
  }
  std::vector<char*> argv = pointers(req.argv);
  std::vector<char*> envp = pointers(req.envp);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, req.program.c_str(), plan.actions(), plan.attr(), argv.data(), envp.data());
      rc != 0) {
    return failed("posix_spawn", rc);
  }
  return pid;
}

std::optional<int> kill_group_and_reap(pid_t leader) {
  ::kill(-leader, SIGKILL);
  int status = 0;
  if (retry_eintr([&] { return ::waitpid(leader, &status, 0); }) != leader) return std::nullopt;
  return status;
}

bool kill_group_and_reap_within(pid_t leader, std::chrono::milliseconds bound) {
  ::kill(-leader, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t r = retry_eintr([&] { return ::waitpid(leader, nullptr, WNOHANG); });
    if (r == leader || r < 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// Starts children for every thread of the process; joined at exit. Its jobs
// live on the stacks of the threads that wait for them, each answered in
// place: a request and its reply, not a queue of messages.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  std::expected<pid_t, SysError> run(const SpawnRequest& req) {
    // Without its thread (none could be made) no child is started: one
    // started here would die with the thread that asked.
    if (!thread_.holds()) return std::unexpected(SysError{"start the spawner thread", req.program, EAGAIN});
    Job job{&req};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return std::move(job.result);
  }

 private:
  struct Job {
    const SpawnRequest* req;
    std::expected<pid_t, SysError> result = -1;
    bool done = false;
  };

  Spawner() {
    if (auto thread = WorkerThread::start("zintu-spawner", Overdue::Wait,
                                          [this](std::stop_token st) { loop(std::move(st)); })) {
      thread_ = std::move(*thread);
    }
  }
  ~Spawner() { (void)thread_.stop(kDropWait, "starting a child"); }

  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, st, [this] { return !jobs_.empty(); })) {
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      auto result = spawn(*job->req);
      lock.lock();
      job->result = std::move(result);
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job*> jobs_;  // guarded by mu_
  WorkerThread thread_;    // last: joined before the queue goes
};

}  // namespace

[[nodiscard]] std::expected<pid_t, SysError> spawn_long_lived(const SpawnRequest& req) { return Spawner::instance().run(req); }

}  // namespace zintu::os

#include "zintu/os/spawn.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

#include "zintu/os/io.h"
#include "zintu/os/process_guard.h"
#include "zintu/os/process_io.h"
#include "zintu/os/unique_fd.h"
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

// The guarded start (SpawnRequest::die_with_parent): the process guard
// program (zintu/os/process_guard.h) is started in the child's place, from
// its image in this library, and starts the child itself.

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A close-on-exec memory file that can be sealed and run as a program; -1
// when the system gives none. A system that runs no memory file unless asked
// says so at creation; an older one does not know the flag.
int memory_file(const char* name) {
  const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  const int fd = ::memfd_create(name, flags | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) return ::memfd_create(name, flags);
  return fd;
}

// The guard's image, linked in from the static program built with this library.
extern "C" const char zintu_process_guard_image[];
extern "C" const char zintu_process_guard_image_end[];

// Set when a guard could not be started and children went without one:
// their groups are then ended by SIGKILL.
std::atomic<bool> unguarded{false};

// Set once the first guarded start has made the image, or found that it
// cannot be made (and set `unguarded` first).
std::atomic<bool> guard_image_made{false};

// The guard program as a sealed file in memory, made once for the process by
// its first guarded start, whichever thread starts it; -1 when the system
// gives none. Not before: writing it reads the whole image into the process
// (some 760 KB), which a process that starts no guarded child never needs.
int guard_image() {
  static const int image = [] {
    const int fd = program_in_memory(
        process_guard::kName,
        std::string_view(zintu_process_guard_image,
                         static_cast<std::size_t>(zintu_process_guard_image_end - zintu_process_guard_image)));
    if (fd < 0) unguarded = true;
    guard_image_made = true;
    return fd;
  }();
  return image;
}

// The child's environment: the request's, with its mark when it has one.
std::vector<std::string> child_environment(const SpawnRequest& req) {
  return req.mark.empty() || !req.die_with_parent ? req.envp : with_process_mark(req.envp, req.mark);
}

// The first descriptor above those the child is given.
int first_free_descriptor(const SpawnRequest& req) {
  int first = 3;
  for (const InheritedDescriptor& d : req.inherit) first = std::max(first, d.to + 1);
  return first;
}

// The file actions and attributes that give the child its streams, its
// descriptors and its signal state; `extra` descriptors (the guard's) are
// duplicated onto the numbers right above the child's, which are kept.
int plan_child(Plan& plan, const SpawnRequest& req, const std::vector<int>& extra, bool block_signals) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (req.new_session) flags |= POSIX_SPAWN_SETSID;
  if (req.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (int rc = posix_spawnattr_setflags(plan.attr(), flags); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(plan.attr(), &all); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigmask(plan.attr(), block_signals ? &all : &none); rc != 0) return rc;
  if (req.new_process_group) {
    if (int rc = posix_spawnattr_setpgroup(plan.attr(), 0); rc != 0) return rc;
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (int rc = add_stream(plan.actions(), stream, req.stdio[static_cast<std::size_t>(stream)]); rc != 0) return rc;
  }
  const int first_closed = first_free_descriptor(req);
  for (const InheritedDescriptor& d : req.inherit) {
    if (d.to < 3 || d.from < first_closed) return EINVAL;
    if (int rc = posix_spawn_file_actions_adddup2(plan.actions(), d.from, d.to); rc != 0) return rc;
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (int rc = posix_spawn_file_actions_adddup2(plan.actions(), extra[i], first_closed + static_cast<int>(i));
        rc != 0) {
      return rc;
    }
  }
  for (int fd = 3; fd < first_closed; ++fd) {
    const bool kept = std::any_of(req.inherit.begin(), req.inherit.end(), [&](const auto& d) { return d.to == fd; });
    if (kept) continue;
    // A descriptor that is not open is no failure here: glibc ignores it.
    if (int rc = posix_spawn_file_actions_addclose(plan.actions(), fd); rc != 0) return rc;
  }
  return posix_spawn_file_actions_addclosefrom_np(plan.actions(), first_closed + static_cast<int>(extra.size()));
}

[[nodiscard]] std::expected<pid_t, SysError> spawn_plain(const SpawnRequest& req);

[[nodiscard]] std::expected<pid_t, SysError> spawn_guarded(const SpawnRequest& req) {
  const auto failed = [&](const char* step, int rc) { return std::unexpected(SysError{step, req.program, rc}); };
  if (req.new_process_group == req.new_session) return failed("spawn", EINVAL);
  const int image = guard_image();
  if (image < 0) return spawn_plain(req);
  // The guard's own two descriptors go right above the child's: its image
  // (which it closes at once) and the start report. Their sources lie above
  // both, so that placing one never overwrites the other.
  const int first = first_free_descriptor(req);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failed("pipe2", errno);
  UniqueFd report_read(ends[0]);
  UniqueFd report(::fcntl(ends[1], F_DUPFD_CLOEXEC, first + 2));
  ::close(ends[1]);
  const UniqueFd image_copy(::fcntl(image, F_DUPFD_CLOEXEC, first + 2));
  if (!report.valid() || !image_copy.valid()) return failed("fcntl", errno);

  Plan plan;
  if (!plan.ready()) return failed("posix_spawn_init", ENOMEM);
  if (int rc = plan_child(plan, req, {image_copy.get(), report.get()}, true); rc != 0) {
    return failed("posix_spawn_file_actions_add", rc);
  }
  const std::string image_path = "/proc/self/fd/" + std::to_string(first);
  std::vector<std::string> args = {process_guard::kName, std::to_string(::getpid()), std::to_string(first + 1),
                                   std::to_string(first), req.cwd ? "+" + *req.cwd : "-",
                                   req.end_with_child ? process_guard::kEndWithChild : process_guard::kKeepAfterChild,
                                   req.program};
  args.insert(args.end(), req.argv.begin(), req.argv.end());
  std::vector<char*> argv = pointers(args);
  const std::vector<std::string> environment = child_environment(req);
  std::vector<char*> envp = pointers(environment);
  pid_t guard = -1;
  if (int rc = posix_spawn(&guard, image_path.c_str(), plan.actions(), plan.attr(), argv.data(), envp.data());
      rc != 0) {
    // A system that runs no program from memory, or without /proc: the
    // child goes without a guard.
    if (rc == EACCES || rc == EPERM || rc == ENOENT || rc == ENOEXEC) {
      auto plain = spawn_plain(req);
      if (plain) unguarded = true;
      return plain;
    }
    return failed("posix_spawn", rc);
  }
  // The report's write end is the guard's and the child's alone now: it
  // ends once the child runs its program, or brings why it could not.
  report.reset();
  process_guard::StartFailure failure;
  const ssize_t n = retry_eintr([&] { return ::read(report_read.get(), &failure, sizeof failure); });
  if (n == static_cast<ssize_t>(sizeof failure)) {
    (void)retry_eintr([&] { return ::waitpid(guard, nullptr, 0); });
    const int step = std::clamp(failure.step, 0, static_cast<int>(std::size(process_guard::kStartSteps)) - 1);
    return failed(process_guard::kStartSteps[step], failure.code);
  }
  return guard;
}

[[nodiscard]] std::expected<pid_t, SysError> spawn_plain(const SpawnRequest& req) {
  const auto failed = [&](const char* step, int rc) { return std::unexpected(SysError{step, req.program, rc}); };
  Plan plan;
  if (!plan.ready()) return failed("posix_spawn_init", ENOMEM);
  if (int rc = plan_child(plan, req, {}, false); rc != 0) return failed("posix_spawn_file_actions_add", rc);
  if (req.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(plan.actions(), req.cwd->c_str()); rc != 0) {
      return failed("posix_spawn_file_actions_addchdir_np", rc);
    }
  }
  std::vector<char*> argv = pointers(req.argv);
  const std::vector<std::string> environment = child_environment(req);
  std::vector<char*> envp = pointers(environment);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, req.program.c_str(), plan.actions(), plan.attr(), argv.data(), envp.data());
      rc != 0) {
    return failed("posix_spawn", rc);
  }
  return pid;
}

}  // namespace

int program_in_memory(const char* name, std::string_view image) {
  const int fd = memory_file(name);
  if (fd < 0) return -1;
  const bool written = write_all(fd, image).has_value() &&
                       ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (!written) {
    ::close(fd);
    return -1;
  }
  return fd;
}

[[nodiscard]] std::expected<pid_t, SysError> spawn(const SpawnRequest& req) {
  return req.die_with_parent ? spawn_guarded(req) : spawn_plain(req);
}

std::optional<std::string> guard_unavailable() {
  // Before the first guarded start, an empty memory file, made as the
  // image's would be, tells whether the system gives one; that start learns
  // the rest (a system that refuses to run it) and says so in `unguarded`.
  const auto file_given = [] {
    return guard_image_made.load() || UniqueFd(memory_file(process_guard::kName)).valid();
  };
  if (!unguarded.load() && file_given()) return std::nullopt;
  const std::string setting = read_small_file("/proc/sys/vm/memfd_noexec", 16).value_or("");
  if (!setting.empty() && setting[0] == '2') {
    return "this system runs no program from a memory file (vm.memfd_noexec is 2)";
  }
  return "this system refuses to run the guard from a memory file";
}

void end_guarded(pid_t guard) {
  if (!unguarded.load()) {
    ::kill(guard, process_guard::kEndSignal);
  } else {
    ::kill(-guard, SIGKILL);
  }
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

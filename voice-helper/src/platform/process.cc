#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "platform/threads.h"

namespace zintu::voice::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sigset_t stop_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  // What a closed terminal sends: the helper ends as on the other two, with
  // no half-written file left behind.
  ::sigaddset(&set, SIGHUP);
  return set;
}

// Waits until a descriptor (a pidfd, a signalfd) is readable; a write to its
// event descriptor ends the wait early.
class FdWatch final : public ExitWatch {
 public:
  FdWatch(int watched, ThreadName thread_name, std::function<void()> on_exit)
      : pidfd_(watched), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::jthread([this, thread_name, on_exit = std::move(on_exit)] {
      name_thread(thread_name);
      pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      for (;;) {
        const int n = ::poll(fds, stop_.get() >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
        if (fds[0].revents != 0) break;
      }
      on_exit();
    });
  }
  ~FdWatch() override {
    const std::uint64_t one = 1;
    if (stop_.get() >= 0) (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  Fd pidfd_;
  Fd stop_;
  std::jthread thread_;
};

}  // namespace

std::int64_t LinuxProcess::pid() { return ::getpid(); }

std::int64_t LinuxProcess::parent_pid() { return ::getppid(); }

void LinuxProcess::exit(int code) { ::_exit(code); }

OsVersion LinuxProcess::os_version() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return parse_release(names.release);
}

std::unique_ptr<ExitWatch> LinuxProcess::watch_exit(std::int64_t pid, std::function<void()> on_exit) {
  // Through syscall(): this C library's header declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) {
    if (errno == ESRCH) on_exit();
    return nullptr;
  }
  // Not make_unique: the thread's name is checked where it is written.
  return std::unique_ptr<ExitWatch>(new FdWatch(pidfd, "parent-watch", std::move(on_exit)));
}

std::unique_ptr<ExitWatch> LinuxProcess::watch_stop_signals(std::function<void()> on_stop) {
  const sigset_t set = stop_signals();
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) {
    // Let them end the process as before rather than be held back forever.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return nullptr;
  }
  return std::unique_ptr<ExitWatch>(new FdWatch(fd, "stop-watch", std::move(on_stop)));
}

OsVersion parse_release(std::string_view release) {
  std::int64_t numbers[3] = {0, 0, 0};
  const char* p = release.data();
  const char* end = p + release.size();
  for (int i = 0; i < 3 && p < end; ++i) {
    auto [next, ec] = std::from_chars(p, end, numbers[i]);
    if (ec != std::errc{}) break;
    p = next;
    if (p == end || *p != '.') break;
    ++p;
  }
  return {numbers[0], numbers[1], numbers[2]};
}

void prepare_process() {
  // Started with standard input, output or error closed, the helper's first
  // descriptor (its signal watch) would take that number: it would read its
  // signals as requests and never see the end of its input. Each closed one
  // of the three is held by /dev/null: at once the end of input, or output
  // going nowhere.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is this one: those below it are open.
    if (::open("/dev/null", O_RDWR) != fd) break;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace zintu::voice::platform

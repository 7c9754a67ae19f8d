#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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

// Waits on a pidfd; a write to its event descriptor ends the wait early.
class PidfdWatch final : public ExitWatch {
 public:
  PidfdWatch(int pidfd, std::function<void()> on_exit)
      : pidfd_(pidfd), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::jthread([this, on_exit = std::move(on_exit)] {
      name_thread("parent-watch");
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
  ~PidfdWatch() override {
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
  return std::make_unique<PidfdWatch>(pidfd, std::move(on_exit));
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

void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace zintu::voice::platform

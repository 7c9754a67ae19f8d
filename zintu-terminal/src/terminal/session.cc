#include "zintu/terminal/session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "terminal/launcher.h"
#include "terminal/launcher_image.h"
#include "zintu/os/io.h"
#include "zintu/os/process_io.h"
#include "zintu/os/spawn.h"
#include "zintu/os/worker_thread.h"
#include "zintu/vt100/parser.h"

namespace zintu::terminal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 16384;
constexpr std::size_t kDefaultScrollback = 2000;
constexpr std::size_t kReplyQueueBatches = 4;



std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", sig);
}

AppError os_error(std::string text, int err) { return AppError::wrap(os_failure(err), std::move(text)); }

AppError terminal_error(const TerminalError& e) { return AppError::from_text(e.message()); }

// How long a sandbox may take to hand over its terminal.
constexpr auto kHandOverBound = 10s;
// How long what a killed guard left is hunted by its mark.
constexpr auto kLeftoverBound = 2000ms;
// What is kept of what bubblewrap says before it gives up.
constexpr std::size_t kHandOverText = 4096;

// A started terminal's program and the master of its terminal.
struct Started {
  pid_t pid = -1;
  UniqueFd master;
  //! The sandbox's hand-over socket, kept while the session lives: it is
  //! bubblewrap's standard error too, which must stay writable.
  UniqueFd handover;
};

// The master that a received record carries, if any; every other descriptor
// it carries is closed.
UniqueFd take_descriptors(msghdr& message) {
  UniqueFd master;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
      if (!master.valid()) {
        master = UniqueFd(fd);
      } else {
        ::close(fd);
      }
    }
  }
  return master;
}

// Starts the command through the terminal launcher (terminal/launcher.h) and
// waits until it hands over the master of its terminal in the sandbox, or
// fails: then nothing it started is left, and the error brings what the
// launcher or bubblewrap said.
[[nodiscard]] std::expected<Started, AppError> start_in_own_terminal(os::SpawnRequest spawn, const winsize& size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(os_error("open terminal hand-over", errno));
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  // Above the launcher's own number, so that placing it overwrites nothing.
  UniqueFd image(::fcntl(launcher_image(), F_DUPFD_CLOEXEC, launcher::kImageFd + 1));
  if (!image.valid()) return std::unexpected(os_error("open terminal launcher", errno));
  spawn.stdio = {os::OpenPath{"/dev/null", O_RDONLY}, os::OpenPath{"/dev/null", O_WRONLY}, os::Descriptor{theirs.get()}};
  spawn.inherit = {os::InheritedDescriptor{image.get(), launcher::kImageFd}};
  auto pid = os::spawn_long_lived(spawn);
  if (!pid) return std::unexpected(os_error(fmt::format("spawn {}", spawn.program), pid.error().code));
  theirs.reset();
  image.reset();
  const auto failed = [&](AppError error) {
    (void)os::kill_group_and_reap(*pid);
    return std::unexpected(std::move(error).with_context("start the terminal in its sandbox"));
  };
  // Gone already, the launcher leaves its reason or bubblewrap's below.
  (void)::send(ours.get(), &size, sizeof size, MSG_NOSIGNAL);

  std::string said;
  const auto deadline = Clock::now() + kHandOverBound;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd{ours.get(), POLLIN, 0};
    const int ready = left.count() <= 0 ? 0 : os::retry_eintr([&] { return ::poll(&fd, 1, static_cast<int>(left.count())); });
    if (ready < 0) return failed(os_error("wait for the terminal", errno));
    if (ready == 0) return failed(AppError::from_text("the sandbox handed over no terminal in time"));
    char data[1024];
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    iovec vector{data, sizeof data};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = os::retry_eintr([&] { return ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC); });
    // A sandbox gone before it read the size says so once; what it said
    // before is still to be read.
    if (n < 0 && errno == ECONNRESET) continue;
    if (n < 0) return failed(os_error("wait for the terminal", errno));
    UniqueFd master = take_descriptors(message);
    if (master.valid() && n == 1 && data[0] == launcher::kMasterRecord) {
      return Started{*pid, std::move(master), std::move(ours)};
    }
    launcher::LaunchFailure failure;
    if (n == static_cast<ssize_t>(sizeof failure) && std::memcmp(data, failure.tag, sizeof failure.tag) == 0) {
      std::memcpy(&failure, data, sizeof failure);
      const int step = std::clamp<int>(failure.step, 0, static_cast<int>(std::size(launcher::kLaunchSteps)) - 1);
      return failed(os_error(launcher::kLaunchSteps[step], failure.code));
    }
    if (n == 0) {
      while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
      return failed(AppError::from_text(said.empty() ? "the sandbox ended before its terminal was ready" : said));
    }
    said.append(data, std::min<std::size_t>(static_cast<std::size_t>(n), kHandOverText - std::min(kHandOverText, said.size())));
  }
}

}  // namespace

// The reply queue: at most four batches between the reader and the reply
// thread. Not a zintu/os message queue: a full queue holds the reader back
// (its send waits for room) instead of refusing, so that replies to the
// program are never dropped. Outside the anonymous namespace: the session's
// Impl, which has external linkage, holds one.
namespace session_detail {

class ReplyQueue {
 public:
  //! Waits while the queue is full; drops the batch when the receiver is gone.
  void send(std::string batch) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return batches_.size() < kReplyQueueBatches || receiver_gone_; });
    if (receiver_gone_) return;
    batches_.push_back(std::move(batch));
    cv_.notify_all();
  }
  //! The next batch, or none once the sender is gone and the queue is drained.
  std::optional<std::string> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !batches_.empty() || sender_gone_; });
    if (batches_.empty()) return std::nullopt;
    std::string b = std::move(batches_.front());
    batches_.pop_front();
    cv_.notify_all();
    return b;
  }
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
    cv_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> batches_;  // guarded by mu_
  bool sender_gone_ = false;         // guarded by mu_
  bool receiver_gone_ = false;       // guarded by mu_
};

}  // namespace session_detail

using session_detail::ReplyQueue;

struct TerminalSession::Impl {
  Impl(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback, TerminalColors colors)
      : replies(colors), parser(rows, cols, scrollback, replies) {}

  // Raises the revision, releases the state lock and wakes every waiter.
  void notify_change(std::unique_lock<std::mutex>& lock) {
    ++revision;
    lock.unlock();
    changed.notify_all();
    std::vector<Waker> woken;
    {
      std::lock_guard w(waiters_mu);
      woken.swap(waiters);
    }
    for (const Waker& w : woken) w.wake(w.data);
  }

  int signal_target() const { return leads_group ? -process_group : pid; }

  std::expected<void, AppError> send_signal(int sig) {
    std::lock_guard lock(mu);
    if (exit) return {};
    // SIGKILL would take the guard before it could end what left the group.
    if (sig == SIGKILL && !mark.empty()) {
      os::end_guarded(pid);
      return {};
    }
    if (::kill(signal_target(), sig) != 0 && errno != ESRCH) {
      return std::unexpected(os_error(fmt::format("send {} to session {}", signal_name(sig), pid), errno));
    }
    return {};
  }

  bool wait_until_gone(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      if (::kill(signal_target(), 0) != 0 && errno == ESRCH) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  void reader_loop();
  void reply_loop();
  void reaper_loop();

  // Fixed at open.
  pid_t pid = -1;
  bool leads_group = false;
  pid_t process_group = -1;
  //! The guard's mark, when the program runs under one (pid is the guard's).
  std::string mark;

  // The state lock and what it guards.
  std::mutex mu;
  TerminalReplies replies;
  vt100::Parser parser;
  std::optional<std::int32_t> exit;
  std::optional<Clock::time_point> last_output;
  std::uint64_t revision = 0;
  std::uint64_t output_generation = 0;
  bool reader_finished = false;
  std::condition_variable changed;

  std::mutex waiters_mu;
  std::vector<Waker> waiters;  // guarded by waiters_mu

  std::mutex master_mu;  // taken after mu, only to resize
  UniqueFd master;
  std::mutex writer_mu;  // never held together with mu
  UniqueFd writer;
  UniqueFd handover;  // the sandbox's hand-over socket, when it made the terminal
  UniqueFd reader;
  UniqueFd reply_fd;
  UniqueFd stop_fd;  // an eventfd that ends the reader when the handle is dropped
  ReplyQueue queue;

  // Last: joined before the state they use is destroyed. Each uses this
  // state, so that the owner waits for it however long it takes.
  os::WorkerThread replies_thread;
  os::WorkerThread reader_thread;
  os::WorkerThread reaper_thread;
};

void TerminalSession::Impl::reader_loop() {
  std::vector<char> buf(kReadBuffer);
  while (true) {
    pollfd fds[2] = {{reader.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
    if (os::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) break;
    if (fds[1].revents != 0) break;
    const ssize_t n = os::retry_eintr([&] { return ::read(reader.get(), buf.data(), buf.size()); });
    if (n == 0) break;
    if (n < 0) {
      // Would-block happens while the reply thread has the shared description
      // non-blocking: poll waits for readability again.
      if (errno == EAGAIN) continue;
      break;
    }
    std::string batch;
    {
      std::unique_lock lock(mu);
      parser.process_output(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      batch = replies.take_pending();
      ++output_generation;
      last_output = Clock::now();
      notify_change(lock);
    }
    if (!batch.empty()) queue.send(std::move(batch));
  }
  std::unique_lock lock(mu);
  reader_finished = true;
  notify_change(lock);
  queue.close_sender();
}

void TerminalSession::Impl::reply_loop() {
  while (auto batch = queue.receive()) {
    std::unique_lock lock(writer_mu, std::try_to_lock);
    if (!lock.owns_lock() || batch->empty()) continue;  // the user is typing: drop it
    const int flags = ::fcntl(reply_fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(reply_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) continue;
    // A program that does not read its input loses the rest.
    (void)os::write_all(writer.get(), *batch);
    ::fcntl(reply_fd.get(), F_SETFL, flags);
  }
  queue.close_receiver();
}

void TerminalSession::Impl::reaper_loop() {
  siginfo_t info{};
  const int observed =
      os::retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
  ::kill(signal_target(), SIGHUP);
  bool finished;
  {
    std::unique_lock lock(mu);
    finished = changed.wait_for(lock, 500ms, [this] { return reader_finished; });
  }
  ::kill(signal_target(), SIGKILL);
  // A guard ends what the program started before it ends, unless it was
  // killed (it ends itself so too once it has) or none could be started:
  // what is left carries the mark, whatever session or group it made.
  if (!mark.empty() && observed == 0 && ((info.si_code == CLD_KILLED && info.si_status == SIGKILL) ||
                                          os::guard_unavailable())) {
    (void)os::end_marked_processes(mark, kLeftoverBound);
  }
  if (!finished) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 500ms, [this] { return reader_finished; });
  }
  std::unique_lock lock(mu);
  int status = 0;
  std::int32_t code = -1;
  while (true) {
    const pid_t r = os::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    if (r == pid && WIFEXITED(status)) {
      code = WEXITSTATUS(status);
    } else if (r == pid && WIFSIGNALED(status)) {
      code = 128 + WTERMSIG(status);
    } else if (r == pid) {
      continue;  // not a termination
    }
    break;
  }
  exit = code;
  notify_change(lock);
}

TerminalSession::TerminalSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TerminalSession::TerminalSession(TerminalSession&&) noexcept = default;

TerminalSession& TerminalSession::operator=(TerminalSession&& other) noexcept {
  if (this != &other) {
    TerminalSession dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

TerminalSession::~TerminalSession() {
  if (!impl_) return;
  kill();
  {
    std::unique_lock lock(impl_->mu);
    impl_->notify_change(lock);
  }
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop_fd.get(), &one, sizeof one);
  impl_.reset();  // joins the threads
}

std::int32_t TerminalSession::pid() const { return impl_->pid; }
bool TerminalSession::leads_group() const { return impl_->leads_group; }

std::expected<void, AppError> TerminalSession::write_terminal_input(std::string_view bytes) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->exit) return std::unexpected(AppError::from_text("process exited"));
  }
  std::lock_guard lock(impl_->writer_mu);
  auto written = os::write_all(impl_->writer.get(), bytes);
  if (!written) return std::unexpected(os_error("write to pty", written.error()));
  return {};
}

std::expected<void, AppError> TerminalSession::paste_text(std::string_view text) {
  std::string converted;
  converted.reserve(text.size() + 12);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      converted += '\r';
      ++i;
    } else {
      converted += text[i] == '\n' ? '\r' : text[i];
    }
  }
  bool bracketed;
  {
    std::lock_guard lock(impl_->mu);
    bracketed = (impl_->parser.screen().modes() & vt100::mode::kBracketedPaste) != 0;
  }
  if (bracketed) converted = "\x1b[200~" + converted + "\x1b[201~";
  return write_terminal_input(converted);
}

std::expected<void, AppError> TerminalSession::resize(std::uint16_t rows, std::uint16_t cols) {
  if (rows == 0 || cols == 0) return std::unexpected(terminal_error(TerminalError::zero_size()));
  std::unique_lock lock(impl_->mu);
  {
    std::lock_guard master(impl_->master_mu);
    winsize ws{rows, cols, 0, 0};
    if (::ioctl(impl_->master.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(os_error("resize pty", errno));
  }
  impl_->parser.screen().set_size(rows, cols);
  impl_->notify_change(lock);
  return {};
}

void TerminalSession::set_colors(const TerminalColors& colors) {
  std::unique_lock lock(impl_->mu);
  if (impl_->replies.colors() == colors) return;
  impl_->replies.set_colors(colors);
  // Snapshots carry the colours: new ones are a change of the screen.
  impl_->notify_change(lock);
}

TerminalSnapshot TerminalSession::snapshot_at(std::uint64_t scroll_offset) {
  std::lock_guard lock(impl_->mu);
  TerminalSnapshot s = snapshot_screen(impl_->parser.screen(), scroll_offset);
  s.exit = impl_->exit;
  s.revision = impl_->revision;
  s.output_generation = impl_->output_generation;
  s.colors = impl_->replies.colors();
  return s;
}

SessionState TerminalSession::terminal_session_state() {
  std::lock_guard lock(impl_->mu);
  return SessionState{impl_->exit, impl_->last_output, impl_->output_generation};
}

std::optional<std::int32_t> TerminalSession::terminal_exit_status() {
  std::lock_guard lock(impl_->mu);
  return impl_->exit;
}

std::uint64_t TerminalSession::revision() {
  std::lock_guard lock(impl_->mu);
  return impl_->revision;
}

std::optional<std::int32_t> TerminalSession::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait_for(lock, timeout, [this] { return impl_->exit.has_value(); });
  return impl_->exit;
}

std::optional<std::uint64_t> TerminalSession::poll_change(std::uint64_t known, const Waker& waker) {
  if (std::uint64_t r = revision(); r != known) return r;
  {
    std::lock_guard lock(impl_->waiters_mu);
    if (std::find(impl_->waiters.begin(), impl_->waiters.end(), waker) == impl_->waiters.end()) {
      impl_->waiters.push_back(waker);
    }
  }
  if (std::uint64_t r = revision(); r != known) return r;
  return std::nullopt;
}

std::expected<void, AppError> TerminalSession::terminate() {
  if (terminal_exit_status()) return {};
  if (auto sent = impl_->send_signal(SIGTERM); !sent) return sent;
  if (wait_for_exit(1s) && impl_->wait_until_gone(1s)) return {};
  if (auto sent = impl_->send_signal(SIGKILL); !sent) return sent;
  (void)wait_for_exit(3s);
  if (impl_->wait_until_gone(3s)) return {};
  return std::unexpected(AppError::from_text(fmt::format("session led by {} survived SIGKILL", impl_->pid)));
}

void TerminalSession::kill() { (void)impl_->send_signal(SIGKILL); }

[[nodiscard]] std::expected<TerminalSession, AppError> spawn_terminal_session(CommandSpec request, std::uint16_t rows,
                                                                std::uint16_t cols, TerminalColors colors) {
  return open_terminal_session(std::move(request), rows, cols, kDefaultScrollback, colors);
}

[[nodiscard]] std::expected<TerminalSession, AppError> spawn_terminal_session_with_scrollback(CommandSpec request,
                                                                                std::uint16_t rows,
                                                                                std::uint16_t cols,
                                                                                std::size_t scrollback) {
  return open_terminal_session(std::move(request), rows, cols, scrollback, kDefaultColors);
}

[[nodiscard]] std::expected<TerminalSession, AppError> open_terminal_session(CommandSpec request, std::uint16_t rows,
                                                               std::uint16_t cols, std::size_t scrollback,
                                                               TerminalColors colors) {
  if (rows == 0 || cols == 0) return std::unexpected(terminal_error(TerminalError::zero_size()));
  if (!request.env.contains("COLORFGBG")) {
    const auto& bg = colors.background;
    const int luma = 299 * bg[0] + 587 * bg[1] + 114 * bg[2];
    request.env["COLORFGBG"] = luma < 128000 ? "15;0" : "0;15";
  }
  auto prepared = prepare_command(request);
  if (!prepared) return std::unexpected(terminal_error(prepared.error()));

  const winsize size{rows, cols, 0, 0};
  const ProcessCommand cmd = build_process_command(*prepared);
  os::SpawnRequest spawn{.program = cmd.program, .argv = cmd.argv, .envp = cmd.envp, .cwd = cmd.cwd};
  spawn.new_session = true;
  const bool guarded = !prepared->confinement && !request.guard_mark.empty();
  if (guarded) {
    spawn.die_with_parent = true;
    spawn.end_with_child = true;
    spawn.mark = request.guard_mark;
  }
  const TerminalLead lead = prepared->confinement ? prepared->confinement->terminal_lead : TerminalLead::None;
  Started started;
  if (lead == TerminalLead::OwnTerminal) {
    auto own = start_in_own_terminal(std::move(spawn), size);
    if (!own) return std::unexpected(std::move(own.error()));
    started = std::move(*own);
  } else {
    started.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char slave_name[128] = {};
    if (!started.master.valid() || ::grantpt(started.master.get()) != 0 || ::unlockpt(started.master.get()) != 0 ||
        ::ptsname_r(started.master.get(), slave_name, sizeof slave_name) != 0) {
      return std::unexpected(os_error("open pty", errno));
    }
    if (::ioctl(started.master.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(os_error("open pty", errno));
    // Opened after setsid, the terminal becomes the child's controlling
    // terminal; unless the command inside the sandbox is to take it, which
    // it can only while no other session has it (and without the means to
    // take it, no session has it: a Ctrl+C then signals no one rather than
    // the sandbox launcher).
    const bool inside = prepared->confinement && request.grant->controlling_terminal;
    spawn.stdio = {os::OpenPath{slave_name, inside ? O_RDWR | O_NOCTTY : O_RDWR}, os::SameAs{0}, os::SameAs{0}};
    auto pid = os::spawn_long_lived(spawn);
    if (!pid) return std::unexpected(os_error(fmt::format("spawn {}", prepared->program), pid.error().code));
    started.pid = *pid;
  }
  UniqueFd master = std::move(started.master);

  auto impl = std::make_unique<TerminalSession::Impl>(rows, cols, scrollback, colors);
  impl->pid = started.pid;
  if (guarded) impl->mark = request.guard_mark;
  // Until the threads run, a failure must leave no process behind.
  struct Guard {
    TerminalSession::Impl* impl;
    bool armed = true;
    ~Guard() {
      if (!armed) return;
      ::kill(impl->leads_group ? -impl->process_group : impl->pid, SIGKILL);
      int status = 0;
      os::retry_eintr([&] { return ::waitpid(impl->pid, &status, 0); });
    }
  } guard{impl.get()};

  const pid_t group = ::getpgid(started.pid);
  impl->leads_group = group == started.pid;
  impl->process_group = group;

  impl->reader = UniqueFd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (impl->reader.get() < 0) return std::unexpected(os_error("clone pty reader", errno));
  impl->reply_fd = UniqueFd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (impl->reply_fd.get() < 0) return std::unexpected(os_error("clone pty response descriptor", errno));
  impl->writer = UniqueFd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (impl->writer.get() < 0) return std::unexpected(os_error("take pty writer", errno));
  impl->stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (impl->stop_fd.get() < 0) return std::unexpected(os_error("spawn reader thread", errno));
  impl->master = std::move(master);
  impl->handover = std::move(started.handover);

  TerminalSession::Impl* self = impl.get();
  const char* step = "spawn terminal reply thread";
  if (auto replies = os::WorkerThread::start("zintu-term-rply", os::Overdue::Wait, [self] { self->reply_loop(); })) {
    impl->replies_thread = std::move(*replies);
    step = "spawn reader thread";
    if (auto reader = os::WorkerThread::start("zintu-term-rd", os::Overdue::Wait, [self] { self->reader_loop(); })) {
      impl->reader_thread = std::move(*reader);
      step = "spawn reaper thread";
      if (auto reaper =
              os::WorkerThread::start("zintu-term-reap", os::Overdue::Wait, [self] { self->reaper_loop(); })) {
        impl->reaper_thread = std::move(*reaper);
        guard.armed = false;
        return TerminalSession(std::move(impl));
      }
    }
  }
  // Threads already running end once the child is gone and the reader stops.
  const std::uint64_t one = 1;
  (void)!::write(impl->stop_fd.get(), &one, sizeof one);
  ::kill(impl->leads_group ? -impl->process_group : impl->pid, SIGKILL);
  impl->queue.close_sender();
  // A thread fails to start only when the process has no room for one.
  return std::unexpected(os_error(step, EAGAIN));
}

}  // namespace zintu::terminal

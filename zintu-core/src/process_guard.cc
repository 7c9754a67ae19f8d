// The process guard program (see zintu/os/process_guard.h): a static program
// of its own, so that starting it costs what a small program costs. It makes
// only system calls: no allocation, no threads, no library state.
#include "zintu/os/process_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace {

namespace guard = zintu::os::process_guard;

// How long the guard goes on ending what is left (a process stuck in the
// kernel cannot be reaped) before it ends itself all the same.
constexpr long kEndBoundMs = 3000;

[[noreturn]] void report_failure(int fd, guard::StartStep step, int code) {
  const guard::StartFailure failure{step, code};
  (void)!::write(fd, &failure, sizeof failure);
  ::_exit(127);
}

// A decimal number that is the whole text; -1 when it is not one.
long number(const char* text) {
  long value = 0;
  if (*text == '\0') return -1;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return *text == '\0' ? value : -1;
}

long now_ms() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The parent and group of a process, from /proc/PID/stat; false when it is
// gone or unreadable.
bool parent_and_group(const char* pid_text, pid_t& parent, pid_t& group) {
  char path[64] = "/proc/";
  int at = 6;
  for (const char* c = pid_text; *c != '\0' && at < 56; ++c) path[at++] = *c;
  const char tail[] = "/stat";
  for (const char c : tail) path[at++] = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  // The name in parentheses may hold spaces and parentheses of its own.
  ssize_t name_end = n - 1;
  while (name_end >= 0 && text[name_end] != ')') --name_end;
  if (name_end < 0) return false;
  // ") S PPID PGRP ...": the state, then the two numbers.
  const char* at_text = text + name_end + 1;
  const char* const end = text + n;
  long fields[3] = {0, 0, 0};
  for (long& field : fields) {
    while (at_text < end && *at_text == ' ') ++at_text;
    const char* const start = at_text;
    while (at_text < end && *at_text != ' ') ++at_text;
    if (at_text == start) return false;
    if (&field == fields) continue;
    for (const char* c = start; c < at_text; ++c) {
      if (*c < '0' || *c > '9') return false;
      field = field * 10 + (*c - '0');
    }
  }
  parent = static_cast<pid_t>(fields[1]);
  group = static_cast<pid_t>(fields[2]);
  return true;
}

// Kills every process that is the guard's child or in the guard's group,
// and the group of each child that leads one: a command that made a
// session of its own, and what runs in it.
void kill_what_is_left(pid_t self) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    const long pid = number(entry->d_name);
    if (pid <= 0 || pid == self) continue;
    pid_t parent = 0;
    pid_t group = 0;
    if (!parent_and_group(entry->d_name, parent, group)) continue;
    if (parent == self && group == pid) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    if (parent == self || group == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::closedir(proc);
}

// Ends the program (unless it has ended) and everything left of the run:
// every child is killed and reaped, and each process a killed one leaves
// comes to the guard, until none is left or the bound has passed.
void end_all(pid_t self, pid_t program, int& status, bool& program_done) {
  if (!program_done) ::kill(program, SIGKILL);
  const long until = now_ms() + kEndBoundMs;
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    bool children_left = true;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r > 0) {
        if (r == program) {
          status = st;
          program_done = true;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) children_left = false;
      break;
    }
    if (!children_left) return;
    // Once the program is reaped its children are the guard's.
    if (program_done) kill_what_is_left(self);
    if (now_ms() >= until) return;
    const struct timespec wait {0, 10 * 1000 * 1000};
    (void)::sigtimedwait(&child, nullptr, &wait);
  }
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

}  // namespace

int main(int argc, char** argv) {
  // Started by the spawn wrapper with every signal blocked, its streams and
  // descriptors set up for the program.
  if (argc < guard::kFixedArguments + 1) return 127;
  ::prctl(PR_SET_NAME, guard::kName);
  const long parent_number = number(argv[1]);
  const long report_number = number(argv[2]);
  const long image_number = number(argv[3]);
  const char* const folder = argv[4];
  const bool end_with_child = std::string_view(argv[5]) == guard::kEndWithChild;
  if (parent_number <= 0 || report_number < 3 || image_number < 3 || (folder[0] != '-' && folder[0] != '+') ||
      (!end_with_child && std::string_view(argv[5]) != guard::kKeepAfterChild)) {
    return 127;
  }
  const pid_t parent = static_cast<pid_t>(parent_number);
  const int report = static_cast<int>(report_number);
  ::close(static_cast<int>(image_number));
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  if (::prctl(PR_SET_PDEATHSIG, guard::kParentGoneSignal) != 0) report_failure(report, guard::kPrctl, errno);
  // The starter ended before the parent-death signal was set.
  if (::getppid() != parent) ::_exit(127);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report_failure(report, guard::kPrctl, errno);

  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) report_failure(report, guard::kFork, errno);
  if (program == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_failure(report, guard::kPrctl, errno);
    if (::getppid() != self) ::_exit(127);
    if (folder[0] == '+' && ::chdir(folder + 1) != 0) report_failure(report, guard::kChdir, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char** const program_argv = argv + guard::kFixedArguments;
    ::execve(argv[guard::kFixedArguments - 1], program_argv, environ);
    report_failure(report, guard::kExecve, errno);
  }
  // The guard holds nothing of the program's: its streams close as the
  // program's do, and the starter hears of the start from the program.
  ::close_range(0, ~0U, 0);

  // Every signal stays blocked and is taken here, so that the group's
  // signals reach only the program and what it started.
  sigset_t all;
  sigfillset(&all);
  int status = 0;
  bool program_done = false;
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&all, &info);
    if (sig < 0) continue;
    // The thread that started the guard ended (its parent-death signal), the
    // starter died (a new parent), or the starter asks: all of it ends, and
    // the guard as killed.
    const bool from_parent = info.si_code == SI_USER && info.si_pid == parent;
    if ((from_parent && (sig == guard::kEndSignal || sig == guard::kParentGoneSignal)) || ::getppid() != parent) {
      end_all(self, program, status, program_done);
      end_like(SIGKILL);
    }
    if (sig != SIGCHLD) continue;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r <= 0) break;
      if (r == program) {
        status = st;
        program_done = true;
      }
    }
    if (program_done) {
      if (end_with_child) end_all(self, program, status, program_done);
      end_like(status);
    }
  }
}

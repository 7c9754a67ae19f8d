#include "zintu/chrome/chrome.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/os/spawn.h"
#include "zintu/os/utf8.h"
#include "zintu/terminal/command.h"

extern char** environ;

namespace zintu::chrome {
namespace {

AppError os_error(int err) { return AppError::from_failure(os_failure(err)); }

// The host's environment, with the display Chrome is to use.
std::vector<std::string> chrome_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("DISPLAY=")) continue;
    env.emplace_back(text);
  }
  const char* display = std::getenv("DISPLAY");
  const bool usable = display != nullptr && os::is_valid_utf8(display);
  env.push_back(std::string("DISPLAY=") + (usable ? display : ":0"));
  return env;
}

std::string search_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

}  // namespace

BrowserProcess::BrowserProcess(BrowserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(other.status_),
      quit_wait_(other.quit_wait_),
      connection_(std::move(other.connection_)) {}

BrowserProcess& BrowserProcess::operator=(BrowserProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = other.status_;
    quit_wait_ = other.quit_wait_;
    connection_ = std::move(other.connection_);
  }
  return *this;
}

BrowserProcess::~BrowserProcess() { end(); }

void BrowserProcess::end() {
  if (pid_ <= 0 || reaped_) return;
  // Chrome quits when its pipe ends and cleans up after itself; killed at
  // once, it would leave its temporary folder in $TMPDIR for good.
  ask_to_quit();
  if (!wait_for_quit()) ::kill(pid_, SIGKILL);
  int status = 0;
  os::retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
  reaped_ = true;
}

bool BrowserProcess::wait_for_quit() {
  // The child is not reaped yet, so its pid still names it.
  const UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!exit_watch.valid()) return false;
  const auto deadline = std::chrono::steady_clock::now() + quit_wait_;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd ended{.fd = exit_watch.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

std::expected<bool, AppError> BrowserProcess::exited() {
  if (reaped_) return true;
  int status = 0;
  const pid_t got = os::retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (got < 0) return std::unexpected(os_error(errno));
  if (got == 0) return false;
  reaped_ = true;
  status_ = status;
  return true;
}

std::expected<bool, AppError> BrowserProcess::exited_within(std::chrono::milliseconds wait) {
  if (reaped_) return true;
  const auto saved = quit_wait_;
  quit_wait_ = wait;
  wait_for_quit();
  quit_wait_ = saved;
  return exited();
}

std::string BrowserProcess::ending() const {
  if (!reaped_) return {};
  if (WIFSIGNALED(status_)) return "Chrome was killed by signal " + std::to_string(WTERMSIG(status_));
  return "Chrome exited with status " + std::to_string(WEXITSTATUS(status_));
}

std::filesystem::path profile_directory(const std::filesystem::path& data_dir, const Uuid& profile) {
  return data_dir / "browser-profiles" / profile.to_string();
}

[[nodiscard]] std::expected<BrowserProcess, AppError> launch_chrome(const std::filesystem::path& data_dir, const Uuid& profile,
                                                      const devtools::PipeTimings& timings,
                                                      std::chrono::milliseconds quit_wait) {
  const std::filesystem::path dir = profile_directory(data_dir, profile);
  // Private from their creation: a host killed between a wide mkdir and the
  // chmod below would leave a profile others can read.
  if (auto made = os::make_private_directories(dir); !made) {
    return std::unexpected(sys_error("mkdir", dir.native(), made.error()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error("lstat", dir.native(), errno));
  if (S_ISLNK(st.st_mode)) return fail(kInvalidProfile);
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(sys_error("chmod", dir.native(), errno));

  auto ends = devtools::make_pipe(timings);
  if (!ends) return std::unexpected(std::move(ends.error()));

  const char* named = std::getenv("ZINTU_CHROME");
  const std::string wanted = named ? named : std::string(kDefaultChrome);
  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).native();
  auto program = terminal::resolve_program(wanted, cwd_error ? "/" : cwd, search_path());
  if (!program) {
    return std::unexpected(AppError::wrap(AppError::from_text(program.error().message()), std::string(kChromeUnavailable)));
  }
  os::SpawnRequest request;
  request.program = *program;
  request.argv = {wanted,
                  "--remote-debugging-pipe",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-dev-shm-usage",
                  "--no-startup-window",
                  "--user-data-dir=" + dir.native()};
  request.envp = chrome_environment();
  request.inherit = {{ends->chrome.get(), 3}, {ends->chrome.get(), 4}};
  auto pid = os::spawn(request);
  if (!pid) return std::unexpected(AppError::wrap(os::as_app_error(pid.error()), std::string(kChromeUnavailable)));
  ends->chrome.reset();
  auto connection = devtools::DevToolsConnection::open(std::move(ends->host), timings);
  if (!connection) {
    ::kill(*pid, SIGKILL);
    int status = 0;
    os::retry_eintr([&] { return ::waitpid(*pid, &status, 0); });
    return std::unexpected(std::move(connection.error()));
  }
  return BrowserProcess(*pid, std::move(*connection), quit_wait);
}

}  // namespace zintu::chrome

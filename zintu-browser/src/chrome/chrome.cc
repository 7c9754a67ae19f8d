/*
 * Starts a Chrome for one profile, watches it and ends it. launch_chrome prepares the directory,
 * the DevTools socket pair and a pipe for standard error, spawns the program and hands the pid
 * with the host's ends to a BrowserProcess, which then has the child to reap. exited() reaps it
 * and records status and time, on which ending() and last_words() rest. Destruction and move
 * assignment go through end(), which closes the pipe, waits and kills if it must. The pid is
 * signalled or waited for only while reaped_ is false, since the system may reuse the number
 * afterwards.
 */
#include "zintu/chrome/chrome.h"

#include <fcntl.h>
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
  // Entries for the display are left out here and one is added at the end, so that Chrome finds a
  // single value. A value that is not valid UTF-8 is replaced by ":0" like a missing one.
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

AppError unavailable(std::string_view cause) {
  return AppError::from_text(std::string(kChromeUnavailable) + ": " + std::string(cause));
}

// Why `wanted` names no program that can be started: the path with the
// system's error, or the search for a bare name.
std::string missing_program(const std::string& wanted, const std::string& cwd) {
  // A name without a slash was looked for in several directories, so there is no one path whose
  // error could be told.
  if (wanted.find('/') == std::string::npos) {
    return wanted + ": not found on the search path (ZINTU_CHROME may name Chrome's program)";
  }
  const std::string path = wanted.front() == '/' ? wanted : (std::filesystem::path(cwd) / wanted).native();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + ": " + os_failure(errno).text;
  // A directory usually has its execute bit set and would pass the access check below, so it is
  // told apart first.
  if (S_ISDIR(st.st_mode)) return path + ": " + os_failure(EISDIR).text;
  if (::access(path.c_str(), X_OK) != 0) return path + ": " + os_failure(errno).text;
  return path + ": not a program that can be started";
}

// One line of Chrome's, printable: control characters become spaces.
std::string printable(std::string_view line) {
  std::string out(line);
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and every UTF-8
    // letter outside ASCII would turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace

// The source is left with pid -1, at which its end() returns at once: only the new object closes,
// kills and reaps this Chrome.
BrowserProcess::BrowserProcess(BrowserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(other.status_),
      quit_wait_(other.quit_wait_),
      connection_(std::move(other.connection_)),
      error_output_(std::move(other.error_output_)),
      said_(std::move(other.said_)),
      partial_(std::move(other.partial_)),
      last_words_window_(other.last_words_window_),
      ended_at_(other.ended_at_) {}

BrowserProcess& BrowserProcess::operator=(BrowserProcess&& other) noexcept {
  if (this != &other) {
    // The Chrome held so far is ended before its members are overwritten, which can block for its
    // whole quit wait. The self-assignment check keeps an object from ending its own Chrome here.
    end();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = other.status_;
    quit_wait_ = other.quit_wait_;
    connection_ = std::move(other.connection_);
    error_output_ = std::move(other.error_output_);
    said_ = std::move(other.said_);
    partial_ = std::move(other.partial_);
    last_words_window_ = other.last_words_window_;
    ended_at_ = other.ended_at_;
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
  // This status is not kept: end() runs only when the object is destroyed or about to take over
  // another Chrome's state.
  int status = 0;
  os::retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
  reaped_ = true;
}

// A pidfd becomes readable when its process ends, so poll can wait for the end with a time limit
// and leave the status for waitpid. Where no pidfd can be had the answer is false at once: end()
// then kills without a grace period, and exited_within() makes just its single check.
bool BrowserProcess::wait_for_quit() {
  // The child is not reaped yet, so its pid still names it.
  const UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!exit_watch.valid()) return false;
  const auto deadline = std::chrono::steady_clock::now() + quit_wait_;
  for (;;) {
    // Rounded up, so that 0.4 ms left still polls for 1 ms and does not count as expired. A quit
    // wait of zero returns false before any poll.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd ended{.fd = exit_watch.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    // An interrupted poll goes round again with the time left computed anew, so signals do not
    // lengthen the wait.
    if (ready == 0 || errno != EINTR) return false;
  }
}

void BrowserProcess::read_error_output() {
  if (!error_output_.valid()) return;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(error_output_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the stream, or nothing more for now.
      if (n == 0 || errno != EAGAIN) error_output_.reset();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    std::string_view rest(chunk, static_cast<std::size_t>(n));
    // A chunk may hold several lines or part of one. From "foo\nba", "foo" moves to said_ and "ba"
    // waits in partial_ for the next chunk to complete it.
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      // A line's start is kept: past the bound, the rest of it is dropped.
      partial_.line.append(piece.substr(0, kLastWordBytes - std::min(kLastWordBytes, partial_.line.size())));
      partial_.at = now;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
      // Blank lines are not stored, so they cannot push a telling line out of the few that are
      // kept.
      if (partial_.line.find_first_not_of(" \t\r") != std::string::npos) {
        said_.push_back(std::exchange(partial_, {}));
        if (said_.size() > kLastWordLines) said_.erase(said_.begin());
      }
      partial_.line.clear();
    }
  }
}

std::vector<std::string> BrowserProcess::last_words() {
  read_error_output();
  const bool killed = reaped_ && WIFSIGNALED(status_);
  // Pointers into said_ and partial_, valid because neither changes before the lines are copied
  // out below.
  std::vector<const Said*> kept;
  for (const Said& said : said_) kept.push_back(&said);
  if (partial_.line.find_first_not_of(" \t\r") != std::string::npos) kept.push_back(&partial_);
  // With a window of 5 s and an end seen at 60 s, a line read at 54 s is dropped and one read at
  // 55 s stays. A line read after the end was seen stays too.
  std::erase_if(kept, [&](const Said* said) { return killed && said->at + last_words_window_ < ended_at_; });
  // The unfinished line can make five of them; the oldest goes.
  if (kept.size() > kLastWordLines) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kLastWordLines));
  // The newest lines within the byte bound (the newest always, cut to it).
  std::size_t bytes = 0;
  std::size_t first = kept.size();
  // Walks from newest to oldest and stops at the first line that does not fit. With lines of 1000,
  // 2000 and 3000 bytes, oldest first, the 3000 are taken, 2000 more would make 5000, over 4096,
  // and the line of 1000 is not tried any more.
  while (first > 0 && (first == kept.size() || bytes + kept[first - 1]->line.size() <= kLastWordBytes)) {
    bytes += kept[--first]->line.size();
  }
  std::vector<std::string> lines;
  for (std::size_t i = first; i < kept.size(); ++i) lines.push_back(printable(kept[i]->line));
  return lines;
}

std::string BrowserProcess::ending_with_last_words() {
  std::string text = ending();
  const std::vector<std::string> words = last_words();
  if (words.empty()) return text;
  // ending() is empty while Chrome has not been reaped, so the text then starts with what it said.
  text += text.empty() ? "Chrome said: " : "; it said: ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += " | ";
    text += words[i];
  }
  return text;
}

std::expected<bool, AppError> BrowserProcess::exited() {
  // Read before the poll, and even when already reaped, so that what is waiting in the pipe is
  // dated before the end is recorded.
  read_error_output();
  if (reaped_) return true;
  int status = 0;
  const pid_t got = os::retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (got < 0) return std::unexpected(os_error(errno));
  if (got == 0) return false;
  // From here on the pid must not be waited for or signalled again; end() and the other methods go
  // by this flag.
  reaped_ = true;
  status_ = status;
  ended_at_ = std::chrono::steady_clock::now();
  return true;
}

std::expected<bool, AppError> BrowserProcess::exited_within(std::chrono::milliseconds wait) {
  if (reaped_) return true;
  const auto saved = quit_wait_;
  // Lends `wait` to wait_for_quit() through the member it reads. Its answer is not needed:
  // exited() does the reaping and reports the result, also when no pidfd could be opened.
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

[[nodiscard]] std::expected<BrowserProcess, AppError> launch_chrome(const std::filesystem::path& data_dir,
                                                                    const Uuid& profile,
                                                                    const devtools::PipeTimings& timings,
                                                                    std::chrono::milliseconds quit_wait,
                                                                    std::chrono::milliseconds last_words_window) {
  const std::filesystem::path dir = profile_directory(data_dir, profile);
  // Private from their creation: a host killed between a wide mkdir and the
  // chmod below would leave a profile others can read.
  if (auto made = os::make_private_directories(dir); !made) {
    return std::unexpected(sys_error("mkdir", dir.native(), made.error()));
  }
  struct stat st {};
  // lstat looks at the directory entry itself. The link test has to come before chmod, which
  // follows links and would change the mode of the link's target.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error("lstat", dir.native(), errno));
  if (S_ISLNK(st.st_mode)) return fail(kInvalidProfile);
  // Narrows a directory that already existed with a wider mode.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(sys_error("chmod", dir.native(), errno));

  auto ends = devtools::make_pipe(timings);
  if (!ends) return std::unexpected(std::move(ends.error()));

  const char* named = std::getenv("ZINTU_CHROME");
  const std::string wanted = named ? named : std::string(kDefaultChrome);
  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).native();
  // When the working directory cannot be read, a relative program path is resolved from the root.
  const std::string from = cwd_error ? "/" : cwd;
  auto program = terminal::resolve_program(wanted, from, search_path());
  if (!program) return std::unexpected(unavailable(missing_program(wanted, from)));
  // Chrome's standard error, kept for its last words: read without waiting,
  // with room for what it writes between two reads.
  int error_pipe[2] = {-1, -1};
  // Close-on-exec on both ends: a write end that leaked into another child would keep this pipe
  // from reaching its end after Chrome is gone.
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  UniqueFd error_output(error_pipe[0]);
  UniqueFd error_input(error_pipe[1]);
  (void)::fcntl(error_output.get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(error_output.get(), F_SETPIPE_SZ, 1 << 20);
  os::SpawnRequest request;
  request.program = *program;
  // The first argument is the name as it was asked for; the program run is the resolved path
  // above.
  request.argv = {wanted,
                  "--remote-debugging-pipe",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-dev-shm-usage",
                  "--no-startup-window",
                  "--user-data-dir=" + dir.native()};
  request.envp = chrome_environment();
  request.stdio[2] = os::Descriptor{error_input.get()};
  // Chrome reads commands on 3 and writes messages on 4. The socket carries both directions, so
  // the same end serves under both numbers.
  request.inherit = {{ends->chrome.get(), 3}, {ends->chrome.get(), 4}};
  auto pid = os::spawn(request);
  if (!pid) return std::unexpected(unavailable(os::as_app_error(pid.error()).text()));
  // The host's copies of the child's ends must go once the child has its own; otherwise the host
  // itself would hold them open and never read the end of either stream when Chrome exits.
  ends->chrome.reset();
  error_input.reset();
  auto connection = devtools::DevToolsConnection::open(std::move(ends->host), timings);
  if (!connection) {
    ::kill(*pid, SIGKILL);
    // No BrowserProcess owns the child yet, so it is reaped here; otherwise it would remain as a
    // zombie.
    int status = 0;
    os::retry_eintr([&] { return ::waitpid(*pid, &status, 0); });
    return std::unexpected(std::move(connection.error()));
  }
  return BrowserProcess(*pid, std::move(*connection), quit_wait, std::move(error_output), last_words_window);
}

}  // namespace zintu::chrome

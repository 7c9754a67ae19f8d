#pragma once
// The Chrome processes the host starts itself: one per browser profile, each
// with its own user-data directory below the data directory's
// "browser-profiles" and spoken to only over its DevTools pipe.
//
// A BrowserProcess belongs to one thread (the browser worker's).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "zintu/devtools/pipe.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/os/unique_fd.h"

namespace zintu::chrome {

inline constexpr std::string_view kInvalidProfile = "Invalid browser profile";
inline constexpr std::string_view kChromeUnavailable = "Chrome is unavailable in this VM";
//! The program started when `ZINTU_CHROME` does not name one.
inline constexpr std::string_view kDefaultChrome = "google-chrome-stable";

//! How many of Chrome's last lines on standard error are kept, and how many
//! bytes of them at most.
inline constexpr std::size_t kLastWordLines = 4;
inline constexpr std::size_t kLastWordBytes = 4096;
//! A Chrome killed by a signal is quoted only with what it wrote this long
//! before its end was seen: what it said at its start, minutes before,
//! would read as the cause.
inline constexpr std::chrono::milliseconds kLastWordsWindow{5000};

//! How long a Chrome whose pipe was closed has to quit before it is killed.
inline constexpr std::chrono::milliseconds kQuitWait{2000};

//! One running Chrome and its connection. Dropping it closes the pipe, gives
//! Chrome up to its quit wait to end, then kills it with SIGKILL, and waits
//! for it to end. A Chrome that quits removes its temporary files (in
//! `$TMPDIR`) and leaves its profile closed cleanly; one that is killed
//! leaves both behind. A host that is killed closes the pipe too, so its
//! Chromes quit the same way.
class BrowserProcess {
 public:
  BrowserProcess(pid_t pid, devtools::DevToolsConnection connection, std::chrono::milliseconds quit_wait = kQuitWait,
                 UniqueFd error_output = {}, std::chrono::milliseconds last_words_window = kLastWordsWindow)
      : pid_(pid),
        quit_wait_(quit_wait),
        connection_(std::move(connection)),
        error_output_(std::move(error_output)),
        last_words_window_(last_words_window) {}
  BrowserProcess(BrowserProcess&& other) noexcept;
  BrowserProcess& operator=(BrowserProcess&& other) noexcept;
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;
  ~BrowserProcess();

  pid_t pid() const { return pid_; }
  devtools::DevToolsConnection& connection() { return connection_; }

  //! Whether Chrome has ended, without waiting (an ended Chrome is reaped);
  //! the operating system's failure of the poll.
  [[nodiscard]] std::expected<bool, AppError> exited();

  //! As exited(), waiting up to `wait` for Chrome to end: a pipe that ended
  //! tells of an exit a moment before the exit can be reaped.
  [[nodiscard]] std::expected<bool, AppError> exited_within(std::chrono::milliseconds wait);

  //! How an ended Chrome ended ("Chrome exited with status 1", "Chrome was
  //! killed by signal 9"); empty while it runs.
  std::string ending() const;

  //! The last lines Chrome wrote on its standard error (at most
  //! kLastWordLines, control characters made spaces), oldest first. Once
  //! Chrome was killed by a signal, only those that came within its last
  //! words window before its end was seen; after an exit by status (a
  //! Chrome that ended itself, saying why) the last lines whenever they came.
  std::vector<std::string> last_words();

  //! ending(), followed by the last words when there are any: "Chrome
  //! exited with status 1; it said: … | …".
  std::string ending_with_last_words();

  //! Closes the pipe, so that Chrome starts to quit, without waiting for it:
  //! dropping several processes after each was asked lets them quit together.
  void ask_to_quit() { connection_.close(); }

 private:
  void end();
  // Waits at most the quit wait for Chrome to end, without reaping it;
  // whether it ended.
  bool wait_for_quit();

  // Takes in what Chrome has written on its standard error, without waiting;
  // each line is dated when it is read (the worker reads it on every pass).
  void read_error_output();

  struct Said {
    std::string line;
    std::chrono::steady_clock::time_point at;
  };

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::chrono::milliseconds quit_wait_;
  devtools::DevToolsConnection connection_;
  // The reading end of Chrome's standard error (non-blocking), and the end of
  // what came through it.
  UniqueFd error_output_;
  // Its last complete lines, newest last, and the line it is writing.
  std::vector<Said> said_;
  Said partial_;
  std::chrono::milliseconds last_words_window_;
  // When its end was seen (it was reaped).
  std::chrono::steady_clock::time_point ended_at_;
};

//! The user-data directory of `profile` below `data_dir`.
std::filesystem::path profile_directory(const std::filesystem::path& data_dir, const Uuid& profile);

//! Starts Chrome for `profile`: its directory is created (with missing
//! parents) and set to 0700, the program is `ZINTU_CHROME` taken whole or
//! "google-chrome-stable", looked up on the search path, started with the
//! pipe on descriptors 3 and 4, the null device on its standard input and
//! output, a pipe on its standard error whose last lines are kept, and
//! the host's environment with a `DISPLAY` (":0" when the host has none).
//! Failures: those of the file system and the pipe unchanged, "Invalid
//! browser profile" when the directory is a symbolic link (nothing started),
//! "Chrome is unavailable in this VM: {cause}" when the program cannot start,
//! the cause naming the program and the system's error.
[[nodiscard]] std::expected<BrowserProcess, AppError> launch_chrome(
    const std::filesystem::path& data_dir, const Uuid& profile, const devtools::PipeTimings& timings = {},
    std::chrono::milliseconds quit_wait = kQuitWait, std::chrono::milliseconds last_words_window = kLastWordsWindow);

}  // namespace zintu::chrome

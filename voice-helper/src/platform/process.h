#pragma once
// The process and the system it runs on: its own and its parent's process
// ids, exit, the system version, the helper's identifier, and a watch on the
// exit of another process. The program uses LinuxProcess; tests replace it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zintu::voice::platform {

//! The helper's reverse-DNS identifier, built in: what reports itself as the
//! bundle identifier, and the prefix of the write queue's label.
inline constexpr std::string_view kBundleIdentifier = "dev.zintu.voice-helper";

struct OsVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
};

//! Keeps watching while it lives; destroying it stops the watch.
class ExitWatch {
 public:
  virtual ~ExitWatch() = default;
};

class Process {
 public:
  virtual ~Process() = default;
  virtual std::int64_t pid() = 0;
  virtual std::int64_t parent_pid() = 0;
  //! Ends the process with `code`. The program's never returns; a test's may.
  virtual void exit(int code) = 0;
  virtual OsVersion os_version() = 0;
  //! True when the running system is macOS 26.0.0 or later.
  virtual bool macos_26_or_later() = 0;
  //! The identifier the program carries; empty when it has none.
  virtual std::string bundle_identifier() = 0;
  //! Watches process `pid`: `on_exit` runs once, on a thread of the watch's
  //! own, when it exits, or on the calling thread at once when it is already
  //! gone. Null when the system cannot watch it.
  virtual std::unique_ptr<ExitWatch> watch_exit(std::int64_t pid, std::function<void()> on_exit) = 0;
  //! Watches for SIGTERM, SIGINT and SIGHUP: `on_stop` runs once, on a thread of the
  //! watch's own, when one arrives. Null when the system cannot watch them
  //! (they then end the process as they would by default).
  virtual std::unique_ptr<ExitWatch> watch_stop_signals(std::function<void()> /*on_stop*/) { return nullptr; }
};

//! The running Linux process. The system version is the kernel's release
//! numbers; the system is never macOS.
class LinuxProcess final : public Process {
 public:
  std::int64_t pid() override;
  std::int64_t parent_pid() override;
  void exit(int code) override;
  OsVersion os_version() override;
  bool macos_26_or_later() override { return false; }
  std::string bundle_identifier() override { return std::string(kBundleIdentifier); }
  std::unique_ptr<ExitWatch> watch_exit(std::int64_t pid, std::function<void()> on_exit) override;
  //! Needs prepare_process() to have held the two signals back.
  std::unique_ptr<ExitWatch> watch_stop_signals(std::function<void()> on_stop) override;
};

//! The leading numbers of a release text such as "6.1.0-18-amd64" (major,
//! minor, patch; a missing one is 0).
OsVersion parse_release(std::string_view release);

//! Process-wide settings the helper needs before it starts: closed standard
//! descriptors held by /dev/null; SIGPIPE ignored, so that writing to a
//! closed pipe fails instead of ending the process; and SIGTERM, SIGINT and
//! SIGHUP held back in every thread, for watch_stop_signals to take them
//! (called before any thread starts).
void prepare_process();

}  // namespace zintu::voice::platform

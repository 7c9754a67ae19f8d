#pragma once
// Stand-ins for the platform seams in unit tests: a clock moved by hand,
// captured standard streams, and a process whose exit and parent watch are
// recorded instead of performed.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_queue.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "protocol/server.h"

namespace zintu::voice::testing {

class ManualClock final : public platform::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(by);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{};
};

class CapturedOutput final : public platform::OutputSink {
 public:
  void write_output(std::string_view bytes) override;
  void write_error(std::string_view bytes) override;
  std::string output() const;
  std::string error() const;
  //! Standard output split at line feeds; the text after the last is dropped.
  std::vector<std::string> output_lines() const;

 private:
  mutable std::mutex mu_;
  std::string output_;
  std::string error_;
};

class FakeProcess final : public platform::Process {
 public:
  std::int64_t pid() override { return 4242; }
  std::int64_t parent_pid() override { return parent; }
  void exit(int code) override {
    exits.push_back(code);
    if (on_exit) on_exit();
  }
  platform::OsVersion os_version() override { return version; }
  bool macos_26_or_later() override { return macos_26; }
  std::string bundle_identifier() override { return identifier; }
  std::unique_ptr<platform::ExitWatch> watch_exit(std::int64_t pid, std::function<void()> on_exit) override;

  std::int64_t parent = 77;
  platform::OsVersion version{6, 1, 0};
  bool macos_26 = false;
  std::string identifier = "dev.zintu.voice-helper";
  std::vector<int> exits;
  std::function<void()> on_exit;  // called at exit
  std::vector<std::int64_t> watched;
  std::function<void()> parent_exit;  // the watch's callback: call it to make the parent exit
};

//! A server on the fakes. The test thread is the main thread: run() drives
//! the main queue by hand.
struct ServerFixture {
  ServerFixture();
  //! Runs the main queue until nothing is ready, then waits for the writes.
  void run();
  //! Handles `line` as read from standard input, then run().
  void handle(std::string_view line);

  ManualClock clock;
  platform::MainQueue queue{clock};
  CapturedOutput output;
  FakeProcess process;
  std::shared_ptr<protocol::Server> server;
  //! Standard output when the process exited for the first time: what a
  //! real exit would have left written.
  std::optional<std::vector<std::string>> output_at_exit;
};

}  // namespace zintu::voice::testing

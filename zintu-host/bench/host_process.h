#pragma once
// The built `zintu-host serve` as the benchmarks start it: on a prepared data
// directory, with this process's environment less the host's own variables,
// HOME on a folder of the benchmark's and any variables it adds; stopped with
// SIGTERM and waited for.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/operation.h"
#include "control/wire.h"
#include "zintu/os/spawn.h"

extern char** environ;

namespace bench {

class HostProcess {
 public:
  //! `home` defaults to the data directory; `extra` holds "NAME=value" entries.
  explicit HostProcess(const std::string& data_dir, std::string home = {}, std::vector<std::string> extra = {})
      : data_dir_(data_dir) {
    zintu::os::SpawnRequest request;
    request.program = ZINTU_HOST_PROGRAM;
    request.argv = {request.program, "serve"};
    // A profiler to run the host under, its first word an absolute path
    // (scripts/hot-functions records the code a serving host runs this way):
    // its words go before the program, and the host may take minutes to serve.
    if (const char* prefix = std::getenv("ZINTU_BENCH_HOST_PREFIX"); prefix != nullptr && *prefix != '\0') {
      std::vector<std::string> words;
      std::istringstream split(prefix);
      for (std::string word; split >> word;) words.push_back(std::move(word));
      words.insert(words.end(), request.argv.begin(), request.argv.end());
      request.program = words.front();
      request.argv = std::move(words);
      serve_within_ = std::chrono::minutes(15);
    }
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("ZINTU_") && !entry.starts_with("HOME=")) request.envp.emplace_back(entry);
    }
    request.envp.push_back("ZINTU_DATA_DIR=" + data_dir);
    request.envp.push_back("HOME=" + (home.empty() ? data_dir : home));
    for (std::string& entry : extra) request.envp.push_back(std::move(entry));
    pid_ = zintu::os::spawn(request).value_or(-1);
  }
  ~HostProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  //! Waits for `control.json` and the first answered request.
  [[nodiscard]] std::expected<zintu::control::ConnectionInfo, std::string> connect() {
    namespace control = zintu::control;
    const auto deadline = std::chrono::steady_clock::now() + serve_within_;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream file(data_dir_ + "/control.json");
      std::stringstream text;
      text << file.rdbuf();
      if (auto info = control::connection_info_from_slice(text.str())) {
        // Any answer of the host's own will do; an agent without history gives one.
        auto answer = control::control_call(*info, control::Operation{control::Operation::Events{{zintu::Uuid()}}});
        if (answer || answer.error().message() == "No live event history for this agent") return *info;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return std::unexpected("the host ended before it served");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unexpected("the host did not serve");
  }

  //! The peak resident set size so far (VmHWM), or another size of
  //! /proc/PID/status in kB (VmRSS, RssFile, RssAnon), in bytes.
  double peak_rss(std::string_view key = "VmHWM:") const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(key)) return std::stod(line.substr(key.size())) * 1024.0;
    }
    return 0;
  }

  //! One of the host's threads as the scheduler counts it: its name, its
  //! time on a processor and how many times it was put on one (every
  //! wake-up, and every return after being preempted).
  struct ThreadCount {
    std::string name;
    double cpu_ns = 0;
    double runs = 0;
  };
  //! The host's threads now, by thread id.
  std::map<int, ThreadCount> threads() const {
    std::map<int, ThreadCount> out;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream comm(entry.path() / "comm");
      std::ifstream schedstat(entry.path() / "schedstat");
      ThreadCount count;
      double waited = 0;
      if (!std::getline(comm, count.name) || !(schedstat >> count.cpu_ns >> waited >> count.runs)) continue;
      out.emplace(std::stoi(entry.path().filename().string()), std::move(count));
    }
    return out;
  }

  //! The processor time the host has used so far, user and system, in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  std::string data_dir_;
  std::chrono::seconds serve_within_ = std::chrono::seconds(120);
  pid_t pid_ = -1;
};

//! The processor time the store's threads (its lock's thread, its helpers
//! and its checkpoints) took between two counts of the host's threads, in
//! nanoseconds.
inline double store_side_cpu_ns(const std::map<int, HostProcess::ThreadCount>& before,
                                const std::map<int, HostProcess::ThreadCount>& after) {
  double ns = 0;
  for (const auto& [tid, now] : after) {
    if (now.name != "zintu-store" && now.name != "zintu-helper" && now.name != "zintu-checkpnt") continue;
    const auto then = before.find(tid);
    ns += now.cpu_ns - (then == before.end() ? 0 : then->second.cpu_ns);
  }
  return ns;
}

}  // namespace bench

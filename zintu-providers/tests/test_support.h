#pragma once
// Small helpers the provider tests share: reading a whole file, waiting (on a
// condition, with a generous deadline) for a process to be gone, and the
// records of a run until its channel closes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "zintu/supervisor/run_event.h"

namespace zintu::providers::testing {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

//! Gone, or a zombie nobody has reaped yet.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

//! The permission bits of the path itself (a final link is not followed).
inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline bool wait_gone(pid_t pid) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return process_gone(pid);
}

//! The pid a child wrote to `path`, once it has; 0 if it never does.
inline pid_t read_pid(const std::string& path) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  pid_t pid = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    if (in >> pid) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return pid;
}

// Every record until the channel closes; a run that hangs fails the test.
inline std::vector<RunEvent> collect(RunEventReceiver& events) {
  using namespace std::chrono_literals;
  std::vector<RunEvent> out;
  for (;;) {
    auto r = events.recv_for(60s);
    if (r.status == RunEventReceiver::Status::Event) {
      out.push_back(std::move(*r.event));
      continue;
    }
    EXPECT_EQ(r.status, RunEventReceiver::Status::Closed) << "the run did not end";
    return out;
  }
}

}  // namespace zintu::providers::testing

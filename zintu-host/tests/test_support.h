#pragma once
// Fixtures of the host's tests: a temporary directory removed with its
// content, small file helpers, a result's message and a scoped variable of
// the process environment.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zintu/error/app_error.h"

namespace zintu::host::testing {

// What is not a template is compiled once, in test_support.cc, rather than in
// every test file.

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

std::string read_file(const std::filesystem::path& path);

//! The processes whose working folder is `folder`, as the machine sees them.
std::vector<int> processes_working_in(const std::filesystem::path& folder);

//! Whether `condition` comes to hold within `limit` (looked at every few
//! milliseconds): the tests' way to wait for another thread or process.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

//! The limit given to code under test where a limit is a parameter and the
//! test waits for the outcome, not for the limit: the fake provider tools are
//! Python programs whose start alone takes seconds on a loaded machine, so a
//! product limit of a few seconds would turn load into failures.
inline constexpr std::chrono::seconds kPatientLimit{120};

mode_t mode_of(const std::filesystem::path& path);

//! "ok", or the error's message: one line to compare a result with.
template <class T>
std::string outcome_message(const std::expected<T, AppError>& result) {
  return result ? std::string("ok") : result.error().text();
}

//! Sets (or, for none, unsets) a variable of this process while it lives.
class ScopedHostVariable {
 public:
  ScopedHostVariable(const char* name, const char* value);
  ~ScopedHostVariable();
  ScopedHostVariable(const ScopedHostVariable&) = delete;
  ScopedHostVariable& operator=(const ScopedHostVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zintu::host::testing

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

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zintu-host-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

//! The processes whose working folder is `folder`, as the machine sees them.
inline std::vector<int> processes_working_in(const std::filesystem::path& folder) {
  std::vector<int> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    if (std::filesystem::read_symlink(it->path() / "cwd", link_error) == folder) found.push_back(std::stoi(name));
  }
  return found;
}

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

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

//! "ok", or the error's message: one line to compare a result with.
template <class T>
std::string outcome_message(const std::expected<T, AppError>& result) {
  return result ? std::string("ok") : result.error().text();
}

//! Sets (or, for none, unsets) a variable of this process while it lives.
class ScopedHostVariable {
 public:
  ScopedHostVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedHostVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedHostVariable(const ScopedHostVariable&) = delete;
  ScopedHostVariable& operator=(const ScopedHostVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zintu::host::testing

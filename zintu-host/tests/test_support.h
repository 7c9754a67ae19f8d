#pragma once
// Fixtures of the host's tests: the shared temporary folder, file helpers and
// waiting (zintu-testing), and what only the host's tests need: a result's
// message, the processes working in a folder, and the patient limit.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/test_support/env.h"
#include "zintu/test_support/eventually.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::host::testing {

using test_support::eventually;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;

//! The shared write, with the host tests' default: private to the user, as
//! most files the host keeps are.
inline void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600) {
  test_support::write_file(path, content, mode);
}

// What is not a template is compiled once, in test_support.cc, rather than in
// every test file.

//! The processes whose working folder is `folder`, as the machine sees them.
std::vector<int> processes_working_in(const std::filesystem::path& folder);

//! The limit given to code under test where a limit is a parameter and the
//! test waits for the outcome, not for the limit: the fake provider tools are
//! Python programs whose start alone takes seconds on a loaded machine, so a
//! product limit of a few seconds would turn load into failures.
inline constexpr std::chrono::seconds kPatientLimit{120};

//! "ok", or the error's message: one line to compare a result with.
template <class T>
std::string outcome_message(const std::expected<T, AppError>& result) {
  return result ? std::string("ok") : result.error().text();
}

}  // namespace zintu::host::testing

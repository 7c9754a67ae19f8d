#pragma once
// Helpers for tests that drive real git repositories.

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zintu/git/runner.h"

namespace zintu::projects::testing {

// A plain source repository with one commit of the given files.
inline std::string commit_all(const std::string& repo, const std::string& message = "init") {
  EXPECT_TRUE(run_git_ok(repo, {"add", "-A"}));
  auto r = run_git_ok(repo, {"commit", "-q", "-m", message});
  EXPECT_TRUE(r) << r.error().display();
  return *run_git_text(repo, {"rev-parse", "HEAD"});
}

inline void init_repo(const std::string& repo) {
  auto r = run_git_ok(repo, {"init", "--quiet", "--template="});
  EXPECT_TRUE(r) << r.error().display();
}

inline std::string git_text(const std::string& repo, std::vector<std::string> args) {
  auto r = run_git_text(repo, args);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::string();
}

}  // namespace zintu::projects::testing

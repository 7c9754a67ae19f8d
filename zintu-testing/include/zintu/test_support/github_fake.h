#pragma once
// The loopback GitHub stand-in for one test (fakes/github_fake.py): API,
// archive, raw-content, web and one plain catalogue host, each on a 127.0.0.1
// port of its own over HTTPS with a test certificate authority of its own.
// It only serves: the skills tests point the skills library's GitHub host
// settings at it with SkillsGitHubFake (zintu/skills_testing/github_stand_in.h).

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>

#include "zintu/test_support/temp_dir.h"

namespace zintu::test_support {

class GitHubFake {
 public:
  GitHubFake();
  ~GitHubFake();
  GitHubFake(const GitHubFake&) = delete;
  GitHubFake& operator=(const GitHubFake&) = delete;

  //! Whether every host listens.
  bool ok() const { return ok_ && ports_.size() == 5; }
  //! "127.0.0.1:PORT" of a host: "api", "archive", "raw", "web" or "plain".
  std::string authority(const std::string& role) const { return "127.0.0.1:" + ports_.at(role); }
  //! The PEM file of the stand-in's certificate authority, for HTTPS clients to trust.
  std::string ca_file() const;
  //! Serves `bytes` for PATH on the role's host.
  void serve(const std::string& role, const std::string& path, std::string_view bytes) const;
  //! How PATH on the role's host answers instead (see github_fake.py).
  void behave(const std::string& role, const std::string& path, std::string_view behaviour) const;
  //! The request log: one JSON object a line.
  std::string log() const;

 private:
  TempDir tmp_;
  bool ok_ = false;
  pid_t pid_ = -1;
  std::map<std::string, std::string> ports_;
};

}  // namespace zintu::test_support

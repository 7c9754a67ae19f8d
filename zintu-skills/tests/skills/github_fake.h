/*
 * Runs a python3 child for as long as the object lives and talks to it through a pipe and a
 * directory. The child prints one line of role=port words, from which the constructor builds the
 * host settings; tests then place files under root for it to use and read its log back. The host
 * settings are shared by the whole process, so two of these objects must not be alive together.
 */
#pragma once
// Starts the loopback GitHub stand-in (tests/fakes/github_fake.py), which
// makes its own test certificate authority, and points the library's GitHub
// host settings at it for the fixture's life.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "skills/test_support.h"
#include "zintu/skills/github.h"

namespace zintu::skills::testing {

class GitHubFake {
 public:
  GitHubFake() {
    const std::string d = tmp_.path();
    int out[2];
    // A failed pipe leaves ok() false, no child, and the host settings untouched.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string script = std::string(ZINTU_SKILLS_FAKES) + "/github_fake.py";
      const std::string root = d + "/root";
      ::execlp("python3", "python3", script.c_str(), "--root", root.c_str(), "--certs", d.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::filesystem::create_directories(d + "/root");
    FILE* f = ::fdopen(out[0], "r");
    char line[512] = {};
    // This waits for the child's line. The parent has closed its own write end by now, so a child
    // that dies early gives end of file and not an endless wait.
    ok_ = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::istringstream words(line);
    std::string word;
    // The first word is dropped; the rest split at "=", so web=8080 would store "8080" under
    // "web".
    words >> word;
    while (words >> word) ports_[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
    GitHubHosts hosts;
    hosts.web = authority("web");
    hosts.raw = authority("raw");
    hosts.api = authority("api");
    hosts.archive = authority("archive");
    hosts.ca_file = d + "/ca.pem";
    configure_github_hosts(hosts);
  }
  ~GitHubFake() {
    configure_github_hosts(GitHubHosts{});
    // The guard matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy's destructor would stop and reap the same child a second time.
  GitHubFake(const GitHubFake&) = delete;
  GitHubFake& operator=(const GitHubFake&) = delete;

  bool ok() const { return ok_ && ports_.size() == 5; }
  // Throws std::out_of_range for a role that the child did not announce.
  std::string authority(const std::string& role) const { return "127.0.0.1:" + ports_.at(role); }
  //! Serves `bytes` for PATH on the role's host.
  void serve(const std::string& role, const std::string& path, std::string_view bytes) const {
    write_file(tmp_.path() + "/root/" + role + "/" + path, bytes);
  }
  void behave(const std::string& role, const std::string& path, std::string_view behaviour) const {
    // The suffix goes on the path given to serve, so both calls take the same path.
    write_file(tmp_.path() + "/root/" + role + "/" + path + ".behaviour", behaviour);
  }
  //! The request log: one JSON object a line.
  std::string log() const { return read_file(tmp_.path() + "/root/requests.log"); }

 private:
  TempDir tmp_;
  bool ok_ = false;
  pid_t pid_ = -1;
  std::map<std::string, std::string> ports_;
};

}  // namespace zintu::skills::testing

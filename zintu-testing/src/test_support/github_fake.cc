#include "zintu/test_support/github_fake.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "zintu/test_support/files.h"

namespace zintu::test_support {

GitHubFake::GitHubFake() {
  const std::string d = tmp_.root();
  int out[2];
  if (::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    const std::string script = std::string(ZINTU_TESTING_FAKES) + "/github_fake.py";
    const std::string root = d + "/root";
    ::execlp("python3", "python3", script.c_str(), "--root", root.c_str(), "--certs", d.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::filesystem::create_directories(d + "/root");
  FILE* f = ::fdopen(out[0], "r");
  char line[512] = {};
  // Blocks until the child prints its line. End of file, as when python3 cannot be run, leaves ok_
  // false and the port map empty.
  ok_ = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  std::istringstream words(line);
  std::string word;
  // The first word is skipped; each later one is split at '=', so "api=4431" gives ports_["api"] =
  // "4431".
  words >> word;
  while (words >> word) ports_[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
}

GitHubFake::~GitHubFake() {
  // pid_ is still -1 when the pipe or the fork failed, and kill(-1) would signal every process
  // this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void GitHubFake::serve(const std::string& role, const std::string& path, std::string_view bytes) const {
  replace_file(tmp_.root() + "/root/" + role + "/" + path, bytes);
}

void GitHubFake::behave(const std::string& role, const std::string& path, std::string_view behaviour) const {
  replace_file(tmp_.root() + "/root/" + role + "/" + path + ".behaviour", behaviour);
}

std::string GitHubFake::ca_file() const { return tmp_.root() + "/ca.pem"; }

std::string GitHubFake::log() const { return read_file(tmp_.root() + "/root/requests.log"); }

}  // namespace zintu::test_support

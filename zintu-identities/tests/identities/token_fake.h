#pragma once
// Starts the loopback token endpoint stand-in (tests/fakes/token_fake.py),
// which makes its own test certificate authority, for the fixture's life.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "identities/test_files.h"
#include "zintu/json/value.h"
#include "zintu/json/writer.h"

namespace zintu::identities::testing {

class TokenFake {
 public:
  TokenFake() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string script = std::string(ZINTU_IDENTITIES_FAKES) + "/token_fake.py";
      ::execlp("python3", "python3", script.c_str(), "--root", tmp_.root().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::istringstream words(line);
    std::string word;
    words >> word;
    while (got && words >> word) {
      const std::size_t eq = word.find('=');
      (word.substr(0, eq) == "http" ? http_port_ : https_port_) = word.substr(eq + 1);
    }
  }
  ~TokenFake() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TokenFake(const TokenFake&) = delete;
  TokenFake& operator=(const TokenFake&) = delete;

  bool ok() const { return !http_port_.empty() && !https_port_.empty(); }
  std::string http_url(const std::string& path) const { return "http://127.0.0.1:" + http_port_ + path; }
  std::string https_url(const std::string& path) const { return "https://127.0.0.1:" + https_port_ + path; }
  //! The plain port addressed as https: a TLS failure.
  std::string tls_to_plain_url(const std::string& path) const { return "https://127.0.0.1:" + http_port_ + path; }
  std::string ca_file() const { return tmp_.path("ca.pem"); }
  //! How PATH answers: the JSON object of the fake's reply files.
  void reply(const std::string& path, std::string_view reply_json) const {
    const std::filesystem::path file = tmp_.path(path.substr(1) + ".reply");
    std::filesystem::create_directories(file.parent_path());
    put_file(file, reply_json);
  }
  //! PATH answers `status` with `body` (any bytes of UTF-8).
  void answer(const std::string& path, int status, std::string_view body) const {
    reply(path, "{\"status\":" + std::to_string(status) + ",\"body\":" + json::to_text(json::Value(body)) + "}");
  }
  //! One JSON object a request.
  std::string log() const { return file_text(tmp_.path("requests.log")); }
  //! How many requests arrived.
  std::size_t request_count() const {
    const std::string text = log();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  TempDir tmp_;
  pid_t pid_ = -1;
  std::string http_port_, https_port_;
};

}  // namespace zintu::identities::testing

#pragma once
// The tests' relay program (zintu-p2p-relay) as a child of the test: started
// with its arguments, its port read from its "ready PORT" line, its count of
// forwarded datagrams asked for, frozen (SIGSTOP) and thawed, and ended by
// closing its input.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "zintu/os/spawn.h"

namespace zintu::p2p::test {

class RelayProgram {
 public:
  explicit RelayProgram(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    os::SpawnRequest request{.program = ZINTU_P2P_RELAY, .argv = {ZINTU_P2P_RELAY}, .envp = std::move(env)};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.stdio = {os::Descriptor{in[0]}, os::Descriptor{out[1]}, os::OpenPath{"/dev/null", O_WRONLY}};
    auto pid = os::spawn(request);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
    if (!pid) throw std::runtime_error("spawn zintu-p2p-relay");
    pid_ = *pid;
    const std::string ready = line();
    if (!ready.starts_with("ready ")) throw std::runtime_error("zintu-p2p-relay: " + ready);
    port_ = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
  }
  RelayProgram(const RelayProgram&) = delete;
  RelayProgram& operator=(const RelayProgram&) = delete;
  ~RelayProgram() {
    thaw();
    ::close(input_);
    std::fclose(output_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  //! Stops the program without closing anything: its connections stay open
  //! and unanswered, as a hung relay's do.
  void freeze() { ::kill(pid_, SIGSTOP); }
  void thaw() { ::kill(pid_, SIGCONT); }
  std::uint64_t forwarded() {
    const char ask[] = "count\n";
    if (::write(input_, ask, sizeof ask - 1) != static_cast<ssize_t>(sizeof ask - 1)) return 0;
    return std::stoull(line());
  }

 private:
  std::string line() {
    std::string out;
    for (int c; (c = std::fgetc(output_)) != EOF && c != '\n';) out.push_back(static_cast<char>(c));
    return out;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::FILE* output_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace zintu::p2p::test

/*
 * Starts a server through os::spawn and keeps only its process id, by which exited() looks at it
 * and the destructor ends its whole group. pid_ stays -1 when the output file cannot be opened or
 * the spawn fails, and the other methods test for that first. The port holder is independent of
 * it: a test creates one, passes its number to a server, and keeps it alive as long as the server
 * needs the port.
 */
#include "zintu/test_support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "zintu/os/spawn.h"

namespace zintu::test_support {

ServerProcess::ServerProcess(std::string program, std::vector<std::string> argv, std::vector<std::string> env,
                             const std::string& output) {
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  os::SpawnRequest request;
  request.program = std::move(program);
  request.argv = std::move(argv);
  request.envp = std::move(env);
  if (const char* path = std::getenv("PATH")) request.envp.push_back(std::string("PATH=") + path);
  if (const char* home = std::getenv("HOME")) request.envp.push_back(std::string("HOME=") + home);
  // Standard error goes wherever descriptor 1 goes, so both streams share one file and one offset
  // and do not overwrite each other.
  request.stdio = {os::OpenPath{"/dev/null", O_RDONLY}, os::Descriptor{out}, os::SameAs{1}};
  request.new_process_group = true;
  auto pid = os::spawn(request);
  ::close(out);
  if (pid) pid_ = *pid;
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  (void)os::kill_group_and_reap(pid_);
}

bool ServerProcess::exited() const {
  if (pid_ <= 0) return true;
  // Looked at, not reaped: until the destructor reaps it, the ended leader
  // keeps its process group's number from being given to anyone else.
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 while the child still runs, and si_pid then stays 0;
  // comparing it with pid_ tells the two cases apart.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

HeldLoopbackPort::HeldLoopbackPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int on = 1;
  // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname then writes
  // the chosen port back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The order matters: SO_REUSEADDR must be set before bind to count for it. If any step fails,
  // port_ stays 0.
  if (socket_.valid() && ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

}  // namespace zintu::test_support

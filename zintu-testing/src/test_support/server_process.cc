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
  request.stdio = {os::OpenPath{"/dev/null", O_RDONLY}, os::Descriptor{out}, os::SameAs{1}};
  request.new_process_group = true;
  auto pid = os::spawn(request);
  ::close(out);
  if (pid) pid_ = *pid;
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

}  // namespace

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

bool loopback_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zintu::test_support

#pragma once
// The installations the update tests build in a temporary tree: copies of the
// fake launcher, npm and brew with their state files, and the host variables
// an update reads.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "terminal/test_dirs.h"
#include "test_support.h"

namespace zintu::providers::testing {

inline const std::string kUpdateFakes = ZINTU_PROVIDERS_FAKES;

// A socket listening on a free loopback port with `backlog`, its address
// in `at`; false when it could not be made (the socket, if any, in `fd`).
inline bool listen_on_loopback(int& fd, int backlog, sockaddr_in& at) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  at = sockaddr_in{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), size) == 0 && ::listen(fd, backlog) == 0 &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0;
}

// A loopback port that takes connections (the kernel completes them) and
// never reads or answers what arrives: a host that does not answer.
class UnansweringPort {
 public:
  UnansweringPort() {
    sockaddr_in at{};
    if (listen_on_loopback(fd_, 16, at)) port_ = ntohs(at.sin_port);
  }
  UnansweringPort(const UnansweringPort&) = delete;
  UnansweringPort& operator=(const UnansweringPort&) = delete;
  ~UnansweringPort() { ::close(fd_); }
  bool ok() const { return port_ != 0; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  //! A shell line that becomes a client sending it a request and waiting
  //! for the answer.
  std::string client_waiting() const {
    return "exec python3 -c 'import socket, time\ns = socket.create_connection((\"127.0.0.1\", " +
           std::to_string(port_) + "))\ntime.sleep(0.1)\ns.sendall(b\"GET / HTTP/1.1\\r\\n\\r\\n\")\ntime.sleep(120)'";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class UpdateTree {
 public:
  UpdateTree() : tmp_("TMPDIR", tree.dir("tmp")) {}

  //! A copy of the fake launcher at `rel` that reports `version`.
  std::string launcher(const std::string& rel, const std::string& version) {
    copy("version-launcher", rel);
    tree.file(std::filesystem::path(rel).parent_path().string() + "/version.txt", version + "\n");
    return tree.path(rel);
  }
  //! A copy of a fake (npm, brew) at `rel`.
  std::string copy(const std::string& fake, const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(tree.path(rel)).parent_path());
    std::filesystem::remove(tree.path(rel));
    std::filesystem::copy_file(kUpdateFakes + "/" + fake, tree.path(rel));
    return tree.path(rel);
  }
  //! A symbolic link at `rel` to `target`, replacing what was there.
  std::string link(const std::string& target, const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(tree.path(rel)).parent_path());
    std::filesystem::remove(tree.path(rel));
    std::filesystem::create_symlink(target, tree.path(rel));
    return tree.path(rel);
  }
  //! An executable shell script at `rel`.
  std::string script(const std::string& rel, const std::string& body) {
    return tree.file(rel, "#!/bin/sh\nset -e\n" + body + "\n", 0755);
  }
  //! Whether an update left its private folder behind (the real npm leaves
  //! files of its own in TMPDIR).
  bool update_dirs_left() {
    for (const auto& entry : std::filesystem::directory_iterator(tree.path("tmp"))) {
      if (entry.path().filename().string().starts_with("zintu-provider-update-")) return true;
    }
    return false;
  }

  terminal::testing::TempTree tree;

 private:
  terminal::testing::EnvVar tmp_;
};

}  // namespace zintu::providers::testing

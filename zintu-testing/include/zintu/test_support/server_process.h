#pragma once
// A server program of a test (a loopback HTTP server, a reference MCP
// server) in a process group of its own, its standard output and error in a
// file, killed with its group when the object goes; and loopback ports held
// for a test.

#include <sys/types.h>

#include <string>
#include <vector>

#include "zintu/os/unique_fd.h"

namespace zintu::test_support {

class ServerProcess {
 public:
  //! Starts `program` (an absolute path) with `argv` (argv[0] included) and
  //! `env` plus this process's PATH and HOME.
  ServerProcess(std::string program, std::vector<std::string> argv, std::vector<std::string> env,
                const std::string& output);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  //! Whether the program was started.
  bool started() const { return pid_ > 0; }
  //! Whether the program has ended.
  bool exited() const;

 private:
  pid_t pid_ = -1;
};

//! A TCP port on 127.0.0.1 that stays this test's for the object's life: a
//! socket bound to it with SO_REUSEADDR that never listens. The kernel gives
//! the port to no other socket that asks for a free one, a connection to it is
//! refused until something listens, and a server that sets SO_REUSEADDR itself
//! (Node, asio and Python servers do) can still be started on it. A port
//! merely found free and let go can be taken by another test's server at
//! once, and the test would then talk to that server.
class HeldLoopbackPort {
 public:
  HeldLoopbackPort();
  //! 0 when no port could be had.
  int port() const { return port_; }

 private:
  UniqueFd socket_;
  int port_ = 0;
};

}  // namespace zintu::test_support

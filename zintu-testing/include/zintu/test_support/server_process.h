#pragma once
// A server program of a test (a loopback HTTP server, a reference MCP
// server) in a process group of its own, its standard output and error in a
// file, killed with its group when the object goes; and loopback ports.

#include <sys/types.h>

#include <string>
#include <vector>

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

 private:
  pid_t pid_ = -1;
};

//! A loopback port nobody listens on at this moment; 0 when none could be had.
int free_loopback_port();
//! Whether something accepts connections on the loopback port.
bool loopback_accepts(int port);

}  // namespace zintu::test_support

#pragma once
// Starting a child with posix_spawn: argv, envp and paths are prepared before
// the call; the child gets default signal dispositions and an empty signal
// mask, and inherits no descriptor but its standard streams.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zintu::terminal {

struct SpawnRequest {
  std::string program;            // absolute path
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> envp;  // "NAME=value", the whole environment
  std::optional<std::string> cwd;
  //! Opened on descriptor 0 and duplicated onto 1 and 2.
  std::string stdio_path = "/dev/null";
  bool new_session = false;        // setsid: the child leads a session and group
  bool new_process_group = false;  // setpgid(0, 0)
};

//! The child's pid, or the errno of the failed start.
std::expected<pid_t, int> spawn_process(const SpawnRequest& req);

}  // namespace zintu::terminal

namespace zintu::terminal {

//! The same, started from a thread that lives as long as the process.
//! Bubblewrap's --die-with-parent follows the thread that started it, so a
//! long-lived child started from a short-lived thread would die with it.
//! Blocks the caller until the start has succeeded or failed.
std::expected<pid_t, int> spawn_long_lived(const SpawnRequest& req);

}  // namespace zintu::terminal

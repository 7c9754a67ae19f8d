/*
 * Starts a pulseaudio process inside its own temporary folder, polls it with pactl until it
 * answers, and then selects the default source and sink. Construction does not throw when the
 * start fails but leaves pid_ at -1, so a test asks running() before relying on the daemon.
 * PULSE_SERVER belongs to the whole test process, so it can point at only one daemon at a time.
 */
#include "support/pulse_daemon.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace zintu::voice::testing {

bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

TempFolder::TempFolder() {
  // mkdtemp replaces the X's in the buffer it is given, so the pattern must be a writable string;
  // a failure leaves path_ empty.
  std::string pattern = (std::filesystem::temp_directory_path() / "voice-test-XXXXXX").string();
  path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

PulseDaemon::PulseDaemon() {
  std::string pattern = (std::filesystem::temp_directory_path() / "voice-pulse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  fifo_ = dir_ + "/mic.fifo";
  const std::string socket = dir_ + "/native";
  server_ = "unix:" + socket;
  std::vector<std::string> args = {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
      "--log-target=file:" + dir_ + "/daemon.log",
      "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
      "-L", "module-null-sink sink_name=out",
      "-L", "module-pipe-source source_name=mic file=" + fifo_ + " rate=16000 channels=1 format=s16le"};
  // These pointers refer to the strings in args, which must stay unchanged until the spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_,
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  pid_ = pid;
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  // Wait until the daemon answers (or has died), at most a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pactl("info")) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has exited, which
    // also reaps it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pactl("set-default-source mic");
  pactl("set-default-sink out");
}

PulseDaemon::~PulseDaemon() {
  ::unsetenv("PULSE_SERVER");
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting here lets the daemon finish with its files before the folder is deleted.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool PulseDaemon::pactl(const std::string& args) const {
  return run_command("PULSE_SERVER=" + server_ + " pactl " + args + " >/dev/null 2>&1");
}

}  // namespace zintu::voice::testing

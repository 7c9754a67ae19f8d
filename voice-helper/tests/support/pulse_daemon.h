#pragma once
// A private PulseAudio daemon for a test: a null sink "out" as the default
// output and a pipe source "mic" (16000 Hz, one channel, 16-bit) as the
// default input, on a socket in a temporary folder with anonymous access.
// PULSE_SERVER points at it while it lives.

#include <sys/types.h>

#include <string>

namespace zintu::voice::testing {

class PulseDaemon {
 public:
  PulseDaemon();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool running() const { return pid_ > 0; }
  //! The pipe source's FIFO: what is written there is the microphone's audio.
  const std::string& fifo() const { return fifo_; }
  //! Runs pactl with `args` against the daemon; true on success.
  bool pactl(const std::string& args) const;

 private:
  std::string dir_;
  std::string fifo_;
  std::string server_;
  pid_t pid_ = -1;
};

//! A temporary folder, removed with what it holds.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

//! Runs `command` with the shell; true when it exits with 0.
bool run_command(const std::string& command);

}  // namespace zintu::voice::testing

#pragma once
// What a terminal session and the terminal launcher agree on. The launcher
// (src/terminal_launcher.cc, a small static program of its own compiled into
// this library as an image) is the command bubblewrap starts for a terminal's
// command that leads its terminal. Inside the sandbox it opens a
// pseudo-terminal of the sandbox's own devpts (so that the command's terminal
// is /dev/pts/N there, as under any terminal emulator), makes it the
// controlling terminal of a new session, hands its master to the session
// outside and becomes the command. The session then reads, writes and resizes
// that master itself: no process stays between the two to copy bytes.
//
// The launcher runs as kImagePath, its image at kImageFd (closed at once),
// with the command's path and argument list after its name and the
// command's environment as its own. Its standard error is the hand-over
// socket (a connected SOCK_SEQPACKET, bubblewrap's standard error as well,
// so that bubblewrap's own complaints arrive the same way): it reads the
// terminal's size (a winsize), then sends one record with the master
// (SCM_RIGHTS), or one LaunchFailure when it cannot, and then none.
//
// Header-only and free of library state: the program includes it too.

#include <cstdint>

namespace zintu::terminal::launcher {

inline constexpr char kName[] = "zintu-terminal-launcher";
//! Where the launcher's image lies in the sandboxed process, and the path
//! bubblewrap runs it by (the sandbox's own /proc).
inline constexpr int kImageFd = 3;
inline constexpr char kImagePath[] = "/proc/self/fd/3";
//! The hand-over socket: the launcher's standard error until it becomes the
//! command.
inline constexpr int kSocketFd = 2;

//! The record that brings the master carries this one byte.
inline constexpr char kMasterRecord = 'M';

//! Why the launcher could not hand over a terminal.
struct LaunchFailure {
  char tag[4] = {'Z', 'T', 'L', 'F'};
  std::int32_t step = 0;
  std::int32_t code = 0;
};
enum LaunchStep : std::int32_t { kArguments, kReadSize, kOpenMaster, kUnlock, kResize, kSetsid, kOpenTerminal, kTakeTerminal, kSend };
inline constexpr const char* kLaunchSteps[] = {"arguments",           "read the terminal size",
                                               "open /dev/ptmx",      "unlock the pseudo-terminal",
                                               "size the terminal",   "start a session",
                                               "open the terminal",   "take the controlling terminal",
                                               "hand over the terminal"};

}  // namespace zintu::terminal::launcher

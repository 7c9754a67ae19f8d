#pragma once
// What the spawn wrapper and the process guard program agree on. The guard
// (src/process_guard.cc, a small static program of its own compiled into this
// library as an image) is started with posix_spawn in place of a child that
// must die with its starter (SpawnRequest::die_with_parent). It leads the
// child's process group, starts the child in it and ends as the child ends.
// It is a child subreaper: whatever the child starts and leaves (a command
// detached with setsid included) becomes the guard's once its parent ends.
// When the starter asks (kEndSignal), when the starter dies and, where asked
// (kEndWithChild), when the child ends, the guard kills every process left in
// the group and every process it inherited, with their descendants, before
// it ends itself.
//
// Its arguments, after its name: the starter's pid, the descriptor of the
// start report, the descriptor of its own image (closed at once), the
// working folder ("-" for none, else "+" and the path), kEndWithChild or
// kKeepAfterChild, the program, and the program's argument list. Its
// environment is the program's.

#include <signal.h>

namespace zintu::os::process_guard {

//! The guard's name in its argument list and as the process's name.
inline constexpr char kName[] = "zintu-process-guard";
//! Sent by the starter to the guard alone: end the child and everything
//! the run made, then end as killed (SIGKILL).
inline constexpr int kEndSignal = SIGUSR1;
//! The guard's parent-death signal: the thread that started it ended.
inline constexpr int kParentGoneSignal = SIGUSR2;

//! Why the child could not be started, written by the guard or the child to
//! the start report (a close-on-exec pipe): nothing arrives once it runs.
struct StartFailure {
  int step = 0;
  int code = 0;
};
enum StartStep : int { kFork, kSetpgid, kOpen, kDup2, kChdir, kExecve, kPrctl };
inline constexpr const char* kStartSteps[] = {"fork", "setpgid", "open", "dup2", "chdir", "execve", "prctl"};

//! What the child leaves ends with it, or is left alone when it ends.
inline constexpr char kEndWithChild[] = "end";
inline constexpr char kKeepAfterChild[] = "keep";

//! The arguments before the program's own argument list (the program's
//! path is the last of them).
inline constexpr int kFixedArguments = 7;

}  // namespace zintu::os::process_guard

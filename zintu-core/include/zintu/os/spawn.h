#pragma once
// The one way the program starts a child: posix_spawn with everything (argv,
// envp, paths) prepared before the call, every set-up step checked. The child
// gets default signal dispositions and an empty signal mask, and inherits no
// descriptor but its three standard streams and those it is handed explicitly
// (descriptors some library opened without close-on-exec are closed too).
//
// Any thread may call spawn(); the caller owns the child and reaps it.

#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/os/sys_error.h"

namespace zintu::os {

//! A standard stream opened from a path in the child (a terminal opened after
//! a new session becomes the child's controlling terminal).
struct OpenPath {
  std::string path;
  int flags = O_RDWR;
};
//! A standard stream that is one of the caller's descriptors (a pipe end, a
//! file). It must be 3 or above, or the very stream it feeds: a lower one
//! would be overwritten by the streams set up before it.
struct Descriptor {
  int fd = -1;
};
//! A standard stream that repeats an earlier one of the child (0 or 1).
struct SameAs {
  int stream = 0;
};
using ChildStream = std::variant<OpenPath, Descriptor, SameAs>;

//! A further descriptor of the child: the caller's `from` becomes `to` there.
//! `to` is 3 or above and `from` lies above every `to` of the request, so that
//! no duplication overwrites a later source (and the duplicate loses
//! close-on-exec, which a descriptor duplicated onto itself would keep).
struct InheritedDescriptor {
  int from = -1;
  int to = -1;
};

struct SpawnRequest {
  std::string program;            // absolute path; not searched for
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> envp;  // "NAME=value", the whole environment
  std::optional<std::string> cwd;
  //! Standard input, output and error, set up in that order.
  std::array<ChildStream, 3> stdio = {OpenPath{"/dev/null", O_RDONLY}, OpenPath{"/dev/null", O_WRONLY},
                                      OpenPath{"/dev/null", O_WRONLY}};
  //! Descriptors above the standard streams the child keeps; every other one is closed.
  std::vector<InheritedDescriptor> inherit;
  bool new_session = false;        // setsid: the child leads a session and a group
  bool new_process_group = false;  // setpgid(0, 0): the child leads a group of its own
  //! With new_process_group or new_session (not both): the child and
  //! everything it starts die with the thread that started it, and so when
  //! this process dies however it dies, whatever session or group they made
  //! for themselves. A small guard program (zintu/os/process_guard.h) leads
  //! the group (and the session, whose controlling terminal a terminal opened
  //! as a stream becomes) in the child's place and starts the child in it:
  //! its pid is the one returned, and it ends as the child ends (the same
  //! exit status, or the same signal). Signals sent to the group reach the
  //! child; the guard ignores all of them but SIGKILL, which takes only the
  //! guard, the child and the group's members: end_guarded ends everything.
  bool die_with_parent = false;
  //! With die_with_parent: when the child ends, what it left running ends
  //! too (the guard kills it as above before it ends itself); else it is
  //! left alone.
  bool end_with_child = false;
  //! With die_with_parent: a word the child's environment carries in
  //! ZINTU_PROCESS_MARK (zintu/os/process_io.h), and so does whatever it
  //! starts that keeps its environment: end_marked_processes finds them
  //! where no guard can, whatever parent, session or group they have (a
  //! guard killed on its own, a host killed before it could end them). A
  //! mark the environment carries already is kept beside it. Empty: none.
  std::string mark;
};

//! A sealed close-on-exec file in memory holding a program's `image`, for a
//! small static program a library carries (the process guard, the terminal
//! launcher) to run as /proc/self/fd/N; the caller owns it. -1 when the
//! system gives none, or runs no program from memory.
int program_in_memory(const char* name, std::string_view image);

//! The child's pid. A failure names the set-up step or "posix_spawn", with
//! the program as its path; the child never ran.
[[nodiscard]] std::expected<pid_t, SysError> spawn(const SpawnRequest& request);

//! Why children started with die_with_parent go without their guard here
//! (the system runs no program from a memory file); none while guards start.
//! Before the first such start, which makes the guard's image, it asks for an
//! empty memory file of the kind: a system that gives none is told at once,
//! one that refuses to run the guard only once a start has met the refusal.
std::optional<std::string> guard_unavailable();

//! Ends a child started with die_with_parent and everything it started (its
//! guard kills them all, then ends as killed by SIGKILL), whatever group or
//! session they made; nothing once the guard has ended. Where no guard could
//! be started (the system runs no program from memory), SIGKILL to the group.
void end_guarded(pid_t guard);

//! Kills the process group that `leader` leads (SIGKILL, sent while the
//! unreaped leader still holds the group's number, so that it reaches every
//! process left in the group) and reaps the leader, waiting for it. Its wait
//! status; none when waitpid failed (not a child, or reaped already).
std::optional<int> kill_group_and_reap(pid_t leader);

//! The same, waiting at most `bound` for the leader to die. False, the
//! leader left unreaped, when the bound passed first (a process stuck in
//! the kernel); true once it is reaped or cannot be waited for.
bool kill_group_and_reap_within(pid_t leader, std::chrono::milliseconds bound);

//! The same, started from a thread that lives as long as the process, for
//! children that must not die with the thread that asked for them (a child
//! started with PR_SET_PDEATHSIG, such as bubblewrap's --die-with-parent,
//! follows the thread that started it). Blocks until the start succeeded or
//! failed.
[[nodiscard]] std::expected<pid_t, SysError> spawn_long_lived(const SpawnRequest& request);

}  // namespace zintu::os

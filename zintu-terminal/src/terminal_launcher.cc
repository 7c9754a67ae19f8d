// The terminal launcher (see terminal/launcher.h): a static program of its
// own, so that starting it costs what a small program costs. It makes only
// system calls: no allocation, no threads, no library state.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "terminal/launcher.h"

extern char** environ;

namespace {

namespace launcher = zintu::terminal::launcher;

[[noreturn]] void fail(launcher::LaunchStep step, int code) {
  launcher::LaunchFailure failure;
  failure.step = step;
  failure.code = code;
  (void)!::send(launcher::kSocketFd, &failure, sizeof failure, MSG_NOSIGNAL);
  ::_exit(127);
}

bool send_master(int master) {
  char byte = launcher::kMasterRecord;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &master, sizeof master);
  ssize_t sent;
  do {
    sent = ::sendmsg(launcher::kSocketFd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}

void say(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

}  // namespace

int main(int argc, char** argv) {
  ::close(launcher::kImageFd);
  if (argc < 2) fail(launcher::kArguments, EINVAL);
  winsize size{};
  ssize_t n;
  do {
    n = ::recv(launcher::kSocketFd, &size, sizeof size, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof size)) fail(launcher::kReadSize, n < 0 ? errno : EPROTO);

  const int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) fail(launcher::kOpenMaster, errno);
  int locked = 0;
  if (::ioctl(master, TIOCSPTLCK, &locked) != 0) fail(launcher::kUnlock, errno);
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) fail(launcher::kResize, errno);
  // Bubblewrap's init leads the sandbox's first session; the command gets
  // one of its own, which its terminal can belong to.
  if (::setsid() < 0 && ::getsid(0) != ::getpid()) fail(launcher::kSetsid, errno);
  const int terminal = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
  if (terminal < 0) fail(launcher::kOpenTerminal, errno);
  if (::ioctl(terminal, TIOCSCTTY, 0) != 0) fail(launcher::kTakeTerminal, errno);
  if (!send_master(master)) fail(launcher::kSend, errno);
  ::close(master);

  for (int stream = 0; stream < 3; ++stream) {
    if (::dup2(terminal, stream) < 0) ::_exit(127);
  }
  if (terminal > 2) ::close(terminal);
  ::execve(argv[1], argv + 1, environ);
  // The terminal is the screen now: say it there, as a shell would.
  const int code = errno;
  say(2, launcher::kName);
  say(2, ": cannot run ");
  say(2, argv[1]);
  say(2, code == ENOENT ? ": no such file\r\n" : code == EACCES ? ": permission denied\r\n" : ": not runnable\r\n");
  ::_exit(code == ENOENT ? 127 : 126);
}

#include "zintu/os/kill_point.h"

#ifdef ZINTU_KILL_POINTS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zintu/os/io.h"
#endif

namespace zintu::os {

void kill_point(std::string_view step) {
#ifdef ZINTU_KILL_POINTS
  // Read at each call: a forked test child sets it after its parent has
  // passed the same points.
  const char* wanted = std::getenv("ZINTU_KILL_AT");
  if (wanted == nullptr || step != wanted) return;
  (void)write_all(STDERR_FILENO, "kill point: " + std::string(step) + "\n");
  ::kill(::getpid(), SIGKILL);
#else
  (void)step;
#endif
}

}  // namespace zintu::os

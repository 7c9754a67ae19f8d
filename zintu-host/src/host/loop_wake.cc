#include "host/loop_wake.h"

namespace zintu::host {

const os::Wakeup& host_loop_wakeup() {
  // Made at the first call; the stop handlers make it before they are
  // installed, so that a signal handler never meets it unmade.
  static const os::Wakeup wakeup;
  return wakeup;
}

}  // namespace zintu::host

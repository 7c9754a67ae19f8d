#pragma once
// The host's name for the poisoned-mutex wrapper of zintu/os.

#include "zintu/os/poison_mutex.h"

namespace zintu::host {

using os::PoisonMutex;

}  // namespace zintu::host

#pragma once
// The failure of one system call, as the helpers of zintu/os report it: which
// call, on what, and the errno value. Each library turns it into its own error
// type at the call (the core and the host with as_app_error). A plain value.

#include <string>

#include "zintu/error/app_error.h"

namespace zintu::os {

struct SysError {
  const char* call = "";  // the system call or step that failed, e.g. "fsync"
  std::string path;       // what it was applied to; may be empty
  int code = 0;           // the errno value
};

//! "{call} {path}" over the operating system's failure.
inline AppError as_app_error(const SysError& e) { return sys_error(e.call, e.path, e.code); }

}  // namespace zintu::os

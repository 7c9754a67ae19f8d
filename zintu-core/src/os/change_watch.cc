#include "zintu/os/change_watch.h"

#include <unistd.h>

#include <cerrno>

#include "zintu/os/io.h"

namespace zintu::os {

ChangeWatch::ChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), armed_(fd_.valid()) {}

bool ChangeWatch::add(const std::string& path, std::uint32_t events) {
  if (armed_) armed_ = ::inotify_add_watch(fd_.get(), path.c_str(), events) >= 0;
  return armed_;
}

bool ChangeWatch::quiet() {
  if (!armed_) return false;
  alignas(inotify_event) char events[4096];
  const ssize_t n = retry_eintr([&] { return ::read(fd_.get(), events, sizeof events); });
  // Anything read is a report; a failure other than "nothing yet" leaves the
  // watch unable to tell.
  if (n >= 0 || errno != EAGAIN) armed_ = false;
  return armed_;
}

}  // namespace zintu::os

#include "zintu/os/wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdint>

namespace zintu::os {
namespace {

// The longest sleep when there is no eventfd to be woken through.
constexpr std::chrono::milliseconds kBlindPause{10};

}  // namespace

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::notify() const noexcept {
  if (!fd_.valid()) return;
  const std::uint64_t one = 1;
  // Fails only when the counter is full, which wakes the waiter all the same.
  [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

void Wakeup::wait(int watched, std::optional<std::chrono::milliseconds> timeout) const {
  if (!fd_.valid()) timeout = std::min(timeout.value_or(kBlindPause), kBlindPause);
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {watched, POLLIN, 0}};
  const int limit = timeout ? static_cast<int>(std::max<std::int64_t>(0, timeout->count())) : -1;
  // An interrupted wait returns early, which callers take as one more look.
  if (::poll(fds, 2, limit) > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t taken = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd_.get(), &taken, sizeof taken);
  }
}

}  // namespace zintu::os

#include "remote_hosting/sign_in_watch.h"

namespace zintu::remote_hosting {

[[nodiscard]] std::expected<os::WorkerThread, AppError> start_watch_thread(os::WorkerBody body) {
  return os::WorkerThread::start("zintu-private-s", os::Overdue::Reap, std::move(body));
}

[[nodiscard]] std::expected<void, AppError> start_sign_in_thread(std::function<void()> body, os::WorkerGroup& watches,
                                                   StartThread start) {
  auto thread = start([body = std::move(body)](std::stop_token) mutable {
    try {
      body();
    } catch (...) {
      // The watch reports only through the sign-in it watches; its end,
      // normal or not, is nobody's to hear.
    }
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  watches.adopt(std::move(*thread));
  return {};
}

}  // namespace zintu::remote_hosting

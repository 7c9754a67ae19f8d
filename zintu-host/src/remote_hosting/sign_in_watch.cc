#include "remote_hosting/sign_in_watch.h"

#include "zintu/os/threads.h"

namespace zintu::remote_hosting {
namespace sign_in_watch {

void* run_watch(void* arg) {
  os::name_thread("zintu-private-s");
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    // The watch reports only through the sign-in it watches; its end, normal
    // or not, is nobody's to hear.
  }
  return nullptr;
}

}  // namespace sign_in_watch

[[nodiscard]] std::expected<void, AppError> start_sign_in_thread(std::function<void()> body, ThreadCreate create) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attributes;
  if (const int err = ::pthread_attr_init(&attributes); err != 0) return std::unexpected(AppError::from_failure(os_failure(err)));
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int err = create(&thread, &attributes, sign_in_watch::run_watch, owned.get());
  ::pthread_attr_destroy(&attributes);
  if (err != 0) return std::unexpected(AppError::from_failure(os_failure(err)));
  // The thread owns the body from here on.
  (void)owned.release();
  return {};
}

}  // namespace zintu::remote_hosting

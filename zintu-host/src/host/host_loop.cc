/*
 * Keeps the process serving until SIGTERM or SIGINT arrives: the handler only sets a flag, which
 * the loop polls between pauses before giving up its Host reference.
 */
#include "host/host_loop.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include "main/logging.h"

namespace zintu::host {
namespace {

// Never cleared, so once it is set a later loop in this process ends at its first check.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is written from a signal handler");

void install_stop_handler(int signal_number) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void on_stop_signal(int) { g_stop_requested.store(true, std::memory_order_relaxed); }

bool stop_requested() { return g_stop_requested.load(std::memory_order_relaxed); }

std::expected<void, AppError> run_host_effect_loop(std::shared_ptr<Host> host) {
  install_stop_handler(SIGTERM);
  install_stop_handler(SIGINT);
  log_target("zintu_host::serve")->info("Zintu host is serving {}", host->data_dir.native());
  for (;;) {
    if (stop_requested()) break;
    std::this_thread::sleep_for(kHostLoopPause);
  }
  // Destroys the Host here only if no other shared pointer still holds it.
  host.reset();
  return {};
}

}  // namespace zintu::host

/*
 * Each function edits a copy of worker.human_control and saves that copy before the worker's own
 * state is touched, which is why a failed save needs no undoing. The process-wide flags are set
 * last, from the state just adopted. close_window goes on to close the page whatever the save did,
 * and then lets refused windows open.
 */
#include "browser/hand_over.h"

#include "computer/access.h"

namespace zintu::browser {

[[nodiscard]] std::expected<void, AppError> set_window_paused(BrowserWorkerState& worker, const Uuid& window, bool paused) {
  const auto page = worker.pages.find(window);
  if (page == worker.pages.end()) return fail(kNotOpen);
  HumanControl next = worker.human_control;
  if (paused) {
    next.windows.insert(window);
  } else {
    next.windows.erase(window);
  }
  if (auto saved = save_human_control(host::data_dir_of(*worker.host), next); !saved) return saved;
  worker.human_control.windows = std::move(next.windows);
  page->second.paused = paused;
  // Computed from the whole set, not from `paused`: giving back one of two held windows leaves the
  // flag set until the other is given back too.
  computer::set_browsers_paused(!worker.human_control.windows.empty());
  return {};
}

[[nodiscard]] std::expected<void, AppError> set_desktop_hold(BrowserWorkerState& worker, bool human) {
  HumanControl next = worker.human_control;
  next.desktop = human;
  if (auto saved = save_human_control(host::data_dir_of(*worker.host), next); !saved) return saved;
  worker.human_control.desktop = human;
  computer::set_browser_user_hold(human);
  return {};
}

void close_window(BrowserWorkerState& worker, const Uuid& window) {
  HumanControl next = worker.human_control;
  next.windows.erase(window);
  if (save_human_control(host::data_dir_of(*worker.host), next)) {
    worker.human_control.windows = std::move(next.windows);
    computer::set_browsers_paused(!worker.human_control.windows.empty());
  }
  close_browser_page(worker, window);
  // The room it leaves goes to a window refused for the bound.
  open_refused_windows(worker);
}

}  // namespace zintu::browser

#pragma once
// The browser worker: one thread, "zintu-chrome", that alone owns the Chrome
// processes and pages and the human-control state. Other threads reach it
// only through its queue of at most 64 messages, each put without waiting (a
// full queue or an ended worker refuses it with "Browser is busy"). The
// worker handles one message at a time, in queue order, and after each
// message and each empty wait (see worker_wait) handles what its Chromes
// said, starts the operations that waited for their window's earlier ones,
// and runs a frame pass. It ends on
// Stop (what is still queued is dropped unhandled: waiting owners time out,
// viewers lose their replies), or once every sending end is gone; it then
// shows every pane as closed and kills its Chromes. The senders share the
// thread: the host's shutdown queues Stop, and later joins it with a bound
// (join_worker); the last sender to go joins it too.
//
// BrowserSender may be used from any thread; handle_browser_message only on
// the thread that owns the state.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "browser/input.h"
#include "browser/pages.h"
#include "browser/reply_channel.h"
#include "host/effect_queue.h"
#include "host/handle.h"
#include "native_panes/pane_registry.h"
#include "zintu/error/app_error.h"
#include "zintu/os/message_queue.h"
#include "zintu/os/worker_thread.h"

namespace zintu::browser {

inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr std::chrono::milliseconds kWorkerWait{20};
//! The wait while a page's reply or picture is awaited, and with no page open.
inline constexpr std::chrono::milliseconds kReplyWorkerWait{2};
inline constexpr std::chrono::milliseconds kIdleWorkerWait{1000};
inline constexpr std::string_view kBrowserBusy = "Browser is busy";
inline constexpr std::string_view kDidNotAnswer = "Browser did not answer";
inline constexpr std::string_view kDidNotPause = "Browser did not pause";

using ControlReply = std::expected<void, AppError>;

struct BrowserMessage {
  struct Open {
    OpenMessage open;
  };
  struct CloseWindow {
    Uuid window;
  };
  struct Operation {
    host::PendingEffect effect;
  };
  struct PaneInputMessage {
    PaneInput input;
  };
  struct WindowControl {
    ReplySender<ControlReply> reply;
    Uuid window;
    bool human = false;
  };
  struct Stop {};
  struct DesktopControl {
    ReplySender<ControlReply> reply;
    bool human = false;
  };
  std::variant<Open, CloseWindow, Operation, PaneInputMessage, WindowControl, Stop, DesktopControl> v;
};

//! How long the owner's hand-over requests wait for the worker's answer.
struct BrowserWaits {
  std::chrono::milliseconds window_control{5000};
  std::chrono::milliseconds desktop_control{10000};
};

//! The queue between the senders and the worker: at most 64 messages; the
//! worker closes it as it ends.
class BrowserQueue : public os::MessageQueue<BrowserMessage> {
 public:
  BrowserQueue() : MessageQueue(kQueueCapacity) {}
};

//! A sending end of the worker's queue; copies share it, and the worker's
//! thread. The worker ends once the last sending end is gone.
class BrowserSender {
 public:
  //! A sender of `queue`, whose worker, when there is one, runs on `worker`.
  BrowserSender(std::shared_ptr<BrowserQueue> queue, BrowserWaits waits,
                std::shared_ptr<os::WorkerThread> worker = nullptr);
  BrowserSender(const BrowserSender& other) = default;
  BrowserSender& operator=(const BrowserSender&) = delete;

  //! Queues `message` without waiting: "Browser is busy" when 64 are queued
  //! or the worker has ended; a refused message is left to the caller.
  [[nodiscard]] std::expected<void, AppError> send(BrowserMessage&& message) const;
  const BrowserWaits& waits() const { return waits_; }
  //! Waits up to `timeout` for the worker thread to finish its end; whether it did.
  bool wait_ended(std::chrono::milliseconds timeout) const;
  //! Joins the worker's thread, at most `bound` (after a Stop): one still
  //! ending its Chromes then is logged and left to the process's keeper.
  //! Whether it ended in time. From one thread only (the host loop's).
  bool join_worker(std::chrono::milliseconds bound) const;

 private:
  // The thread, shared by the copies; the last one to go joins it, once its
  // sending end is gone (declared first, so that it goes last).
  std::shared_ptr<os::WorkerThread> worker_;
  os::MessageSender<BrowserMessage> sender_;
  BrowserWaits waits_;
};

//! Loads `human-control.json` (a load failure starts with the desktop hold
//! on), drops the windows the state no longer has as browsers (saving the
//! rest; a failed save, or a state that cannot be loaded, holds the desktop
//! too), publishes both flags, and starts the thread "zintu-chrome", which
//! shows its pages in `panes`. Start-up keeps the sending end. A thread that
//! cannot start: "browser worker".
[[nodiscard]] std::expected<BrowserSender, AppError> start_browser_worker(std::shared_ptr<host::Host> host,
                                                            std::shared_ptr<native_panes::NativePanes> panes,
                                                            BrowserWaits waits = {});

//! The state the worker starts with, as start_browser_worker prepares and
//! publishes it.
HumanControl starting_human_control(host::Host& host);

//! How long the worker waits for a message at `now`: a second with no page
//! open; 2 milliseconds while a reply or a picture is awaited; else 20, or
//! less when a page's next picture falls due sooner.
std::chrono::milliseconds worker_wait(const BrowserWorkerState& worker, std::chrono::steady_clock::time_point now);

//! Handles one message on `worker`; false for Stop.
bool handle_browser_message(BrowserWorkerState& worker, BrowserMessage message);

//! The worker's loop over `queue` until Stop or the last sender is gone,
//! then its end. Runs on the worker's thread.
void run_browser_worker(BrowserWorkerState& worker, BrowserQueue& queue);

//! Queues an Open; "Browser is busy" when refused.
[[nodiscard]] std::expected<void, AppError> open_browser_window(const BrowserSender& sender, const Uuid& window,
                                                  const domain::Principal& principal, std::optional<Uuid> command);
//! Queues a CloseWindow; a refusal is dropped.
void close_browser_window(const BrowserSender& sender, const Uuid& window);
//! Queues the effect as an Operation; "Browser is busy" when refused.
[[nodiscard]] std::expected<void, AppError> queue_browser_operation(const BrowserSender& sender, host::PendingEffect effect);
//! Queues a viewer's input; when refused, the viewer hears "Browser is busy" at once.
void queue_browser_pane_input(const BrowserSender& sender, PaneInput input);
//! The owner's hand-over of one window: the worker's answer, "Browser is
//! busy" when refused, "Browser did not answer" when no answer comes in time.
[[nodiscard]] std::expected<void, AppError> set_window_human_control(const BrowserSender& sender, const Uuid& window, bool human);
//! The owner's hand-over of the whole desktop; "Browser did not pause" when
//! no answer comes in time.
[[nodiscard]] std::expected<void, AppError> set_desktop_human_control(const BrowserSender& sender, bool human);
//! Queues Stop without waiting for the worker; "Browser is busy" when refused.
[[nodiscard]] std::expected<void, AppError> stop_browser_worker(const BrowserSender& sender);

}  // namespace zintu::browser

/*
 * Moves browser requests from other threads onto one worker thread and runs that thread's loop.
 * The functions at the end wrap a request in a BrowserMessage and pass it to BrowserSender::send;
 * run_browser_worker takes it off the queue, and handle_browser_message hands it to the function
 * for its kind. A hand-over request blocks its caller on a reply slot, while the others return
 * once queued or refused. start_browser_worker settles and publishes the human-control state
 * before the thread exists, because from then on only the thread touches it.
 */
#include "browser/worker.h"


#include "browser/chrome_events.h"
#include "browser/frames.h"
#include "browser/hand_over.h"
#include "browser/operations.h"
#include "native_panes/pane_registry.h"
#include "computer/access.h"
#include "host/state.h"

namespace zintu::browser {
namespace {


AppError busy() { return AppError::from_text(std::string(kBrowserBusy)); }

// Queues a hand-over and waits for its answer.
[[nodiscard]] std::expected<void, AppError> ask(const BrowserSender& sender, BrowserMessage message,
                                  const std::shared_ptr<ReplySlot<ControlReply>>& slot,
                                  std::chrono::milliseconds wait, std::string_view no_answer) {
  // A refusal returns before the wait, as no worker will fill the slot.
  if (auto sent = sender.send(std::move(message)); !sent) return sent;
  // A timeout does not withdraw the message: it stays queued, and the worker may still carry out
  // the change after the caller was told there was no answer.
  std::optional<ControlReply> reply = slot->wait(wait);
  if (!reply) return fail(no_answer);
  // The reply is itself an expected, so the worker's own error reaches the caller unchanged.
  return std::move(*reply);
}

}  // namespace

std::chrono::milliseconds worker_wait(const BrowserWorkerState& worker, std::chrono::steady_clock::time_point now) {
  // With no page open there is no frame to refresh: the worker sleeps until
  // a message comes, looking once a second.
  if (worker.pages.empty()) return kIdleWorkerWait;
  if (!worker.awaited.empty()) return kReplyWorkerWait;
  std::chrono::milliseconds wait = kWorkerWait;
  for (const auto& [window, page] : worker.pages) {
    // One awaited picture settles the wait, even if a page seen earlier had already cut it below
    // this.
    if (page.capture_id != 0) return kReplyWorkerWait;
    // A picture not due yet is asked for when it is, not up to a wait later.
    const auto due = page.last_frame_at + kFrameInterval;
    // Rounded up so the worker does not wake just before the picture is due: 7.3 ms ahead gives a
    // wait of 8, and 0.4 ms gives 1 rather than 0. A picture 30 ms ahead leaves the 20, and so
    // does one already due.
    if (due > now) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
  }
  return wait;
}

BrowserSender::BrowserSender(std::shared_ptr<BrowserQueue> queue, BrowserWaits waits,
                             std::shared_ptr<os::WorkerThread> worker)
    : worker_(std::move(worker)),
      sender_(std::static_pointer_cast<os::MessageQueue<BrowserMessage>>(std::move(queue))),
      waits_(waits) {}

// The rvalue reference lets a refused message stay with the caller; queue_browser_pane_input reads
// it again after a failed send.
std::expected<void, AppError> BrowserSender::send(BrowserMessage&& message) const {
  if (sender_.try_send(std::move(message)) != os::QueueSend::Sent) return std::unexpected(busy());
  return {};
}

// A sender built without a thread has nothing to wait for and counts as ended.
bool BrowserSender::wait_ended(std::chrono::milliseconds timeout) const {
  return worker_ == nullptr || worker_->wait(timeout);
}

bool BrowserSender::join_worker(std::chrono::milliseconds bound) const {
  return worker_ == nullptr || worker_->join(bound, "the browser worker, killing its Chromes");
}

HumanControl starting_human_control(host::Host& host) {
  auto loaded = load_human_control(host::data_dir_of(host));
  // What cannot be read is held by the user until the owner resumes the agents.
  HumanControl control = loaded ? std::move(*loaded) : HumanControl{.windows = {}, .desktop = true};
  // Without the state there is no window list to compare with, so the stored windows are kept as
  // they are.
  auto state = host::shared_app_state(host);
  if (!state) {
    control.desktop = true;
    return control;
  }
  std::set<Uuid> browsers;
  for (const domain::Window& window : (*state)->windows) {
    if (window.kind == domain::WindowKind::Browser) browsers.insert(window.id);
  }
  const std::size_t before = control.windows.size();
  std::erase_if(control.windows, [&](const Uuid& id) { return !browsers.contains(id); });
  // The file is written only when a window was dropped: three stored and one gone makes 3 against
  // 2. After a failed load the set is empty, 0 equals 0, and the unreadable file is not
  // overwritten here.
  if (control.windows.size() != before && !save_human_control(host::data_dir_of(host), control)) control.desktop = true;
  return control;
}

bool handle_browser_message(BrowserWorkerState& worker, BrowserMessage message) {
  return std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, BrowserMessage::Open>) {
          open_browser_page(worker, m.open);
        } else if constexpr (std::is_same_v<T, BrowserMessage::CloseWindow>) {
          close_window(worker, m.window);
        } else if constexpr (std::is_same_v<T, BrowserMessage::Operation>) {
          run_browser_operation(worker, m.effect);
        } else if constexpr (std::is_same_v<T, BrowserMessage::PaneInputMessage>) {
          apply_pane_input(worker, std::move(m.input));
        } else if constexpr (std::is_same_v<T, BrowserMessage::WindowControl>) {
          // The answer goes out after the change was made, so a caller released from its wait
          // finds it done or gets its error.
          m.reply.send(set_window_paused(worker, m.window, m.human));
        } else if constexpr (std::is_same_v<T, BrowserMessage::DesktopControl>) {
          m.reply.send(set_desktop_hold(worker, m.human));
        } else {
          // Stop is the one kind left for this branch. A new message kind needs a branch of its
          // own above, or it would end the worker.
          return false;
        }
        return true;
      },
      message.v);
}

void run_browser_worker(BrowserWorkerState& worker, BrowserQueue& queue) {
  for (;;) {
    std::optional<BrowserMessage> message = queue.receive_for(worker_wait(worker, std::chrono::steady_clock::now()));
    if (message && !handle_browser_message(worker, std::move(*message))) {
      // What Chrome has said already is kept: a page it committed is where
      // its window opens again.
      catch_up(worker);
      break;
    }
    // Asked only after an empty wait, so messages queued before the last sender went are still
    // handled.
    if (!message && queue.ended()) break;
    // What Chrome said is taken in first, so an operation whose predecessor has just finished can
    // start in this same round.
    catch_up(worker);
    start_waiting_operations(worker);
    refresh_pane_frames(worker);
  }
  // What is still queued is dropped: its reply senders tell the waiters now.
  queue.close();
  for (const auto& [window, page] : worker.pages) native_panes::close_browser_pane(*worker.panes, window);
}

[[nodiscard]] std::expected<BrowserSender, AppError> start_browser_worker(std::shared_ptr<host::Host> host,
                                                            std::shared_ptr<native_panes::NativePanes> panes,
                                                            BrowserWaits waits) {
  auto queue = std::make_shared<BrowserQueue>();
  // Reads the host before the pointer is moved into the worker's state below.
  HumanControl control = starting_human_control(*host);
  computer::set_browser_user_hold(control.desktop);
  // One window still handed over is enough to pause. Both flags are set before the thread starts,
  // and switching one on may wait here for a running computer operation.
  computer::set_browsers_paused(!control.windows.empty());
  auto state = std::make_unique<BrowserWorkerState>(std::move(host), std::move(panes));
  state->human_control = std::move(control);
  // The worker holds its state and the queue: it may outlive the senders'
  // wait for it. Its Chromes are killed and reaped, and the host let go,
  // with its state, before its end is told.
  auto worker = os::WorkerThread::start("zintu-chrome", os::Overdue::Reap,
                                        [state = std::move(state), queue]() mutable { run_browser_worker(*state, *queue); });
  if (!worker) return fail("browser worker");
  return BrowserSender(queue, waits, std::make_shared<os::WorkerThread>(std::move(*worker)));
}

[[nodiscard]] std::expected<void, AppError> open_browser_window(const BrowserSender& sender, const Uuid& window,
                                                  const domain::Principal& principal, std::optional<Uuid> command) {
  // Success means only that the message was queued; the page is opened later on the worker's
  // thread.
  return sender.send(BrowserMessage{BrowserMessage::Open{
      OpenMessage{.window = window, .principal = principal, .command = command}}});
}

void close_browser_window(const BrowserSender& sender, const Uuid& window) {
  // A refused close leaves the page to the worker's end.
  (void)sender.send(BrowserMessage{BrowserMessage::CloseWindow{window}});
}

// The effect is moved into the message, so a refusal destroys it here and the caller is left with
// only the error.
[[nodiscard]] std::expected<void, AppError> queue_browser_operation(const BrowserSender& sender, host::PendingEffect effect) {
  return sender.send(BrowserMessage{BrowserMessage::Operation{std::move(effect)}});
}

void queue_browser_pane_input(const BrowserSender& sender, PaneInput input) {
  BrowserMessage message{BrowserMessage::PaneInputMessage{std::move(input)}};
  // A refused message stays here, with the viewer's reply.
  if (!sender.send(std::move(message))) {
    reply_pane_input(std::get<BrowserMessage::PaneInputMessage>(message.v).input,
                     std::unexpected(std::string(kBrowserBusy)));
  }
}

[[nodiscard]] std::expected<void, AppError> set_window_human_control(const BrowserSender& sender, const Uuid& window, bool human) {
  // The slot stays with this thread to wait on, while the sending half travels inside the message.
  auto [slot, reply] = reply_channel<ControlReply>();
  return ask(sender, BrowserMessage{BrowserMessage::WindowControl{std::move(reply), window, human}}, slot,
             sender.waits().window_control, kDidNotAnswer);
}

[[nodiscard]] std::expected<void, AppError> set_desktop_human_control(const BrowserSender& sender, bool human) {
  auto [slot, reply] = reply_channel<ControlReply>();
  // The desktop hand-over has its own wait, by default 10 seconds against 5 for one window.
  return ask(sender, BrowserMessage{BrowserMessage::DesktopControl{std::move(reply), human}}, slot,
             sender.waits().desktop_control, kDidNotPause);
}

[[nodiscard]] std::expected<void, AppError> stop_browser_worker(const BrowserSender& sender) {
  // Stop queues behind earlier messages, which are handled first. If it is refused, the worker
  // keeps running.
  return sender.send(BrowserMessage{BrowserMessage::Stop{}});
}

}  // namespace zintu::browser

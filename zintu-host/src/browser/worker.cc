#include "browser/worker.h"

#include <system_error>
#include <thread>

#include "browser/frames.h"
#include "browser/hand_over.h"
#include "browser/operations.h"
#include "native_panes/pane_registry.h"
#include "computer/access.h"
#include "host/state.h"
#include "zintu/os/threads.h"

namespace zintu::browser {
namespace {

constexpr std::chrono::milliseconds kIdleWorkerWait{1000};

AppError busy() { return AppError::from_text(std::string(kBrowserBusy)); }

// Queues a hand-over and waits for its answer.
[[nodiscard]] std::expected<void, AppError> ask(const BrowserSender& sender, BrowserMessage message,
                                  const std::shared_ptr<ReplySlot<ControlReply>>& slot,
                                  std::chrono::milliseconds wait, std::string_view no_answer) {
  if (auto sent = sender.send(std::move(message)); !sent) return sent;
  std::optional<ControlReply> reply = slot->wait(wait);
  if (!reply) return fail(no_answer);
  return std::move(*reply);
}

}  // namespace

BrowserSender::BrowserSender(std::shared_ptr<BrowserQueue> queue, BrowserWaits waits)
    : queue_(std::move(queue)), waits_(waits) {
  std::lock_guard lock(queue_->mu_);
  ++queue_->senders_;
}

BrowserSender::BrowserSender(const BrowserSender& other) : BrowserSender(other.queue_, other.waits_) {}

BrowserSender::~BrowserSender() {
  {
    std::lock_guard lock(queue_->mu_);
    --queue_->senders_;
  }
  queue_->cv_.notify_all();
}

std::expected<void, AppError> BrowserSender::send(BrowserMessage&& message) const {
  {
    std::lock_guard lock(queue_->mu_);
    if (queue_->receiver_gone_ || queue_->messages_.size() >= kQueueCapacity) return std::unexpected(busy());
    queue_->messages_.push_back(std::move(message));
  }
  queue_->cv_.notify_all();
  return {};
}

bool BrowserSender::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(queue_->mu_);
  return queue_->cv_.wait_for(lock, timeout, [&] { return queue_->ended_; });
}

std::optional<BrowserMessage> BrowserQueue::receive(std::chrono::milliseconds wait, bool& closed) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return !messages_.empty() || senders_ == 0; });
  closed = messages_.empty() && senders_ == 0;
  if (messages_.empty()) return std::nullopt;
  BrowserMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

void BrowserQueue::close_receiver() {
  std::deque<BrowserMessage> dropped;
  {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    dropped.swap(messages_);
  }
  // Dropped outside the lock: their reply senders tell the waiters now.
}

void BrowserQueue::mark_ended() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

HumanControl starting_human_control(host::Host& host) {
  auto loaded = load_human_control(host.data_dir);
  // What cannot be read is held by the user until the owner resumes the agents.
  HumanControl control = loaded ? std::move(*loaded) : HumanControl{.windows = {}, .desktop = true};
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
  if (control.windows.size() != before && !save_human_control(host.data_dir, control)) control.desktop = true;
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
          m.reply.send(set_window_paused(worker, m.window, m.human));
        } else if constexpr (std::is_same_v<T, BrowserMessage::DesktopControl>) {
          m.reply.send(set_desktop_hold(worker, m.human));
        } else {
          return false;
        }
        return true;
      },
      message.v);
}

void run_browser_worker(BrowserWorkerState& worker, BrowserQueue& queue) {
  for (;;) {
    bool closed = false;
    // With no page open there is no frame to refresh: the worker sleeps until
    // a message comes, looking once a second.
    const std::chrono::milliseconds wait = worker.pages.empty() ? kIdleWorkerWait : kWorkerWait;
    std::optional<BrowserMessage> message = queue.receive(wait, closed);
    if (message && !handle_browser_message(worker, std::move(*message))) break;
    if (closed) break;
    refresh_pane_frames(worker);
  }
  queue.close_receiver();
  for (const auto& [window, page] : worker.pages) native_panes::close_browser_pane(*worker.host->native_panes, window);
}

[[nodiscard]] std::expected<BrowserSender, AppError> start_browser_worker(std::shared_ptr<host::Host> host, BrowserWaits waits) {
  auto queue = std::make_shared<BrowserQueue>();
  HumanControl control = starting_human_control(*host);
  computer::set_browser_user_hold(control.desktop);
  computer::set_browsers_paused(!control.windows.empty());
  BrowserSender sender(queue, waits);
  auto state = std::make_unique<BrowserWorkerState>(std::move(host));
  state->human_control = std::move(control);
  try {
    std::thread thread([state = std::move(state), queue]() mutable {
      os::name_thread("zintu-chrome");
      run_browser_worker(*state, *queue);
      // Chromes are killed and reaped, and the host let go, before the end is told.
      state.reset();
      queue->mark_ended();
    });
    // Never joined: the host's shutdown queues Stop and goes on.
    thread.detach();
  } catch (const std::system_error&) {
    return fail("browser worker");
  }
  return sender;
}

[[nodiscard]] std::expected<void, AppError> open_browser_window(const BrowserSender& sender, const Uuid& window,
                                                  const domain::Principal& principal, std::optional<Uuid> command) {
  return sender.send(BrowserMessage{BrowserMessage::Open{
      OpenMessage{.window = window, .principal = principal, .command = command}}});
}

void close_browser_window(const BrowserSender& sender, const Uuid& window) {
  // A refused close leaves the page to the worker's end.
  (void)sender.send(BrowserMessage{BrowserMessage::CloseWindow{window}});
}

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
  auto [slot, reply] = reply_channel<ControlReply>();
  return ask(sender, BrowserMessage{BrowserMessage::WindowControl{std::move(reply), window, human}}, slot,
             sender.waits().window_control, kDidNotAnswer);
}

[[nodiscard]] std::expected<void, AppError> set_desktop_human_control(const BrowserSender& sender, bool human) {
  auto [slot, reply] = reply_channel<ControlReply>();
  return ask(sender, BrowserMessage{BrowserMessage::DesktopControl{std::move(reply), human}}, slot,
             sender.waits().desktop_control, kDidNotPause);
}

[[nodiscard]] std::expected<void, AppError> stop_browser_worker(const BrowserSender& sender) {
  return sender.send(BrowserMessage{BrowserMessage::Stop{}});
}

}  // namespace zintu::browser

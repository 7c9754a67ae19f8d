#include "native_panes/terminal_relay.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zintu/async/race.h"

namespace zintu::native_panes {
// Named, not unnamed: a coroutine frame holding a type of an unnamed
// namespace draws a warning from g++ 12.
namespace relay_internal {

// A terminal session keeps a registered waker until its next change, which
// may come long after the relay that registered it has ended. So the session
// holds only a number; the number finds the relay's waker here while the
// relay lives, and nothing once it is gone.
class RelayWakers {
 public:
  std::uintptr_t add(const async::WakerRef& waker) {
    std::lock_guard lock(mu_);
    const std::uintptr_t id = ++last_;
    wakers_[id] = waker;
    return id;
  }
  void set(std::uintptr_t id, const async::WakerRef& waker) {
    std::lock_guard lock(mu_);
    if (auto it = wakers_.find(id); it != wakers_.end()) it->second = waker;
  }
  void remove(std::uintptr_t id) {
    std::lock_guard lock(mu_);
    wakers_.erase(id);
  }
  void wake(std::uintptr_t id) {
    async::WakerRef waker;
    {
      std::lock_guard lock(mu_);
      if (auto it = wakers_.find(id); it != wakers_.end()) waker = it->second.lock();
    }
    if (waker) waker->wake();
  }

 private:
  std::mutex mu_;
  std::uintptr_t last_ = 0;
  std::map<std::uintptr_t, std::weak_ptr<async::Waker>> wakers_;
};

RelayWakers& relay_wakers() {
  static RelayWakers* table = new RelayWakers();  // outlives every session
  return *table;
}

void wake_relay(void* data) { relay_wakers().wake(reinterpret_cast<std::uintptr_t>(data)); }

// The relay's slot in the table, given back when the relay ends.
class RelaySlot {
 public:
  RelaySlot() : id_(relay_wakers().add(nullptr)) {}
  RelaySlot(const RelaySlot&) = delete;
  RelaySlot& operator=(const RelaySlot&) = delete;
  ~RelaySlot() { relay_wakers().remove(id_); }
  terminal::Waker waker(const async::WakerRef& current) const {
    relay_wakers().set(id_, current);
    return terminal::Waker{&wake_relay, reinterpret_cast<void*>(id_)};
  }

 private:
  std::uintptr_t id_;
};

// Ready with the output generation once it differs from `known`, or once
// the process has exited: an exit that comes after the last output would
// otherwise leave the relay, and the watch reading it, waiting for good. A
// change of the session that is neither (a resize) only re-arms the wait.
struct OutputChanged {
  using Output = std::uint64_t;
  std::optional<std::uint64_t> poll(const async::WakerRef& waker) {
    for (;;) {
      const std::uint64_t generation = session->terminal_session_state().output_generation;
      if (generation != known || session->terminal_exit_status()) return generation;
      const std::optional<std::uint64_t> revision = session->poll_change(seen_revision, slot->waker(waker));
      if (!revision) return std::nullopt;
      seen_revision = *revision;
    }
  }
  terminal::TerminalSession* session;
  const RelaySlot* slot;
  std::uint64_t known;
  std::uint64_t seen_revision;
};

}  // namespace relay_internal

RelayMark relay_mark(terminal::TerminalSession& session) {
  return {session.terminal_session_state().output_generation, session.revision()};
}

boost::asio::awaitable<void> relay_terminal_changes(std::shared_ptr<terminal::TerminalSession> session,
                                                    async::WatchSender<std::monostate> changes,
                                                    async::WatchReceiver<std::uint64_t> remote_changes,
                                                    RelayMark seen) {
  const relay_internal::RelaySlot slot;
  std::uint64_t known = seen.output_generation;
  std::uint64_t seen_revision = seen.revision;
  for (;;) {
    auto gone = changes.receivers_gone();
    relay_internal::OutputChanged output{session.get(), &slot, known, seen_revision};
    auto remote = remote_changes.changes();
    auto event = co_await async::race(async::RaceOrder::Fixed, std::move(gone), std::move(output), std::move(remote));
    if (event.index() == 0) break;
    if (event.index() == 1) {
      known = std::get<1>(event);
      seen_revision = session->revision();
    } else if (!std::get<2>(event)) {
      break;
    }
    changes.send(std::monostate{});
    if (session->terminal_exit_status()) break;
  }
}

RelayRuntime::~RelayRuntime() {
  std::lock_guard lock(mu_);
  if (!io_) return;
  work_.reset();
  io_->stop();
  (void)thread_.join(os::kDropWait, "ending the terminal relays");
}

boost::asio::any_io_executor RelayRuntime::executor() {
  std::lock_guard lock(mu_);
  if (!io_) {
    io_.emplace();
    work_.emplace(io_->get_executor());
    // Without its thread (none could be made) relays stay queued and their
    // watches see no change; a watch still ends with its session.
    if (auto thread = os::WorkerThread::start("zintu-relays", os::Overdue::Wait, [io = &*io_] { io->run(); })) {
      thread_ = std::move(*thread);
    }
  }
  return io_->get_executor();
}

void start_terminal_relay(RelayRuntime& runtime, std::shared_ptr<terminal::TerminalSession> session,
                          async::WatchSender<std::monostate> changes,
                          async::WatchReceiver<std::uint64_t> remote_changes) {
  const RelayMark seen = relay_mark(*session);
  boost::asio::co_spawn(runtime.executor(),
                        relay_terminal_changes(std::move(session), std::move(changes), std::move(remote_changes), seen),
                        boost::asio::detached);
}

}  // namespace zintu::native_panes

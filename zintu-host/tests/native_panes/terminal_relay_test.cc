// The terminal change relay on real pseudo-terminals running sh: output
// folded into one change, the end when nobody watches, and the last output
// announced before the channel closes at the process's exit.
#include "native_panes/terminal_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "zintu/test_support/eventually.h"

namespace zintu::native_panes::terminal_relay_test {
namespace {

using test_support::eventually;

std::shared_ptr<terminal::TerminalSession> shell(std::string script) {
  auto session = terminal::spawn_terminal_session(
      terminal::CommandSpec{"/bin/sh", {"-c", std::move(script)}, "/", {}, {}}, 10, 40, terminal::kDefaultColors);
  if (!session) throw std::runtime_error(session.error().report());
  return std::make_shared<terminal::TerminalSession>(std::move(*session));
}

bool shows(terminal::TerminalSession& session, std::string_view text) {
  return eventually([&] { return session.snapshot().plain_text.find(text) != std::string::npos; });
}

// One relay on a runtime of one thread, which the test can hold still.
struct Relay {
  explicit Relay(std::shared_ptr<terminal::TerminalSession> s) : session(std::move(s)) {
    auto [sender, receiver] = async::watch<std::monostate>({});
    watcher.emplace(std::move(receiver));
    auto [remote_sender, remote_receiver] = async::watch<std::uint64_t>(0);
    remote.emplace(std::move(remote_sender));
    boost::asio::co_spawn(io, relay_terminal_changes(session, std::move(sender), std::move(remote_receiver), relay_mark(*session)),
                          [this](std::exception_ptr) { ended = true; });
    thread = std::thread([this] { io.run(); });
  }
  ~Relay() {
    work.reset();
    remote.reset();
    watcher.reset();
    thread.join();
  }
  //! Whether a change is waiting for the watcher, taking it.
  bool change_waiting() {
    auto waker = std::make_shared<async::Waker>();
    auto changed = watcher->changes().poll(waker);
    return changed && *changed;
  }
  bool closed() {
    auto waker = std::make_shared<async::Waker>();
    auto changed = watcher->changes().poll(waker);
    return changed && !*changed;
  }
  //! Holds the runtime's thread until the returned promise is set.
  std::promise<void> hold() {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> held;
    auto is_held = held.get_future();
    boost::asio::post(io, [released, &held] {
      held.set_value();
      released.wait();
    });
    is_held.wait();
    return release;
  }

  std::shared_ptr<terminal::TerminalSession> session;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::optional<async::WatchReceiver<std::monostate>> watcher;
  std::optional<async::WatchSender<std::uint64_t>> remote;
  std::atomic<bool> ended{false};
  std::thread thread;
};

TEST(TerminalRelay, OutputTwiceBeforeTheWatchReadsIsOneChange) {
  Relay relay(shell("read x; printf one; sleep 0.1; printf two; read y"));
  // The relay has started once a later job on its thread runs.
  relay.hold().set_value();
  auto release = relay.hold();
  ASSERT_TRUE(relay.session->write_terminal_input("\n"));
  ASSERT_TRUE(shows(*relay.session, "onetwo"));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return relay.change_waiting(); }));
  // The relay woke once for both outputs; another wake-up would find
  // nothing new.
  relay.hold().set_value();
  EXPECT_FALSE(relay.change_waiting());
  EXPECT_FALSE(relay.ended);
}

TEST(TerminalRelay, TheRelayEndsWhenNobodyWatchesAndWhenTheRemoteStateGoes) {
  {
    Relay relay(shell("sleep 30"));
    relay.watcher.reset();
    EXPECT_TRUE(eventually([&] { return relay.ended.load(); }));
  }
  {
    Relay relay(shell("sleep 30"));
    relay.remote->send({});
    ASSERT_TRUE(eventually([&] { return relay.change_waiting(); })) << "a change of the remote state counts";
    relay.remote.reset();
    EXPECT_TRUE(eventually([&] { return relay.ended.load(); }));
    EXPECT_TRUE(relay.closed());
  }
}

TEST(TerminalRelay, TheLastOutputIsAnnouncedThenTheChannelClosesAtTheExit) {
  Relay relay(shell("read x; printf last; exit 3"));
  relay.hold().set_value();
  ASSERT_TRUE(relay.session->write_terminal_input("\n"));
  ASSERT_TRUE(eventually([&] { return relay.ended.load(); }));
  EXPECT_TRUE(relay.change_waiting()) << "the last output";
  EXPECT_TRUE(relay.closed());
  EXPECT_EQ(relay.session->terminal_exit_status(), 3);
}

TEST(TerminalRelay, OutputBeforeTheRelaysThreadTakesItUpIsTold) {
  RelayRuntime runtime;
  auto session = shell("read x; printf early; read y");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> held;
  auto is_held = held.get_future();
  boost::asio::post(runtime.executor(), [released, &held] {
    held.set_value();
    released.wait();
  });
  is_held.wait();
  auto [sender, receiver] = async::watch<std::monostate>({});
  auto [remote_sender, remote_receiver] = async::watch<std::uint64_t>(0);
  start_terminal_relay(runtime, session, std::move(sender), std::move(remote_receiver));
  // The watch is made; the shell prints before the relay's thread is free.
  ASSERT_TRUE(session->write_terminal_input("\n"));
  ASSERT_TRUE(shows(*session, "early"));
  release.set_value();
  const auto waker = std::make_shared<async::Waker>();
  EXPECT_TRUE(eventually([&] {
    auto changed = receiver.changes().poll(waker);
    return changed && *changed;
  }));
}

}  // namespace
}  // namespace zintu::native_panes::terminal_relay_test

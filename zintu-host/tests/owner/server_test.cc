// The owner socket on a real Unix socket in a private temporary directory,
// with services of the test's own.
#include "owner/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "owner/client.h"
#include "test_support.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"

namespace zintu::owner::server_test {
namespace {

using host::testing::eventually;
using host::testing::mode_of;
using host::testing::TempDir;
using host::testing::write_file;
using namespace std::chrono_literals;

// The fixed services: every request is answered with its operation's name.
OwnerServices echo_services() {
  OwnerServices services;
  // Naming the operation in the reply lets a test see what the server decoded, not just that it
  // answered.
  services.dispatch = [](const Request& request, const ClientGone&) -> std::expected<json::Value, AppError> {
    json::Object reply;
    reply.push_back("operation", json::Value(operation_name(request)));
    return json::Value(std::move(reply));
  };
  // Skills requests go to this handler and not to dispatch. It refuses by default, so a test about
  // skills has to put its own in place.
  services.skills = [](const Uuid&, const host_skills::SkillRequest&,
                       const std::atomic<bool>&) -> std::expected<json::Value, AppError> {
    return fail("no skills here");
  };
  return services;
}

// Gives an invalid descriptor when the connection fails, which exchange turns into an empty reply.
UniqueFd connect_to(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds. The structure was zeroed, so the path stays
  // terminated.
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

// Sends `bytes` (ending the request unless `end` is false) and reads the
// whole reply; "" when no connection could be made.
std::string exchange(const std::filesystem::path& path, std::string_view bytes, bool end = true) {
  UniqueFd fd = connect_to(path);
  if (!fd.valid()) return "";
  // Writes on a thread of its own while this one reads. A request of several megabytes need not
  // fit in the socket's buffers, and a single thread stuck in sending could not take the reply.
  std::thread writer([&] {
    (void)os::send_all(fd.get(), bytes);
    // Closing the writing half tells the server that the request is complete; the other half stays
    // open for the reply.
    if (end) ::shutdown(fd.get(), SHUT_WR);
  });
  auto reply = os::read_bounded(fd.get(), 1 << 20);
  // The writer uses fd and bytes by reference, so it must end before this function returns.
  writer.join();
  return reply ? *reply : "";
}

// Gives each test a temporary directory of its own, in which the server puts its socket under
// kSocketName. The directory is a member and the servers are locals of the tests, so a server is
// gone before its directory is removed.
class OwnerSocketTest : public ::testing::Test {
 protected:
  std::filesystem::path socket_path() const { return tmp_.path() / kSocketName; }
  // The services are moved into the server. Handlers that capture a test's locals by reference
  // need those locals declared before the returned socket, so that the socket is destroyed first.
  OwnerSocket start(OwnerServices services = echo_services(), OwnerTiming timing = {}) {
    auto socket = start_owner_socket(std::move(services), tmp_.path(), timing);
    EXPECT_TRUE(socket) << socket.error().report();
    return std::move(*socket);
  }
  TempDir tmp_;
};

TEST_F(OwnerSocketTest, ReplacesLeftoversWithAPrivateSocketAndRemovesItWhenStopped) {
  // The first round leaves a socket file in the way, the second a regular file. The start has to
  // replace both.
  for (bool leftover_socket : {true, false}) {
    if (leftover_socket) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      socket_path().native().copy(address.sun_path, sizeof address.sun_path - 1);
      // Binding creates the file, and closing the descriptor at the end of this block does not
      // remove it, just as after a process that ended without cleaning up.
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    } else {
      write_file(socket_path(), "left behind", 0644);
    }
    OwnerSocket socket = start();
    struct stat st {};
    // lstat does not follow a link, so the check is about what stands at the path itself.
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(mode_of(socket_path()), 0600u);
    EXPECT_EQ(exchange(socket_path(), R"({"operation":"health"})"), R"({"operation":"health"})");
    socket.stop();
    // Reads the status without following links, so a dangling link in the socket's place would
    // count as existing too.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_path())));
  }
  // A new start after a stop serves again.
  OwnerSocket again = start();
  EXPECT_EQ(exchange(socket_path(), R"(["snapshot"])"), R"({"operation":"snapshot"})");
}

// Asks both ends about each directory: starting a server there and sending a request to it. A
// directory is refused when others have access to it or when another user owns it.
TEST_F(OwnerSocketTest, RefusesADirectoryThatIsNotPrivate) {
  const auto open_dir = tmp_.path() / "open";
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0750);
  // A link is judged by what it names.
  const auto link = tmp_.path() / "link";
  std::filesystem::create_directory_symlink(open_dir, link);
  const auto foreign = tmp_.path() / "foreign";
  std::filesystem::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  // Giving a directory to another user needs root's rights, so the test has to run as root.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  for (const auto& dir : {open_dir, link, foreign}) {
    auto socket = start_owner_socket(echo_services(), dir);
    ASSERT_FALSE(socket) << dir;
    EXPECT_EQ(socket.error().report(), kPrivateDirRequired) << dir;
    // No server runs here, so the refusal is about the directory and not about a failed
    // connection.
    auto client = send_owner_request(dir, Request{Request::Health{}});
    ASSERT_FALSE(client) << dir;
    // The client names the directory it found and the remedy.
    const std::filesystem::path found = std::filesystem::canonical(dir);
    // The server's refusal is the bare rule; the client's adds the resolved path and what to do.
    // For the link, the path is that of the directory behind it.
    EXPECT_EQ(client.error().report(),
              fmt::format("{}: {}", kPrivateDirRequired,
                          // Root is sent to run as the owner, never to take it.
                          dir == foreign ? fmt::format("{} belongs to user 65534, not to root; run zintu-host as its "
                                                       "owner, for example: sudo -u '#65534' {} serve --root "
                                                       "{}, or give root a data directory of its own",
                                                       found.native(), os::shell_quote(*os::own_program_path()),
                                                       found.native())
                                         : fmt::format("{} is open to other users (mode 0750); make it private "
                                                       "with: chmod 700 {}",
                                                       found.native(), found.native())))
        << dir;
  }
  std::filesystem::create_directory_symlink(tmp_.path(), tmp_.path() / "private-link");
  // A link to a private directory is accepted, and the path returned is the resolved one.
  auto linked = private_host_dir(tmp_.path() / "private-link");
  ASSERT_TRUE(linked) << linked.error().report();
  EXPECT_EQ(*linked, std::filesystem::canonical(tmp_.path()));
  // A missing directory is reported with the system's own error and not as one that lacks privacy.
  auto missing = private_host_dir(tmp_.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().report(), "No such file or directory (os error 2)");
}

// Sends whole requests over the socket, so the limits are checked together with the reading and
// the reply and not just in the decoder.
TEST_F(OwnerSocketTest, RequestBoundsAndTrailingText) {
  OwnerSocket socket = start();
  auto padded = [](std::string text, std::size_t length) {
    text.append(length - text.size(), ' ');
    return text;
  };
  const std::string wallpaper =
      R"({"operation":"import_wallpaper","desktop":"5b3c3f0e-8c1b-4e55-9a43-1f3b7a3c9d21","content":""})";
  struct Case {
    std::string request;
    std::string_view reply;
  };
  // The limits are written as numbers, in pairs one byte apart: 262,144 bytes for an ordinary
  // request and 3,145,728 for a wallpaper import. A connection that ends without sending a byte
  // counts as an invalid request and still gets an answer.
  const Case kCases[] = {
      {padded(R"({"operation":"health"})", 262'144), R"({"operation":"health"})"},
      {padded(R"({"operation":"health"})", 262'145), R"({"error":"Owner request exceeds limits"})"},
      {padded(wallpaper, 3'145'728), R"({"operation":"import_wallpaper"})"},
      {padded(wallpaper, 3'145'729), R"({"error":"Owner request exceeds limits"})"},
      {"{\"operation\":\"health\"}\n", R"({"operation":"health"})"},
      {R"({"operation":"health"}{"operation":"health"})", R"({"error":"Invalid owner request"})"},
      {"", R"({"error":"Invalid owner request"})"},
  };
  for (const Case& c : kCases) {
    // Just the start of the request is printed, with its size, since a padded one can be megabytes
    // long.
    EXPECT_EQ(exchange(socket_path(), c.request), c.reply) << c.request.substr(0, 60) << " (" << c.request.size() << ")";
  }
}

TEST_F(OwnerSocketTest, AClientThatNeverEndsItsRequestGetsTheTimedOutRead) {
  // The short time-out keeps the test quick: the first exchange has to wait it out.
  OwnerSocket socket = start(echo_services(), OwnerTiming{.io_timeout = 200ms});
  // The JSON is complete, but the writing half stays open, so the server keeps reading for more.
  // The end of the stream completes a request, not the closing brace.
  EXPECT_EQ(exchange(socket_path(), R"({"operation":"health"})", false),
            R"x({"error":"Resource temporarily unavailable (os error 11)"})x");
  // The timed-out client has not kept the server from serving the next one.
  EXPECT_EQ(exchange(socket_path(), R"({"operation":"health"})"), R"({"operation":"health"})");
}

// A reply that does not come within the client's time-out is no system
// error: the host may still be carrying the request out.
TEST_F(OwnerSocketTest, AClientGivenNoAnswerInTimeSaysTheRequestMayStillRun) {
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  OwnerServices services = echo_services();
  // Holds the request until the test releases it, which happens only after the client has given
  // up, so no answer can come in time.
  services.dispatch = [&](const Request&, const ClientGone&) -> std::expected<json::Value, AppError> {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return released; });
    return json::Value(json::Object());
  };
  OwnerSocket socket = start(std::move(services));
  auto reply = send_owner_request(tmp_.path(), Request{Request::Health{}}, ClientTiming{.receive = 1s});
  {
    // Released before the assertions: a failed ASSERT leaves the function at once, and the handler
    // would still be waiting when the socket is destroyed.
    std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().report(),
            "Zintu did not answer within 1 seconds; the request may still be running there: check its result before "
            "sending it again");
}

TEST_F(OwnerSocketTest, ADeletedSocketComesBackAndAForeignFileStays) {
  // The server looks at its socket's path at this interval, so the test sees the effect of a
  // deletion soon.
  OwnerSocket socket = start(echo_services(), OwnerTiming{.check_interval = 50ms});
  ASSERT_EQ(::unlink(socket_path().c_str()), 0);
  // Until the new socket is bound, exchange cannot connect and gives "", which eventually takes as
  // not yet.
  ASSERT_TRUE(eventually([&] { return exchange(socket_path(), R"(["health"])") == R"({"operation":"health"})"; }));

  // A regular file in the socket's place is left alone: nobody can connect.
  ASSERT_EQ(::unlink(socket_path().c_str()), 0);
  write_file(socket_path(), "mine", 0600);
  // Counting the server's own checks shows that it did look at the path; a fixed sleep could end
  // before it had.
  const unsigned checked = socket.checks();
  ASSERT_TRUE(eventually([&] { return socket.checks() >= checked + 3; }));  // none may touch the file
  EXPECT_EQ(host::testing::read_file(socket_path()), "mine");
  // An empty reply means that no connection could be made, as a regular file accepts none.
  EXPECT_EQ(exchange(socket_path(), R"(["health"])"), "");
  // Once it is gone, the next check binds a new socket.
  ASSERT_EQ(::unlink(socket_path().c_str()), 0);
  EXPECT_TRUE(eventually([&] { return exchange(socket_path(), R"(["health"])") == R"({"operation":"health"})"; }));
}

// Holds two skills requests inside the handler, so that both slots are in use, then sends a third
// and an ordinary request.
TEST_F(OwnerSocketTest, AThirdSkillsRequestIsBusyWhileOthersAreServed) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  OwnerServices services = echo_services();
  services.skills = [&](const Uuid&, const host_skills::SkillRequest&,
                        const std::atomic<bool>& cancelled) -> std::expected<json::Value, AppError> {
    // The flag must still be unset, as the server is not stopping.
    EXPECT_FALSE(cancelled.load());
    std::unique_lock lock(mu);
    // Counted under the lock and announced, so the test knows when both requests are inside the
    // handler.
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    json::Object reply;
    reply.push_back("kind", json::Value("snapshot"));
    return json::Value(std::move(reply));
  };
  // A generous time-out, so the held requests are not cut off while the rest is checked.
  OwnerSocket socket = start(std::move(services), OwnerTiming{.io_timeout = 20'000ms});
  const std::string skills =
      R"({"operation":"skills","desktop":"5b3c3f0e-8c1b-4e55-9a43-1f3b7a3c9d21","request":{"action":"snapshot"}})";
  // Each exchange blocks until its reply comes, so both need threads of their own.
  auto first = std::async(std::launch::async, [&] { return exchange(socket_path(), skills); });
  auto second = std::async(std::launch::async, [&] { return exchange(socket_path(), skills); });
  {
    std::unique_lock lock(mu);
    // Without this wait the third request could arrive before the second and take its slot.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return waiting == 2; }));
  }
  // Answered on this thread while both handlers are still held, so the refusal does not wait for a
  // free slot.
  const std::string busy = exchange(socket_path(), skills);
  EXPECT_EQ(busy, kSkillsBusyReply);
  EXPECT_EQ(busy.size(), 78u);
  // Full skills slots do not hold up the other operations.
  EXPECT_EQ(exchange(socket_path(), R"({"operation":"health"})"), R"({"operation":"health"})");
  {
    std::lock_guard lock(mu);
    // Stays true from here on, so the last skills request below goes through the handler without
    // waiting.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.get(), R"({"kind":"snapshot"})");
  EXPECT_EQ(second.get(), R"({"kind":"snapshot"})");
  // A worker gives its slot back before its client hears the answer.
  EXPECT_EQ(exchange(socket_path(), skills), R"({"kind":"snapshot"})");
}

// A review that freezes a large copy, an apply, a branch or a discard of
// one takes seconds: two of them run at once, and the owner's other
// requests are answered meanwhile.
TEST_F(OwnerSocketTest, OtherRequestsAreAnsweredWhileLongFolderRequestsRun) {
  // Together the pairs cover the four long operations. Each pair gets a server of its own and must
  // be inside the handler at the same time.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {R"({"operation":"project_review","binding":"b","refresh":true,"offset":0})",
       R"({"operation":"project_apply","binding":"b","review":"r","paths":["a"]})"},
      {R"({"operation":"project_branch","binding":"b","review":"r"})", R"({"operation":"project_discard","binding":"b"})"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first);
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    bool release = false;
    OwnerServices services = echo_services();
    services.dispatch = [&](const Request& request, const ClientGone&) -> std::expected<json::Value, AppError> {
      const std::string name(operation_name(request));
      // Holds the long folder requests. The name "projects" has no underscore, so that request
      // passes straight through.
      if (name.starts_with("project_")) {
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }
      json::Object reply;
      reply.push_back("operation", json::Value(name));
      return json::Value(std::move(reply));
    };
    OwnerSocket socket = start(std::move(services), OwnerTiming{.io_timeout = 20'000ms});
    auto one = std::async(std::launch::async, [&] { return exchange(socket_path(), std::string(first)); });
    auto two = std::async(std::launch::async, [&] { return exchange(socket_path(), std::string(second)); });
    // Sends the two short requests one after the other and joins their replies without a
    // separator, as compared below.
    auto others = std::async(std::launch::async, [&] {
      return exchange(socket_path(), R"({"operation":"health"})") +
             exchange(socket_path(), R"({"operation":"projects","desktop":"5b3c3f0e-8c1b-4e55-9a43-1f3b7a3c9d21"})");
    });
    {
      std::unique_lock lock(mu);
      // EXPECT and not ASSERT, so that a failure still reaches the release below. Leaving early
      // would block on the futures, whose requests would never be let go.
      EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return waiting == 2; })) << "one waited for the other";
    }
    // Checked before the release, so the short requests must have been answered while both long
    // ones were held.
    EXPECT_EQ(others.wait_for(20s), std::future_status::ready) << "health and projects waited";
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_EQ(others.get(), R"({"operation":"health"}{"operation":"projects"})");
    const auto name_of = [](std::string_view request) {
      // Takes the text between the first :" and the next quote, which is the operation since that
      // member comes first. For project_review the name begins at offset 14 and the closing quote
      // is at 28, giving 14 characters.
      const auto begin = request.find(":\"") + 2;
      return fmt::format(R"({{"operation":"{}"}})", request.substr(begin, request.find('"', begin) - begin));
    };
    EXPECT_EQ(one.get(), name_of(first));
    EXPECT_EQ(two.get(), name_of(second));
    // True means that the workers ended within the grace time.
    EXPECT_TRUE(socket.stop());
  }
}

// The workers of long folder requests last: one after another, the
// requests are served by the same thread, which a stop ends.
TEST_F(OwnerSocketTest, FolderRequestsOneAfterAnotherShareTheirWorker) {
  std::mutex mu;
  // Filled in the handler on the worker's thread and read here, so both sides hold mu.
  std::set<std::thread::id> threads;
  OwnerServices services = echo_services();
  services.dispatch = [&](const Request& request, const ClientGone&) -> std::expected<json::Value, AppError> {
    {
      std::lock_guard lock(mu);
      // Records the thread that runs the handler, for the folder request alone.
      if (operation_name(request) == "project_apply") threads.insert(std::this_thread::get_id());
    }
    return json::Value(json::Object());
  };
  OwnerSocket socket = start(std::move(services));
  // Each exchange returns once its reply is complete, so the eight requests are sent one after
  // another and never at once.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(exchange(socket_path(), R"({"operation":"project_apply","binding":"b","review":"r","paths":["a"]})"),
              "{}");
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(threads.size(), 1u);
  }
  // The worker has no request left at this point, and the stop must still end it in time.
  EXPECT_TRUE(socket.stop());
}

// A work whose thread could not start is withdrawn and never runs; when a
// thread of the workers took it meanwhile, it runs there and its start is a
// success, and a work given after it stays given.
TEST(RequestWorkers, AThreadThatCannotStartWithdrawsItsOwnWorkOnly) {
  std::vector<UniqueFd> clients;
  // Makes a connection from a socket pair. The other end stays in clients, so it is open for the
  // whole test.
  const auto slot = [&] {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    clients.emplace_back(ends[1]);
    return std::make_shared<WorkerConnection>(UniqueFd(ends[0]));
  };
  const AppError refusal = AppError::from_text("no thread for you");
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> ran, released;  // guarded by mu
  // Takes mu, which is not recursive, so it must not be called with mu held. The same goes for
  // release.
  const auto has_run = [&](const std::string& name) {
    std::lock_guard lock(mu);
    return ran.contains(name);
  };
  const auto release = [&](const std::string& name) {
    {
      std::lock_guard lock(mu);
      released.insert(name);
    }
    cv.notify_all();
  };
  // A work that records its run, waits for its release when it is held,
  // then gives its slot back as a worker does.
  const auto work = [&](RequestWorkers& workers, std::string name, std::shared_ptr<WorkerConnection> connection,
                        bool held) {
    // The name, connection and held flag are copied because the body runs after work has returned;
    // what the test owns is used by reference.
    return [&, name, connection, held] {
      std::unique_lock lock(mu);
      ran.insert(name);
      cv.notify_all();
      if (held) cv.wait(lock, [&] { return released.contains(name); });
      // Unlocked before the call into the workers, so the test's lock is never held while theirs
      // may be taken.
      lock.unlock();
      workers.give_back(*connection);
    };
  };
  using Start = std::expected<os::WorkerThread, AppError>;

  {
    // This starter refuses every thread, so the work given to it has no thread that could run it.
    RequestWorkers workers(2, os::ThreadName("zintu-test-wrk"), "a test request",
                           [&](os::ThreadName, os::WorkerBody) -> Start { return std::unexpected(refusal); });
    auto alone = slot();
    // A slot is taken first and the work started after it, the order used throughout this test.
    ASSERT_TRUE(workers.take(alone));
    auto refused = workers.start(work(workers, "alone", alone, false));
    ASSERT_FALSE(refused);
    // The starter's own error comes back unchanged.
    EXPECT_EQ(refused.error(), refusal);
    // The failed start did not free the slot, and the withdrawn work cannot give it back, so the
    // caller does.
    workers.give_back(*alone);
  }
  // Checked after the workers are gone, when nothing could still run the work.
  EXPECT_FALSE(has_run("alone"));

  // The first work's thread serves it. The second's thread cannot start,
  // and meanwhile the first ends, the idle thread takes the second, and a
  // third work is given, which waits for that thread.
  std::function<Start(os::ThreadName, os::WorkerBody)> start_next = [](os::ThreadName name, os::WorkerBody body) {
    return os::WorkerThread::start(name, os::Overdue::Reap, std::move(body));
  };
  // The starter looks up start_next at each call, so assigning to it later changes how the
  // following threads start.
  RequestWorkers workers(3, os::ThreadName("zintu-test-wrk"), "a test request",
                         [&](os::ThreadName name, os::WorkerBody body) { return start_next(name, std::move(body)); });
  auto first = slot(), second = slot(), third = slot();
  ASSERT_TRUE(workers.take(first));
  ASSERT_TRUE(workers.start(work(workers, "first", first, true)));
  // The first work must be running and held before the second is given, so that no idle thread is
  // there to take it.
  ASSERT_TRUE(eventually([&] { return has_run("first"); }));
  ASSERT_TRUE(workers.take(second));
  // Runs inside the start of the second work and arranges the whole overlap before it reports
  // failure: the first work ends, its thread takes the second, and the third is queued behind it.
  start_next = [&](os::ThreadName, os::WorkerBody) -> Start {
    release("first");
    // The second must have been taken before the refusal is returned, or it would rightly be
    // withdrawn.
    EXPECT_TRUE(eventually([&] { return has_run("second"); }));
    EXPECT_TRUE(workers.take(third));
    // Calls back into the same workers from inside their starter, so they must not hold their own
    // lock while they start a thread.
    EXPECT_TRUE(workers.start(work(workers, "third", third, false)));
    return std::unexpected(refusal);
  };
  EXPECT_TRUE(workers.start(work(workers, "second", second, true))) << "the idle thread took it: it runs";
  // The second work is held on the thread that the third waits for, so it cannot have run yet.
  EXPECT_FALSE(has_run("third")) << "it waits for the thread";
  release("second");
  EXPECT_TRUE(eventually([&] { return has_run("third"); })) << "the third was withdrawn in the second's place";
  // A work is recorded as run before it gives its slot back, so the count may take a moment to
  // reach zero.
  EXPECT_TRUE(eventually([&] { return workers.running() == 0; }));
}

// Calls the worker's body directly for three endings: stopped beforehand, answered, and thrown out
// of. Each must leave a reply on the socket and the slot free.
TEST(OwnerSkillsWorker, AnswersShuttingDownAfterTheStopAndGivesItsSlotBackHoweverItEnds) {
  const Uuid desktop = Uuid::parse("5b3c3f0e-8c1b-4e55-9a43-1f3b7a3c9d21").value();
  int calls = 0;
  SkillsHandler handler = [&](const Uuid& asked, const host_skills::SkillRequest&,
                              const std::atomic<bool>&) -> std::expected<json::Value, AppError> {
    ++calls;
    EXPECT_EQ(asked, desktop);
    // The stopped run does not reach the handler, so the first call belongs to the second run and
    // this exception to the third.
    if (calls == 2) throw std::runtime_error("ended abnormally");
    return json::Value("done");
  };
  RequestWorkers workers;
  // Runs one worker body on one end of a socket pair, in a slot of its own;
  // gives what the other end read.
  auto run = [&](bool stopped) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd client(ends[1]);
    auto connection = std::make_shared<WorkerConnection>(UniqueFd(ends[0]));
    EXPECT_TRUE(workers.take(connection));
    const std::atomic<bool> stop{stopped};
    run_owner_skills_worker(connection, handler, stop, workers, desktop, host_skills::SkillRequest{});
    // Holds as soon as the body has returned, with no waiting, whichever way it ended.
    EXPECT_EQ(workers.running(), 0u);
    // The reply is read after the worker has finished; until then it waits in the socket's buffer.
    auto reply = os::read_bounded(client.get(), 1 << 20);
    return reply ? *reply : "read failed";
  };
  EXPECT_EQ(run(true), R"({"error":"Zintu host is shutting down"})");
  // A worker that finds the stop already set answers without calling the handler.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(run(false), R"("done")");
  EXPECT_EQ(run(false), R"({"error":"Skills service is unavailable"})") << "an exception is answered";
  EXPECT_EQ(calls, 2);
}

// Stops the server while a skills worker is held in its handler, once with a grace time that
// outlasts the work and once with one that runs out.
TEST_F(OwnerSocketTest, AStopWaitsForTheRequestWorkersThenAnswersTheLateOnes) {
  const std::string skills =
      R"({"operation":"skills","desktop":"5b3c3f0e-8c1b-4e55-9a43-1f3b7a3c9d21","request":{"action":"snapshot"}})";
  for (const bool in_time : {true, false}) {
    std::mutex mu;
    std::condition_variable cv;
    // entered tells the test that the worker is inside, release lets it go on, and done shows that
    // it got through. The three are guarded by mu.
    bool entered = false, release = false, done = false;
    OwnerServices services = echo_services();
    services.skills = [&](const Uuid&, const host_skills::SkillRequest&,
                          const std::atomic<bool>&) -> std::expected<json::Value, AppError> {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      done = true;
      // Wakes the test in the second round, where it waits for the late worker to finish.
      cv.notify_all();
      return json::Value("snapshot");
    };
    OwnerSocket socket =
        start(std::move(services), OwnerTiming{.io_timeout = 20'000ms, .stop_grace = in_time ? 60'000ms : 100ms});
    auto client = std::async(std::launch::async, [&] { return exchange(socket_path(), skills); });
    {
      std::unique_lock lock(mu);
      // The stop must meet a worker that is already in the handler, not a request still on its
      // way.
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; })) << in_time;
    }
    // The stop blocks until the worker ends or the grace time is over, so it runs on another
    // thread and the test can act meanwhile.
    auto stopped = std::async(std::launch::async, [&] { return socket.stop(); });
    if (in_time) {
      // The accept thread has ended (its socket file is gone) while the
      // worker still works: the stop is waiting for it.
      ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(socket_path()); }));
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
      EXPECT_TRUE(stopped.get());
      std::lock_guard lock(mu);
      EXPECT_TRUE(done) << "the stop returned only once the worker had answered";
      EXPECT_EQ(client.get(), R"("snapshot")");
    } else {
      // False reports that the grace time ran out with a worker still busy.
      EXPECT_FALSE(stopped.get());
      // The client has its answer although the handler has not been released yet, so the reply
      // does not come from the handler.
      EXPECT_EQ(client.get(), R"({"error":"Zintu host is shutting down"})");
      std::unique_lock lock(mu);
      // Now the handler may finish. It uses this round's mutex and flags, so the round must not
      // end before it has.
      release = true;
      cv.notify_all();
      // The late worker's own answer is dropped; it ends before the test's state goes.
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return done; }));
    }
  }
}

}  // namespace
}  // namespace zintu::owner::server_test

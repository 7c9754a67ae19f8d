/*
 * Checks the path from a Grok terminal to its session server: the version probe, the leader's
 * command, its startup, and the relay between them. The tests run a fake grok program steered by
 * environment variables, and real Unix sockets in temporary directories. A terminal connects to
 * leader.sock, the relay connects to backend.sock for it, and frames from the backend are
 * inspected before they pass, while client bytes are not. A frame starts with a four-byte
 * big-endian length. Launching goes in order: preparing sets the socket paths, then starting takes
 * over the prepared launch and switches the terminal to leader mode. Checks that nothing arrives
 * wait a short fixed time, and checks that something arrives wait much longer.
 */
#include "provider_terminals/grok_proxy.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zintu/os/io.h"

namespace zintu::provider_terminals::grok_proxy_test {
namespace {

namespace fs = std::filesystem;
using host::testing::eventually;
using host::testing::kPatientLimit;
using host::testing::mode_of;
using host::testing::TempDir;
using ::testing::ElementsAre;

const std::string kGrokFake = std::string(ZINTU_HOST_FAKES) + "/grok";

// ----- sockets of the test -----

sockaddr_un unix_address(const std::string& path) {
  // Zeroing the structure supplies the byte that ends the path, since memcpy copies only the
  // characters. The path must therefore be shorter than sun_path, which is a small fixed array.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Returns an empty descriptor on failure, and the socket opened so far is closed by its owner.
// Binding creates the socket file, so nothing may exist at the path beforehand.
UniqueFd listen_unix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = unix_address(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  if (::listen(fd.get(), 64) != 0) return {};
  return fd;
}

// Success means only that the connection is in the listener's queue. The other side need not have
// accepted it yet, which the connection limit test relies on.
UniqueFd connect_unix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = unix_address(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// poll also returns 1 when the peer has closed or the socket has failed, so "readable" covers the
// end of the stream. A timeout or a failed poll gives false.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Accepts one connection when one comes within `limit`.
UniqueFd accept_within(const UniqueFd& listener, std::chrono::milliseconds limit) {
  // Waiting first keeps accept4 from blocking forever when no connection comes.
  if (!readable_within(listener.get(), limit)) return {};
  return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// Reads exactly `n` bytes; fewer when the stream ends or stays silent for 10 s.
std::string read_n(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  // Patient: the relay takes a whole frame (up to 64 MiB) before it forwards
  // it, which on a loaded machine under the sanitizers takes a while.
  while (out.size() < n && readable_within(fd, std::chrono::seconds(60))) {
    // The request is capped at the bytes still wanted, so the start of a following frame stays in
    // the socket for the next read.
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Whether the stream stays open and silent for a short while: a test of
// absence has to look for some time.
bool stays_silent(int fd) { return !readable_within(fd, std::chrono::milliseconds(200)); }

// Whether the peer closes the stream (a close with unread data resets it).
bool at_end(int fd) {
  if (!readable_within(fd, std::chrono::seconds(10))) return false;
  char c;
  // A read of 0 is an orderly end and -1 a reset; both count as closed. A byte of data means the
  // stream is still in use, and the answer is false.
  return ::read(fd, &c, 1) <= 0;
}

std::string header_of(std::size_t n) {
  // Most significant byte first; each cast keeps the low eight bits. For example 1025 is 0x401 and
  // gives the bytes 0, 0, 4, 1.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string frame_of(std::string_view body) { return header_of(body.size()) + std::string(body); }

// A body of exactly `size` bytes: the object padded with spaces.
std::string padded(std::string_view object, std::size_t size) {
  // The object must end in a brace and be no longer than `size`, or the subtraction below wraps
  // around. The 19-byte shutdown object padded to 1024 becomes 18 characters, 1005 spaces and the
  // brace.
  std::string body(object.substr(0, object.size() - 1));
  body.append(size - object.size(), ' ');
  body.push_back('}');
  return body;
}

// A relay between a client-facing socket and a backend socket of the test.
struct RelayBed {
  // The paths are built from tmp, so tmp must stay declared before them. Members are destroyed in
  // reverse, so the relay ends first and the directory goes last.
  RelayBed() : client_path((tmp.path() / "leader.sock").string()), backend_path((tmp.path() / "backend.sock").string()) {}

  bool start(bool backend_listens = true) {
    // The backend listens before the relay starts, so the first client finds it there. Passing
    // false leaves no socket file at the backend's path.
    if (backend_listens) backend = listen_unix(backend_path);
    auto started = start_grok_proxy(client_path, backend_path);
    if (!started) return false;
    proxy = std::move(*started);
    return true;
  }
  // A client and the backend's side of its connection.
  std::pair<UniqueFd, UniqueFd> pair() {
    UniqueFd client = connect_unix(client_path);
    // The client connects first, because the relay opens its backend connection only on behalf of
    // a client. A braced list is evaluated left to right, and calling this once at a time is what
    // ties each accepted connection to its client.
    return {std::move(client), accept_within(backend, std::chrono::seconds(10))};
  }

  TempDir tmp;
  std::string client_path;
  std::string backend_path;
  UniqueFd backend;
  GrokProxy proxy;
};

// ----- version and leader launch -----

TEST(GrokLeaderTest, VersionRule) {
  // Accepted is the lowercase name, one space and three plain numbers of at least 1.0.44, followed
  // by the end, a newline or a space. Numbers are compared from the left, so 0.99.99 is too old.
  // 4294967296 is 2 to the 32nd, one more than 32 bits hold; it is refused, not taken as a very
  // new version.
  struct Case {
    std::string_view output;
    bool accepted;
  } cases[] = {
      {"grok 1.0.44", true},        {"grok 1.0.44\n", true},       {"grok 1.1.0", true},
      {"grok 2.0.0", true},         {"grok 1.0.44 (build 7)", true}, {"grok 1.0.43", false},
      {"grok 0.99.99", false},      {"Grok 1.0.44", false},        {"grok 1.0.44-beta", false},
      {"grok 1.0", false},          {"grok 1.0.44.1", false},      {"grok version 1.0.44", false},
      {"grok", false},              {"grok 1.0.+44", false},       {"grok 1.4294967296.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(grok_supports_leader_socket(c.output), c.accepted) << c.output;
}

// A terminal without confinement, whose own arguments and control variables let the tests see what
// preparing and starting change. Tests add a grant or steering variables before preparing.
terminal::CommandSpec grok_terminal(const TempDir& tmp) {
  terminal::CommandSpec spec;
  spec.program = kGrokFake;
  spec.args = {"--model", "grok-4"};
  spec.cwd = tmp.path().string();
  spec.env["ZINTU_CONTROL_ADDR"] = "127.0.0.1:4000";
  spec.env["ZINTU_CONTROL_TOKEN"] = "secret";
  return spec;
}

TEST(GrokLeaderTest, LeaderCommandDiffersOnlyInArgumentsAndSocket) {
  TempDir tmp;
  terminal::CommandSpec terminal = grok_terminal(tmp);
  // The fake's directory must be readable in the confinement, because the version probe runs the
  // program under this same grant.
  terminal.grant = terminal::ConfinementGrant{{std::string(ZINTU_HOST_FAKES)}, {tmp.path().string()}, true};
  auto prepared = prepare_grok_leader_proxy(terminal, kPatientLimit, tmp.path().string());
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Two layers of result: the outer one is an error, the inner one is empty when this grok cannot
  // serve as a leader.
  ASSERT_TRUE(prepared->has_value()) << "confined probe of grok 1.0.44";
  const GrokLeaderLaunch& launch = **prepared;
  // Copied, because the launch is destroyed further down and its path is still needed to check
  // that the directory went with it.
  const std::string dir = launch.directory.path();
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("zintu-grok-"));
  EXPECT_EQ(mode_of(dir), 0700u);

  EXPECT_THAT(terminal.args, ElementsAre("--model", "grok-4"));
  // The terminal is pointed at the relay's socket, while the leader below gets backend.sock in the
  // same variable. With one path for both, the terminal would bypass the relay.
  EXPECT_EQ(terminal.env.at("GROK_LEADER_SOCKET"), dir + "/leader.sock");
  // The new directory has to be writable for the confined processes as well, since their sockets
  // live in it.
  EXPECT_THAT(terminal.grant->write_roots, ElementsAre(tmp.path().string(), dir));
  EXPECT_THAT(launch.command.args, ElementsAre("agent", "leader", "--relay-on-demand", "--no-exit-on-disconnect"));
  terminal::Env expected_env = terminal.env;
  expected_env["GROK_LEADER_SOCKET"] = dir + "/backend.sock";
  EXPECT_EQ(launch.command.env, expected_env) << "the control variables are kept";
  EXPECT_EQ(launch.command.program, terminal.program);
  EXPECT_EQ(launch.command.cwd, terminal.cwd);
  EXPECT_EQ(launch.command.grant->write_roots, terminal.grant->write_roots);
  EXPECT_EQ(launch.command.grant->read_roots, terminal.grant->read_roots);
  // The launch owns its directory, so dropping it removes the directory. The reference `launch`
  // must not be used after this line.
  prepared->reset();
  EXPECT_FALSE(fs::exists(dir));

  // Unconfined: no write root appears anywhere.
  terminal::CommandSpec open = grok_terminal(tmp);
  auto unconfined = prepare_grok_leader_proxy(open, kPatientLimit, tmp.path().string());
  ASSERT_TRUE(unconfined && unconfined->has_value());
  EXPECT_FALSE(open.grant);
  EXPECT_FALSE((*unconfined)->command.grant);
}

TEST(GrokLeaderTest, OldOrSilentGrokGetsNoLeader) {
  TempDir tmp;
  // An old version, a failing probe and a probe that outlasts the 300 ms limit all give an empty
  // result, not an error. The terminal's environment must stay as it was, so it can still run
  // without a leader.
  for (const auto& [name, value] : {std::pair{"FAKE_GROK_VERSION", "grok 1.0.43"}, std::pair{"FAKE_GROK_PROBE", "fail"},
                                    std::pair{"FAKE_GROK_PROBE", "sleep"}}) {
    terminal::CommandSpec terminal = grok_terminal(tmp);
    terminal.env[name] = value;
    const terminal::CommandSpec before = terminal;
    auto prepared = prepare_grok_leader_proxy(terminal, std::chrono::milliseconds(300), tmp.path().string());
    ASSERT_TRUE(prepared) << value;
    EXPECT_FALSE(prepared->has_value()) << value;
    EXPECT_EQ(terminal.env, before.env) << value;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// ----- the session server -----

struct ServerBed {
  // Both steps of a launch. The terminal is a member because starting also changes its arguments,
  // which the tests read afterwards. The limit applies to the startup alone; the probe gets the
  // patient one.
  std::expected<GrokSessionServer, AppError> start(const char* leader_mode, std::chrono::milliseconds limit) {
    terminal = grok_terminal(tmp);
    // Set before preparing, because the leader's environment is derived from the terminal's.
    terminal.env["FAKE_GROK_LEADER"] = leader_mode;
    auto prepared = prepare_grok_leader_proxy(terminal, kPatientLimit, tmp.path().string());
    if (!prepared || !prepared->has_value()) return fail("not prepared");
    // Saved before the launch is moved away, so that tests can find the sockets and check the
    // removal later.
    directory = (*prepared)->directory.path();
    return start_grok_session_server(std::move(**prepared), terminal, limit);
  }
  TempDir tmp;
  terminal::CommandSpec terminal;
  std::string directory;
};

TEST(GrokSessionServerTest, StartsRelayAndLeaderMode) {
  ServerBed bed;
  auto server = bed.start("delay:0.3", kPatientLimit);
  ASSERT_TRUE(server) << server.error().message();
  // The flag is put in front of the existing arguments, and only once the server is ready: the
  // stale case below still finds them unchanged.
  EXPECT_THAT(bed.terminal.args, ElementsAre("--leader", "--model", "grok-4"));
  EXPECT_FALSE(server->child_has_exited());
  // The relay serves leader.sock and reaches the leader behind it.
  UniqueFd client = connect_unix(bed.directory + "/leader.sock");
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(os::send_all(client.get(), frame_of(R"({"type":"register"})")));
  const std::string header = read_n(client.get(), 4);
  ASSERT_EQ(header.size(), 4u);
  // The last header byte is the whole length because the reply is 34 bytes, under 256. A longer
  // reply would need all four bytes.
  EXPECT_EQ(read_n(client.get(), static_cast<unsigned char>(header[3])), R"({"type":"registered","ready":true})");

  // Read now, since the next line destroys the server along with the leader it holds.
  const pid_t leader = server->leader.pid();
  server = fail("dropped");
  // A negative pid addresses the process group, and signal 0 sends nothing but reports whether the
  // group exists. So children of the leader would be noticed too.
  EXPECT_EQ(::kill(-leader, 0), -1) << "the leader's group is gone";
  EXPECT_FALSE(fs::exists(bed.directory));
}

TEST(GrokSessionServerTest, StartFailures) {
  {
    ServerBed bed;
    auto server = bed.start("stale", std::chrono::milliseconds(500));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "The Grok session server did not become ready")
        << "a socket file that refuses connections keeps it waiting";
    EXPECT_FALSE(fs::exists(bed.directory));
    EXPECT_THAT(bed.terminal.args, ElementsAre("--model", "grok-4"));
  }
  {
    ServerBed bed;
    auto server = bed.start("delay:5", std::chrono::milliseconds(300));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "The Grok session server did not become ready");
  }
  {
    ServerBed bed;
    // With the patient limit, the different message shows that the leader's exit is noticed by
    // itself and not taken for a timeout.
    auto server = bed.start("exit", kPatientLimit);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "The Grok session server stopped during startup");
    EXPECT_FALSE(fs::exists(bed.directory));
  }
  {
    TempDir tmp;
    terminal::CommandSpec terminal = grok_terminal(tmp);
    auto prepared = prepare_grok_leader_proxy(terminal, kPatientLimit, tmp.path().string());
    ASSERT_TRUE(prepared && prepared->has_value());
    (*prepared)->command.program = (tmp.path() / "missing").string();
    // The program is replaced after the probe has passed, so it is the launch of the leader that
    // fails.
    auto server = start_grok_session_server(std::move(**prepared), terminal, kPatientLimit);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(),
              "program `" + (tmp.path() / "missing").string() + "` was not found or is not executable");
  }
}

// ----- the relay -----

TEST(GrokProxyTest, RelaysBothWaysAndWithholdsShutdown) {
  RelayBed bed;
  ASSERT_TRUE(bed.start());
  auto [client, backend] = bed.pair();
  ASSERT_TRUE(client.valid() && backend.valid());

  // Client bytes pass unchanged, framing or not.
  ASSERT_TRUE(os::send_all(client.get(), "raw \x01 bytes"));
  EXPECT_EQ(read_n(backend.get(), 11), "raw \x01 bytes");

  // Near misses of a shutdown: a header with no body, a capital letter, the type one level down, a
  // number as type, no JSON at all, and a real shutdown of 1025 bytes, one over the size that is
  // still inspected.
  const std::string forwarded[] = {
      "",
      R"({"type":"Shutdown"})",
      R"({"a":{"type":"shutdown"}})",
      R"({"type":7})",
      "not json",
      padded(R"({"type":"shutdown"})", 1025),
  };
  for (const std::string& body : forwarded) {
    ASSERT_TRUE(os::send_all(backend.get(), frame_of(body)));
    EXPECT_EQ(read_n(client.get(), body.size() + 4), frame_of(body)) << body;
  }
  // Header bytes arriving one at a time.
  const std::string split = frame_of(R"({"type":"event"})");
  // The relay has to collect a header across several reads. The pause makes it likely that each
  // byte arrives on its own.
  for (char c : split) {
    ASSERT_TRUE(os::send_all(backend.get(), std::string(1, c)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(read_n(client.get(), split.size()), split);

  // A 1,024-byte shutdown is withheld, and nothing after it passes.
  ASSERT_TRUE(os::send_all(backend.get(), frame_of(padded(R"({"type":"shutdown"})", 1024)) + frame_of("{}")));
  // Both frames went out in one send, so the harmless second one was there to be forwarded.
  // Silence also means that the client's stream is still open, since a close would count as
  // readable.
  EXPECT_TRUE(stays_silent(client.get()));
  // The client side still reaches the backend.
  ASSERT_TRUE(os::send_all(client.get(), "more"));
  EXPECT_EQ(read_n(backend.get(), 4), "more");
}

TEST(GrokProxyTest, ShuttingDownKeepsClientUntilItCloses) {
  RelayBed bed;
  ASSERT_TRUE(bed.start());
  auto [client, backend] = bed.pair();
  ASSERT_TRUE(os::send_all(backend.get(), frame_of(R"({"type":"shutting_down"})")));
  // Normally gone, the backend would leave the client with nothing to read from. After the notice,
  // its close must not be passed on to the client.
  backend.reset();
  EXPECT_TRUE(stays_silent(client.get())) << "neither forwarded nor closed";
  ::shutdown(client.get(), SHUT_WR);
  // Only the sending half was shut, so the client can still read and see the relay close its side.
  EXPECT_TRUE(at_end(client.get())) << "the client's end ends the connection";
}

TEST(GrokProxyTest, FrameSizeLimit) {
  RelayBed bed;
  ASSERT_TRUE(bed.start());
  auto [client, backend] = bed.pair();
  const std::string body(kMostRelayedFrame, 'x');
  // Sending and reading run at the same time, so the test cannot get stuck on full socket buffers.
  // The thread borrows `body` and the descriptor, and nothing between here and the join may return
  // early, because destroying a running std::thread ends the process.
  std::thread writer([fd = backend.get(), &body] { (void)os::send_all(fd, header_of(body.size()) + body); });
  const std::string got = read_n(client.get(), body.size() + 4);
  writer.join();
  EXPECT_EQ(got.size(), body.size() + 4);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two huge strings.
  EXPECT_TRUE(got == header_of(body.size()) + body);

  // One byte over the limit is judged from the header alone; only two bytes of the announced body
  // are ever sent.
  ASSERT_TRUE(os::send_all(backend.get(), header_of(kMostRelayedFrame + 1) + "xx"));
  EXPECT_TRUE(stays_silent(client.get())) << "nothing of the oversized frame";
}

TEST(GrokProxyTest, ClientWaitsSilentlyWithoutBackend) {
  RelayBed bed;
  ASSERT_TRUE(bed.start(false));
  UniqueFd client = connect_unix(bed.client_path);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(os::send_all(client.get(), frame_of(R"({"type":"register"})")));
  EXPECT_TRUE(stays_silent(client.get()));
  bed.proxy.stop();
  EXPECT_TRUE(at_end(client.get())) << "closed when the relay stops";
  // Stopping only asks the thread to end, so its finish is polled for.
  EXPECT_TRUE(eventually([&] { return bed.proxy.finished(); }));
  EXPECT_TRUE(fs::exists(bed.client_path)) << "the socket file stays";
}

TEST(GrokProxyTest, AtMostThirtyTwoConnections) {
  RelayBed bed;
  ASSERT_TRUE(bed.start());
  std::vector<std::pair<UniqueFd, UniqueFd>> live;
  for (std::size_t i = 0; i < kMostRelayedConnections; ++i) {
    // The pairs are kept in the vector because a dropped descriptor would close its connection and
    // free a place.
    live.push_back(bed.pair());
    ASSERT_TRUE(live.back().second.valid()) << i;
  }
  UniqueFd waiting = connect_unix(bed.client_path);
  ASSERT_TRUE(waiting.valid()) << "the listen queue takes it";
  EXPECT_FALSE(accept_within(bed.backend, std::chrono::milliseconds(200)).valid()) << "not relayed yet";
  // The backend's side of this pair stays open, so the client's end alone must free the place. The
  // waiting connection is then relayed, which the bytes sent through it confirm.
  live.front().first.reset();  // one client ends
  UniqueFd relayed = accept_within(bed.backend, std::chrono::seconds(10));
  ASSERT_TRUE(relayed.valid());
  ASSERT_TRUE(os::send_all(waiting.get(), "hi"));
  EXPECT_EQ(read_n(relayed.get(), 2), "hi");
}

TEST(GrokProxyTest, StopAndDropEndTheThread) {
  RelayBed bed;
  ASSERT_TRUE(bed.start());
  bed.proxy.stop();
  EXPECT_TRUE(eventually([&] { return bed.proxy.finished(); }));

  RelayBed dropped;
  ASSERT_TRUE(dropped.start());
  auto [client, backend] = dropped.pair();
  dropped.proxy = GrokProxy();  // drops the running relay and waits for its thread
  EXPECT_TRUE(at_end(client.get()));

  RelayBed taken;
  // Something that already exists at the client path makes the start fail with the system's error;
  // it is not replaced.
  fs::create_directory(taken.tmp.path() / "leader.sock");
  auto refused = start_grok_proxy(taken.client_path, taken.backend_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace zintu::provider_terminals::grok_proxy_test

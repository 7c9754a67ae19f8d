// Typing in a host terminal as a paired device meets it, beside tmux on the
// same machine in the same run:
// - keystroke to screen: the built `zintu-host serve` on a fresh data
//   directory runs a desktop terminal (its confined zsh); a device paired
//   over loopback watches the pane (compact frames) and types one character
//   per iteration; the time runs from sending the input to the first watched
//   frame whose cursor has moved past it (and, as counters, to the host's
//   answer to the input request, to that frame being read off the stream,
//   and the device's reading of it: its grid expanded into the buffer the
//   device keeps, then read into a snapshot). The reference is tmux: one
//   character sent by a control-mode client to a zsh in a detached session,
//   to the output notification that carries its echo;
// - the host's processor time while a device watches the idle terminal,
//   beside the same host with no watch (the once-a-second repeat frame);
// - a desktop terminal's start: from opening its session to the answer to
//   the first line typed, a 10,000-line history in its profile, beside the
//   same shell in a session without the sandbox, and beside the confined
//   shell whose history lock is zsh's own lock file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "control/operation.h"
#include "control/wire.h"
#include "environment/private_home.h"
#include "host_process.h"
#include "zintu/client/client.h"
#include "zintu/client/exchange.h"
#include "zintu/commands/action.h"
#include "zintu/commands/envelope.h"
#include "zintu/host/endpoint.h"
#include "zintu/invitation/invitation.h"
#include "zintu/json/reader.h"
#include "zintu/messages/messages.h"
#include "zintu/p2p/endpoint.h"
#include "zintu/terminal/session.h"
#include "zintu/terminal/snapshot_json.h"
#include "zintu/terminal_snapshot_codec/codec.h"
#include "zintu/test_support/temp_dir.h"
#include "zintu/wire/enroll.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/message.h"

namespace bench {
namespace {

namespace asio = boost::asio;
namespace remote = zintu::remote;
namespace wire = zintu::wire;
namespace p2p = zintu::p2p;
using zintu::Uuid;
using zintu::commands::Action;
using zintu::commands::CommandEnvelope;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStep = 20s;
// Characters typed before the line is cleared (Ctrl-U) and typing starts again.
constexpr int kLine = 40;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The standard output of `command`, run by the shell.
std::string output_of(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) fail("popen " + command);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) fail(command + " failed: " + out);
  return out;
}

const zintu::json::Value& at(const zintu::json::Value& v, std::string_view key) {
  const zintu::json::Value* m = zintu::json::member(v, key);
  if (m == nullptr) fail("no member " + std::string(key));
  return *m;
}

// A host serving a fresh data directory with one desktop terminal, and a
// device enrolled with it holding a session and a watch of that terminal.
class WatchedTerminal {
 public:
  explicit WatchedTerminal(bool watch) {
    const std::string data = tmp_.path("data");
    std::filesystem::create_directories(data + "/remote");
    std::ofstream(data + "/remote/transport.json")
        << R"({"relay_mode": "direct", "bind_addresses": ["127.0.0.1:0"]})";
    ::chmod((data + "/remote/transport.json").c_str(), 0600);
    host_.emplace(data);
    auto info = host_->connect();
    if (!info) fail(info.error());
    info_ = *info;

    auto snapshot = zintu::control::control_call(info_, zintu::control::Operation{zintu::control::Operation::Snapshot{}});
    if (!snapshot) fail(snapshot.error().message());
    const zintu::json::Value& desktop = at(*snapshot, "desktops").as_array().front();
    desktop_ = *Uuid::parse(at(desktop, "id").as_string());
    const Uuid owner = *Uuid::parse(at(desktop, "main_agent").as_string());
    auto opened = zintu::control::control_call(
        info_, zintu::control::Operation{zintu::control::Operation::Command{CommandEnvelope::create(
                   Action{Action::OpenWindow{.desktop = desktop_,
                                             .kind = zintu::domain::WindowKind::Terminal,
                                             .title = "Shell",
                                             .placement = {0, 0, 640, 480},
                                             .owner = owner}})}});
    if (!opened) fail(opened.error().message());
    window_ = *Uuid::parse(at(at(at(*opened, "receipt"), "created").as_array().front(), "Window").as_string());

    const std::string paired = output_of("ZINTU_DATA_DIR='" + data + "' HOME='" + data + "' " ZINTU_HOST_PROGRAM
                                         " pair --name Bench");
    auto reply = zintu::json::parse_value(paired);
    if (!reply) fail("pair printed " + paired);
    auto invitation = remote::parse_invitation(at(*reply, "invitation").as_string());
    if (!invitation) fail("invitation: " + invitation.error().text());

    runner_ = std::thread([this] { io_.run(); });
    auto endpoint = p2p::Endpoint::bind(io_.get_executor(),
                                        p2p::EndpointOptions{.key = p2p::SecretKey::generate(), .keep_alive = 2s});
    if (!endpoint) fail("bind: " + endpoint.error().text());
    endpoint_.emplace(std::move(*endpoint));
    run([&]() -> asio::awaitable<void> { co_await connect(*invitation); });
    if (watch) run([&]() -> asio::awaitable<void> { co_await start_watch(); });
  }
  ~WatchedTerminal() {
    if (endpoint_) asio::co_spawn(io_, endpoint_->close(), asio::use_future).get();
    work_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  HostProcess& host() { return *host_; }
  //! Per keystroke: until the host answered the input request, until the
  //! frame that showed the echo was read off the stream, and how long the
  //! device took to read that frame's grid.
  std::vector<double> input_ms, frame_ms, decode_ms;

  //! Types one character; the time until the watch shows the cursor past it.
  double keystroke() {
    double ms = 0;
    run([&]() -> asio::awaitable<void> { ms = co_await type_and_see(); });
    return ms;
  }

 private:
  template <class Make>
  void run(Make make) {
    asio::co_spawn(io_, make(), asio::use_future).get();
  }

  asio::awaitable<void> connect(const remote::Invitation& invitation) {
    p2p::PeerAddress peer{invitation.host.key.key(), {}};
    for (const remote::PeerAddress& address : invitation.host.addrs) {
      if (const auto* ip = std::get_if<remote::PeerAddress::Ip>(&address.v)) peer.addresses.insert(ip->address);
    }
    auto enrolling = co_await endpoint_->connect(peer, std::string(remote::kEnrollAlpn), kStep);
    if (!enrolling) fail("connect: " + enrolling.error().text());
    wire::EnrollRequest request;
    request.protocol = 1;
    request.invitation = invitation.id;
    request.secret = invitation.secret;
    request.device_name = "Bench";
    auto stream = co_await enrolling->open_bi();
    if (!stream) fail("open: " + stream.error().text);
    auto json = wire::encode_message(request, 1 << 20);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json->data()), json->size());
    if (auto written = co_await wire::write_frame(stream->send, bytes, nullptr, kStep); !written) fail("enroll write");
    auto frame = co_await wire::read_frame(stream->receive, 1 << 20, 0, kStep);
    if (!frame || !*frame) fail("enroll answer");
    remote::close_connection(*enrolling);

    auto connection = co_await endpoint_->connect(peer, std::string(remote::kRemoteAlpn), kStep);
    if (!connection) fail("session: " + connection.error().text());
    session_.emplace(remote::ViewerSession{std::move(*connection), remote::HostLimits{}});
    const wire::Request hello{wire::Request::Hello{1, "zintu-bench"}};
    if (auto greeted = co_await remote::client::request(*session_, hello); !greeted) fail("hello");
    // The terminal's pane has a generation once its shell runs.
    const auto deadline = Clock::now() + kStep;
    while (generation_ == 0) {
      if (Clock::now() > deadline) fail("the terminal did not start");
      const wire::Request read{wire::Request::NativeDesktop{{desktop_, {window_}, {}}}};
      auto answer = co_await remote::client::request(*session_, read);
      if (!answer) fail("native desktop: " + answer.error().text());
      const auto& frame = std::get<wire::Response::NativeDesktop>(answer->response.v).frame;
      generation_ = frame.panes.at(0).generation;
    }
  }

  asio::awaitable<void> start_watch() {
    const wire::Request watch{wire::Request::WatchNativeTerminalCompact{{desktop_, window_, generation_}}};
    auto watching = co_await remote::client::exchange(*session_, watch, false);
    if (!watching) fail("watch: " + watching.error().text());
    watch_.emplace(std::move(watching->stream));
    // The cursor after the prompt: where two frames a heartbeat apart agree.
    auto seen = Clock::now();
    int previous = -1;
    for (;;) {
      cursor_ = co_await next_cursor();
      const bool quiet = Clock::now() - seen > 900ms;
      seen = Clock::now();
      if (cursor_ > 0 && cursor_ == previous && quiet) break;
      previous = cursor_;
    }
    start_col_ = cursor_;
  }

  // The cursor column of the next watched frame.
  asio::awaitable<int> next_cursor() {
    auto frame = co_await wire::read_frame(watch_->receive(), 1 << 24, 0, kStep);
    if (!frame || !*frame) fail("the watch ended");
    read_at_ = Clock::now();
    auto answer = wire::decode_message<wire::Response>((**frame).json);
    if (!answer) fail("watch answer");
    const auto* compressed = std::get_if<wire::Response::NativeDesktopCompressed>(&answer->v);
    if (compressed == nullptr) fail("watch answered something else");
    auto native = wire::decode_compressed_native_frame(compressed->frame);
    if (!native) fail(native.error());
    const auto* terminal = std::get_if<wire::NativePaneContent::Terminal>(&native->panes.at(0).content.v);
    if (terminal == nullptr) fail("the pane shows no terminal");
    if (auto grid = zintu::terminal_snapshot_codec::decode_terminal_snapshot_text(terminal->snapshot, grid_); !grid) {
      fail("compact grid");
    }
    auto snapshot = zintu::terminal::terminal_snapshot_from_json(grid_);
    if (!snapshot) fail("grid");
    decoded_ms_ = ms_since(read_at_);
    co_return snapshot->cursor.col;
  }

  asio::awaitable<void> send_bytes(std::string_view text) {
    const wire::Request input{wire::Request::NativeInput{wire::NativeInputRequest{
        desktop_, window_, generation_,
        wire::NativePaneInput{wire::NativePaneInput::TerminalBytes{std::vector<std::uint8_t>(text.begin(), text.end())}}}}};
    auto answer = co_await remote::client::request(*session_, input);
    if (!answer) fail("input: " + answer.error().text());
  }

  asio::awaitable<double> type_and_see() {
    if (typed_ == kLine) {
      co_await send_bytes("\x15");
      while (cursor_ != start_col_) cursor_ = co_await next_cursor();
      typed_ = 0;
    }
    const char c = static_cast<char>('a' + typed_ % 26);
    const auto start = Clock::now();
    co_await send_bytes(std::string_view(&c, 1));
    input_ms.push_back(ms_since(start));
    while (cursor_ != start_col_ + typed_ + 1) cursor_ = co_await next_cursor();
    const double seen = ms_since(start);
    frame_ms.push_back(std::chrono::duration<double, std::milli>(read_at_ - start).count());
    decode_ms.push_back(decoded_ms_);
    ++typed_;
    co_return seen;
  }

  zintu::test_support::TempDir tmp_;
  std::optional<HostProcess> host_;
  zintu::control::ConnectionInfo info_;
  Uuid desktop_, window_;
  std::uint64_t generation_ = 0;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  std::optional<p2p::Endpoint> endpoint_;
  std::optional<remote::ViewerSession> session_;
  std::optional<wire::StreamPair> watch_;
  int cursor_ = 0, start_col_ = 0, typed_ = 0;
  Clock::time_point read_at_;
  //! The last grid's text; its storage serves the next.
  std::string grid_;
  double decoded_ms_ = 0;
};

// A zsh in a detached tmux session of a server of its own, and a
// control-mode client of it whose output notifications show the echo.
class TmuxTerminal {
 public:
  TmuxTerminal() {
    socket_ = "zintu-bench-" + std::to_string(::getpid());
    output_of("tmux -L " + socket_ + " -f /dev/null new-session -d -x 80 -y 24 'zsh -f'");
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("tmux", "tmux", "-L", socket_.c_str(), "-C", "attach", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // The prompt first.
    std::this_thread::sleep_for(300ms);
    drain();
  }
  ~TmuxTerminal() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
    (void)std::system(("tmux -L " + socket_ + " kill-server 2>/dev/null").c_str());
  }

  double keystroke() {
    if (typed_ == kLine) {
      command("send-keys C-u");
      std::this_thread::sleep_for(100ms);
      drain();
      typed_ = 0;
    }
    const char c = static_cast<char>('a' + typed_ % 26);
    const auto start = Clock::now();
    command(std::string("send-keys ") + c);
    wait_for("%output", std::string(1, c));
    ++typed_;
    return ms_since(start);
  }

 private:
  void command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("tmux write");
  }
  // Reads lines until a "%output %PANE DATA" whose data holds `has`.
  void wait_for(const std::string& start, const std::string& has) {
    for (;;) {
      std::size_t end;
      while ((end = pending_.find('\n')) == std::string::npos) read_some(-1);
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.starts_with(start + " ")) continue;
      const std::size_t data = line.find(' ', start.size() + 1);
      if (data != std::string::npos && line.find(has, data + 1) != std::string::npos) return;
    }
  }
  bool read_some(int timeout_ms) {
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) fail("tmux ended");
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void drain() {
    while (read_some(50)) {
    }
    pending_.clear();
  }

  std::string socket_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
  int typed_ = 0;
};

void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

// Each iteration's time is its keystroke's alone (clearing the line is not
// counted). Keys come kTypingGap apart, as a quick typist's do: typed back
// to back, each would follow the previous echo's frame within the 16 ms in
// which changes are folded into the next tick's frame.
constexpr auto kTypingGap = 40ms;

template <class Terminal>
void keystrokes(benchmark::State& state, Terminal& terminal) {
  std::vector<double> ms;
  for (auto _ : state) {
    std::this_thread::sleep_for(kTypingGap);
    ms.push_back(terminal.keystroke());
    state.SetIterationTime(ms.back() / 1000);
  }
  report(state, ms);
}

void BM_KeystrokeToScreen_Zintu(benchmark::State& state) {
  WatchedTerminal terminal(true);
  keystrokes(state, terminal);
  state.counters["input_answered_p50_ms"] = median(terminal.input_ms);
  state.counters["frame_read_p50_ms"] = median(terminal.frame_ms);
  state.counters["device_decode_p50_ms"] = median(terminal.decode_ms);
}
BENCHMARK(BM_KeystrokeToScreen_Zintu)->Iterations(200)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_KeystrokeToScreen_Tmux(benchmark::State& state) {
  TmuxTerminal terminal;
  keystrokes(state, terminal);
}
BENCHMARK(BM_KeystrokeToScreen_Tmux)->Iterations(200)->Unit(benchmark::kMillisecond)->UseManualTime();

// The host's processor time over 5 seconds of an idle terminal, as a share
// of one core; arg 1 with a device watching it, 0 without.
void BM_IdleTerminalHostCpu(benchmark::State& state) {
  WatchedTerminal terminal(state.range(0) == 1);
  std::this_thread::sleep_for(2s);  // past the shell's start
  double share = 0;
  for (auto _ : state) {
    const double before = terminal.host().cpu_seconds();
    std::this_thread::sleep_for(5s);
    share = (terminal.host().cpu_seconds() - before) / 5.0;
  }
  state.counters["core_percent"] = share * 100;
}
BENCHMARK(BM_IdleTerminalHostCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A desktop terminal's start, as the host's launch worker makes it: arg 0
// 1 for the sandbox (0: the same shell in a session of its own), arg 1 1
// for the history lock the host sets (0: zsh's own lock file). Each
// iteration opens the session, types a line once the prompt shows, and
// stops at its answer; the session is closed outside the time.
void BM_DesktopTerminalStart(benchmark::State& state) {
  zintu::test_support::TempDir tmp;
  const std::filesystem::path folder = tmp.dir("work");
  const zintu::Uuid desktop = zintu::new_id();
  auto command = zintu::environment::desktop_shell_command(folder, tmp.dir("data"), desktop);
  if (!command) fail(command.error().report());
  {
    std::ofstream history(command->env.at("HISTFILE"));
    for (int i = 0; i < 10000; ++i) history << "echo line " << i << "\n";
  }
  if (state.range(0) == 0) command->grant.reset();
  if (state.range(1) == 0) {
    std::string& line = command->args.back();
    const std::size_t at = line.find(" -o HIST_FCNTL_LOCK");
    if (at == std::string::npos) fail("no history lock option in " + line);
    line.erase(at, std::string_view(" -o HIST_FCNTL_LOCK").size());
  }
  const auto shows = [](zintu::terminal::TerminalSession& s, std::string_view text, Clock::time_point deadline) {
    while (s.snapshot().plain_text.find(text) == std::string::npos) {
      if (Clock::now() > deadline) fail("the terminal showed no " + std::string(text) + ":\n" + s.snapshot().plain_text);
      std::this_thread::sleep_for(1ms);
    }
  };
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto session = zintu::terminal::spawn_terminal_session(*command, 30, 90, zintu::terminal::kDefaultColors);
    if (!session) fail(session.error().report());
    shows(*session, "work >", start + kStep);
    if (!session->write_terminal_input("echo an$((6*7))swer\r")) fail("typing");
    shows(*session, "an42swer", start + kStep);
    ms.push_back(ms_since(start));
    state.SetIterationTime(ms.back() / 1000);
    (void)session->terminate();
  }
  report(state, ms);
}
BENCHMARK(BM_DesktopTerminalStart)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();

// The request server over real sessions on loopback QUIC with a real device
// registry and a scripted host: the request frame's refusals, Hello and the
// spaces flag, the session's permits and channel counts, revocation, the
// uploads, the answer checks, and the native input loop.
#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include "session/harness.h"
#include "zintu/json/reader.h"
#include "zintu/session/request_server.h"
#include "zintu/wire/message.h"

namespace zintu::remote::session_test {
namespace {

using wire::ErrorCode;
using wire::Request;
using wire::Response;

class RequestHost final : public ScriptedHandler {
 public:
  std::optional<std::uint32_t> hosting_enabled() override { return hosting ? std::optional<std::uint32_t>(2) : std::nullopt; }
  HandlerResult<wire::LauncherOptions> launcher_options(const SessionCaller&, wire::LauncherRequest) override {
    wire::LauncherOptions options;
    options.desktop = id(99);  // not the desktop asked for
    return options;
  }
  HandlerResult<void> native_input(const SessionCaller&, wire::NativeInputRequest request) override {
    std::lock_guard lock(mu);
    inputs.push_back(request.generation);
    return {};
  }
  // The watched pane's frame, so that watches stay open.
  HandlerResult<wire::NativeDesktopFrame> native_desktop(const SessionCaller&,
                                                         wire::NativeDesktopRequest request) override {
    wire::NativeDesktopFrame frame{request.desktop, 1, {}, {}};
    frame.panes.push_back({request.windows.at(0), 1,
                           {wire::NativePaneContent::Terminal{*json::parse_value(
                               R"({"rows":1,"cols":1,"lines":[{"cells":[{"text":"a","width":1}]}],"cursor":{"row":0,"col":1},"plain_text":"a"})")}}});
    return frame;
  }
  HandlerResult<TerminalWatch> watch_native_terminal(const SessionCaller&, wire::NativeTerminalRequest) override {
    auto [sender, receiver] = async::watch<std::monostate>({});
    std::lock_guard lock(mu);
    watch_senders.push_back(std::move(sender));
    return TerminalWatch{std::make_shared<async::WatchReceiver<std::monostate>>(std::move(receiver))};
  }
  HandlerResult<void> begin_upload(const SessionCaller&, wire::UploadRequest) override { return {}; }
  HandlerResult<void> receive_upload(const SessionCaller&, wire::UploadRequest,
                                     std::vector<wire::UploadPiece> files) override {
    std::lock_guard lock(mu);
    delivered += files.size();
    return {};
  }
  HandlerResult<void> native_attachment_target(const SessionCaller&, wire::NativeUploadRequest) override { return {}; }
  HandlerResult<wire::Snapshot> device_state_view(const SessionCaller&) override {
    return std::unexpected(HostCallbackError::denied(denial));
  }
  HandlerResult<std::string> deliver_attachments(const SessionCaller&, wire::NativeUploadRequest,
                                                 std::vector<wire::UploadPiece>) override {
    return references;
  }

  std::atomic<bool> hosting{true};
  std::string references = "refs";
  std::string denial = "Desktop viewing denied";
  std::mutex mu;
  std::vector<std::uint64_t> inputs;
  std::vector<async::WatchSender<std::monostate>> watch_senders;
  std::size_t delivered = 0;
};

struct Served {
  explicit Served(HostLimits limits = {}, std::shared_ptr<async::Clock> timers = nullptr)
      : host(limits, {}, handler, std::move(timers)) {
    host.enroll(viewer.key, id(1));
    host.start([this](p2p::BiStream stream, std::shared_ptr<RemoteHostState> state,
                      std::shared_ptr<RemoteSession> s) {
      session = s;
      return serve_request_stream(std::move(stream), std::move(state), std::move(s));
    });
    connection.emplace(*viewer.dial(host, std::string(kSessionAlpn)));
  }
  ~Served() {
    if (connection) host.loop.run([this] { return viewer.endpoint.close(); });
  }

  p2p::BiStream open() {
    auto stream = host.loop.run([this] { return connection->open_bi(); });
    if (!stream) throw std::runtime_error(stream.error().text);
    return std::move(*stream);
  }
  //! Writes one frame. A host that refused a request already may have
  //! stopped the stream under the write: that is no failure of the test.
  void write_raw(p2p::BiStream& stream, const std::string& json, std::size_t payload = 0) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(payload, 1);
    auto written = host.loop.run([&] {
      return wire::write_frame(stream.send, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                               bytes, std::chrono::seconds(10));
    });
    static_cast<void>(written);
  }
  template <class T>
  void write(p2p::BiStream& stream, const T& message, std::size_t payload = 0) {
    write_raw(stream, *wire::encode_message(message, 1 << 24), payload);
  }
  //! The next answer on the stream; nothing at its end.
  std::optional<Response> next(p2p::BiStream& stream) {
    auto frame = host.loop.run([&] { return wire::read_frame(stream.receive, 1 << 24, 0, std::chrono::seconds(20)); });
    if (!frame) return std::nullopt;
    if (!*frame) return std::nullopt;
    auto answer = wire::decode_message<Response>((*frame)->json);
    if (!answer) throw std::runtime_error(answer.error().text());
    return std::move(*answer);
  }
  //! A request on a stream of its own and its answer.
  std::optional<Response> ask(const Request& request) {
    auto stream = open();
    write(stream, request);
    return next(stream);
  }
  //! "Code: message" of an Error answer, the variant's name otherwise.
  static std::string said(const std::optional<Response>& answer) {
    if (!answer) return "<end>";
    if (const auto* e = std::get_if<Response::Error>(&answer->v)) {
      return fmt::format("{}: {}", wire::error_code_name(e->code), e->message);
    }
    return std::string(wire::response_name(*answer));
  }
  std::string said_to(const Request& request) { return said(ask(request)); }
  //! A long-lived channel: its stream after the first answer `expect`.
  p2p::BiStream channel(const Request& request, std::string_view expect) {
    auto stream = open();
    write(stream, request);
    EXPECT_EQ(said(next(stream)), expect);
    return stream;
  }

  std::shared_ptr<RequestHost> handler = std::make_shared<RequestHost>();
  Host host;
  Viewer viewer{host.loop};
  std::optional<p2p::Connection> connection;
  std::shared_ptr<RemoteSession> session;
};

Request hello(std::uint32_t protocol, std::string client) { return Request{Request::Hello{protocol, std::move(client)}}; }
Request ping() { return Request{Request::Ping{}}; }
Request subscribe() { return Request{Request::Subscribe{}}; }
Request open_native_input() { return Request{Request::OpenNativeInput{}}; }
Request watch() { return Request{Request::WatchNativeTerminal{wire::NativeTerminalRequest{id(5), id(6), 1}}}; }
Request upload(std::uint64_t bytes) {
  return Request{Request::UploadAttachments{wire::UploadRequest{id(7), id(8), {{"a.txt", bytes}}}}};
}
Request native_upload(std::uint64_t bytes) {
  return Request{Request::NativeUploadAttachments{wire::NativeUploadRequest{{id(5), id(6), id(9), 1}, {{"a.txt", bytes}}}}};
}

TEST(RequestServer, TheRequestFrameIsBoundedAndChecked) {
  const std::string ping_json = *wire::encode_message(ping(), 1024);
  Served s(HostLimits{.max_request_bytes = 64, .request_timeout = std::chrono::milliseconds(400)});
  {
    auto stream = s.open();
    s.write_raw(stream, ping_json + std::string(64 - ping_json.size(), ' '));
    EXPECT_EQ(Served::said(s.next(stream)), "Pong") << "exactly the limit";
  }
  const struct {
    std::string json;
    std::size_t payload;
    std::string said;
  } cases[] = {
      {ping_json + std::string(65 - ping_json.size(), ' '), 0, "TooLarge: request exceeds 64 bytes"},
      {ping_json, 1, "TooLarge: request exceeds 0 bytes"},
      {R"({"Nope":1})", 0, ""},
  };
  for (const auto& c : cases) {
    auto stream = s.open();
    s.write_raw(stream, c.json, c.payload);
    const std::string got = Served::said(s.next(stream));
    if (c.said.empty()) {
      EXPECT_EQ(got.rfind("InvalidRequest: malformed payload: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.said);
    }
  }
  {
    auto stream = s.open();
    ASSERT_TRUE(stream.send.finish());
    EXPECT_EQ(Served::said(s.next(stream)), "InvalidRequest: empty request");
  }
  {
    auto stream = s.open();
    const std::uint8_t first[] = {0};
    s.host.loop.run([&] { return stream.send.write_all(first); });
    EXPECT_EQ(Served::said(s.next(stream)), "Timeout: request not received in time");
  }
  {
    // A header announcing 50 bytes, 10 of them, then the end: nothing is
    // answered, and the device reads the end of the stream rather than
    // waiting out its own bound.
    auto stream = s.open();
    std::vector<std::uint8_t> cut = {0, 0, 0, 50, 0, 0, 0, 0};
    cut.resize(cut.size() + 10, '{');
    s.host.loop.run([&] { return stream.send.write_all(cut); });
    ASSERT_TRUE(stream.send.finish());
    auto end = s.host.loop.run([&] { return wire::read_frame(stream.receive, 1 << 24, 0, std::chrono::seconds(20)); });
    ASSERT_TRUE(end) << end.error().text();
    EXPECT_FALSE(end->has_value());
  }
}

TEST(RequestServer, HelloChecksItsProtocolAndIdentifierAndSetsTheSpacesFlag) {
  Served s;
  EXPECT_EQ(s.said_to(hello(2, "viewer/3")), "Unsupported: host speaks protocol 1");
  EXPECT_EQ(s.said_to(hello(1, std::string(257, 'v'))), "InvalidRequest: client identifier too long");
  EXPECT_EQ(s.said_to(hello(1, std::string(256, 'v'))), "Welcome");
  const struct {
    const char* client;
    bool spaces;
  } cases[] = {
      {"viewer/3 spaces", true},
      {"viewer/3 spaces-beta", false},
      {"viewer/3 spaces", true},
      {"viewerspaces", false},
  };
  for (const auto& c : cases) {
    auto answer = s.ask(hello(1, c.client));
    ASSERT_TRUE(answer);
    const auto& welcome = std::get<Response::Welcome>(answer->v);
    EXPECT_EQ(welcome.protocol, 1u);
    EXPECT_EQ(welcome.host_name, "Desk");
    EXPECT_EQ(welcome.device, id(1));
    EXPECT_EQ(s.session->spaces, c.spaces) << c.client;
  }
}

TEST(RequestServer, NativeChannelsHoldRequestPermitsWhileSubscriptionsDoNot) {
  Served s(HostLimits{.max_concurrent_requests = 4});
  auto events = s.channel(subscribe(), "Subscribed");
  std::vector<p2p::BiStream> open;
  open.push_back(s.channel(open_native_input(), "NativeInputReady"));
  open.push_back(s.channel(open_native_input(), "NativeInputReady"));
  open.push_back(s.channel(watch(), "NativeTerminalWatching"));
  open.push_back(s.channel(watch(), "NativeTerminalWatching"));
  EXPECT_EQ(s.said_to(ping()), "Busy: too many concurrent requests");
  // One native input stream ends: its permit comes back.
  ASSERT_TRUE(open[0].send.finish());
  EXPECT_EQ(Served::said(s.next(open[0])), "<end>");
  ASSERT_TRUE(eventually([&] { return s.session->native_inputs == 1; }));
  EXPECT_EQ(s.said_to(ping()), "Pong");
}

TEST(RequestServer, ChannelCountsRefuseTheOneTooManyUntilOneEnds) {
  Served s;
  auto first = s.channel(subscribe(), "Subscribed");
  EXPECT_EQ(s.said_to(subscribe()), "Busy: subscription limit reached");
  ASSERT_TRUE(first.send.finish());
  EXPECT_EQ(Served::said(s.next(first)), "<end>");
  ASSERT_TRUE(eventually([&] { return s.session->subscriptions == 0; }));
  auto again = s.channel(subscribe(), "Subscribed");

  auto a = s.channel(open_native_input(), "NativeInputReady");
  auto b = s.channel(open_native_input(), "NativeInputReady");
  EXPECT_EQ(s.said_to(open_native_input()), "Busy: native input stream already open");
  auto c = s.channel(watch(), "NativeTerminalWatching");
  auto d = s.channel(watch(), "NativeTerminalWatching");
  EXPECT_EQ(s.said_to(watch()), "Busy: terminal watch limit reached");
  ASSERT_TRUE(a.send.finish());
  ASSERT_TRUE(eventually([&] { return s.session->native_inputs == 1; }));
  auto e = s.channel(open_native_input(), "NativeInputReady");
  {
    std::lock_guard lock(s.handler->mu);
    s.handler->watch_senders.erase(s.handler->watch_senders.begin());
  }
  ASSERT_TRUE(eventually([&] { return s.session->terminal_watches == 1; }));
  auto f = s.channel(watch(), "NativeTerminalWatching");
}

TEST(RequestServer, HostAnswersAreCheckedAndCapabilitiesFollowHosting) {
  Served s;
  EXPECT_EQ(s.said_to(Request{Request::LauncherOptions{wire::LauncherRequest{id(5)}}}),
            "Failed: Invalid launcher choices");
  auto capabilities = s.ask(Request{Request::NativeCapabilities{}});
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(std::get<Response::NativeCapabilities>(capabilities->v).version, 2u);
  s.handler->hosting = false;
  EXPECT_EQ(s.said_to(Request{Request::NativeCapabilities{}}), "Unsupported: not supported by this host");
  EXPECT_EQ(s.said_to(open_native_input()), "Unsupported: not supported by this host");
}

TEST(RequestServer, ALongRefusalIsCutAtACharacterBoundaryWithAnEllipsis) {
  Served s;
  EXPECT_EQ(s.said_to(Request{Request::Snapshot{}}), "Denied: Desktop viewing denied");
  // 5,001 bytes: one ASCII letter, then two-byte characters, so that byte
  // 4,096 falls inside a character.
  std::string two_bytes;
  for (int i = 0; i < 2500; ++i) two_bytes += "\u00e9";
  s.handler->denial = "a" + two_bytes;
  ASSERT_EQ(s.handler->denial.size(), 5001u);
  auto answer = s.ask(Request{Request::Snapshot{}});
  ASSERT_TRUE(answer);
  const auto* error = std::get_if<Response::Error>(&answer->v);
  ASSERT_TRUE(error) << s.said(answer);
  EXPECT_EQ(error->code, ErrorCode::Denied);
  EXPECT_EQ(error->message, s.handler->denial.substr(0, 4095) + "\u2026");
  EXPECT_EQ(error->message.size(), 4095u + 3u);
}

TEST(RequestServer, ARevokedDeviceIsRefusedOnEveryRequest) {
  Served s;
  EXPECT_EQ(s.said_to(ping()), "Pong");
  ASSERT_TRUE(s.host.registry->revoke_device(id(1)));
  for (const Request& r : {ping(), subscribe(), hello(1, "viewer"), upload(3)}) {
    EXPECT_EQ(s.said_to(r), "Revoked: device is revoked");
  }
}

TEST(RequestServer, UploadsCheckTheirBytesTheirPermitsAndTheDeviceAgain) {
  Served s;
  const struct {
    std::size_t sent;
    std::string said;
  } cases[] = {
      {5, "AttachmentsAdded"},
      {4, "InvalidRequest: Incomplete attachment upload"},
      {6, "InvalidRequest: Attachment upload interrupted or too large"},
  };
  for (const auto& c : cases) {
    auto stream = s.channel(upload(5), "UploadReady");
    s.write_raw(stream, "", c.sent);
    EXPECT_EQ(Served::said(s.next(stream)), c.said) << c.sent;
  }
  EXPECT_EQ(s.handler->delivered, 1u);

  // Two uploads hold the host's two permits.
  auto first = s.channel(upload(5), "UploadReady");
  auto second = s.channel(native_upload(5), "UploadReady");
  EXPECT_EQ(s.said_to(upload(5)), "Busy: Another attachment upload is running");
  EXPECT_EQ(s.said_to(Request{Request::AttachHostFiles{}}), "Busy: Another attachment upload is running");
  s.write_raw(first, "", 5);
  EXPECT_EQ(Served::said(s.next(first)), "AttachmentsAdded");

  // Revoked while the bytes are on their way: refused before delivery.
  s.handler->references = std::string(kMaxAttachmentReferences + 1, 'r');
  ASSERT_TRUE(s.host.registry->revoke_device(id(1)));
  s.write_raw(second, "", 5);
  EXPECT_EQ(Served::said(s.next(second)), "Revoked: device is revoked");
  EXPECT_EQ(s.handler->delivered, 2u);
}

TEST(RequestServer, NativeUploadReferencesAreBounded) {
  Served s;
  s.handler->references = std::string(kMaxAttachmentReferences, 'r');
  auto fits = s.channel(native_upload(2), "UploadReady");
  s.write_raw(fits, "", 2);
  EXPECT_EQ(Served::said(s.next(fits)), "NativeAttachmentsAdded");
  s.handler->references += "r";
  auto over = s.channel(native_upload(2), "UploadReady");
  s.write_raw(over, "", 2);
  EXPECT_EQ(Served::said(s.next(over)), "TooLarge: Attachment references exceed limits");
}

TEST(RequestServer, AnUploadFrameThatNeverComesTimesOutOnTheHostsClock) {
  auto clock = std::make_shared<async::ManualClock>();
  Served s({}, clock);
  auto stream = s.channel(upload(5), "UploadReady");
  ASSERT_TRUE(eventually([&] { return clock->sleepers() >= 1; }));
  clock->advance(kUploadFrameTime);
  EXPECT_EQ(Served::said(s.next(stream)), "InvalidRequest: Attachment upload interrupted or too large");
}

wire::NativeInputRequest terminal_bytes(std::uint64_t generation, std::vector<std::uint8_t> bytes) {
  return wire::NativeInputRequest{id(5), id(6), generation,
                                  wire::NativePaneInput{wire::NativePaneInput::TerminalBytes{std::move(bytes)}}};
}

TEST(NativeInput, InputsAreConfirmedInOrderAndRefusalsEndTheStream) {
  Served s;
  auto stream = s.channel(open_native_input(), "NativeInputReady");
  for (std::uint64_t g = 1; g <= 3; ++g) s.write(stream, terminal_bytes(g, {'a'}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Served::said(s.next(stream)), "NativeInputAccepted");
  EXPECT_EQ(s.handler->inputs, (std::vector<std::uint64_t>{1, 2, 3}));

  const struct {
    std::function<void(p2p::BiStream&)> send;
    std::string said;
  } cases[] = {
      {[&](p2p::BiStream& st) { s.write(st, terminal_bytes(4, {})); },
       "InvalidRequest: terminal input requires 1 to 4096 bytes"},
      {[&](p2p::BiStream& st) { s.write(st, ping()); }, "InvalidRequest: invalid native input"},
      {[&](p2p::BiStream& st) { s.write(st, terminal_bytes(4, {'a'}), 1); }, "<end>"},
  };
  for (const auto& c : cases) {
    auto st = s.channel(open_native_input(), "NativeInputReady");
    c.send(st);
    EXPECT_EQ(Served::said(s.next(st)), c.said);
    EXPECT_EQ(Served::said(s.next(st)), "<end>") << c.said;
    ASSERT_TRUE(eventually([&] { return s.session->native_inputs == 1; }));
  }
}

TEST(NativeInput, FramesUpToTheRequestLimitAreRead) {
  const std::string input = *wire::encode_message(terminal_bytes(1, {'a'}), 1 << 20);
  Served s(HostLimits{.max_request_bytes = 256});
  auto stream = s.channel(open_native_input(), "NativeInputReady");
  s.write_raw(stream, input + std::string(256 - input.size(), ' '));
  EXPECT_EQ(Served::said(s.next(stream)), "NativeInputAccepted");
  s.write_raw(stream, input + std::string(257 - input.size(), ' '));
  EXPECT_EQ(Served::said(s.next(stream)), "<end>");
}

TEST(NativeInput, RevocationEndsTheLoopWithoutAnAnswer) {
  Served s;
  auto idle = s.channel(open_native_input(), "NativeInputReady");
  auto dropped = s.channel(open_native_input(), "NativeInputReady");
  // The registry shows the revocation: a frame read is dropped unanswered.
  ASSERT_TRUE(s.host.registry->revoke_device(id(1)));
  s.write(dropped, terminal_bytes(1, {'a'}));
  EXPECT_EQ(Served::said(s.next(dropped)), "<end>");
  EXPECT_TRUE(s.handler->inputs.empty());
  // The session signal ends an idle loop at its wait.
  s.session->signal.raise();
  EXPECT_EQ(Served::said(s.next(idle)), "<end>");
}

}  // namespace
}  // namespace zintu::remote::session_test

#include "control/wire.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/unique_fd.h"

namespace zintu::control::wire_test {
namespace {

struct Pair {
  UniqueFd a;
  UniqueFd b;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string header(std::uint32_t len) {
  return {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
          static_cast<char>(len)};
}

TEST(ControlFrame, LengthBounds) {
  struct Case {
    std::uint32_t len;
    std::size_t limit;
    bool ok;
  };
  const Case cases[] = {{0, kRequestLimit, false},
                        {1, kRequestLimit, true},
                        {kRequestLimit, kRequestLimit, true},
                        {kRequestLimit + 1, kRequestLimit, false},
                        {kReplyLimit, kReplyLimit, true},
                        {kReplyLimit + 1, kReplyLimit, false}};
  for (const Case& c : cases) {
    Pair p = socket_pair();
    std::thread writer([&] {
      std::string frame = header(c.len);
      if (c.ok) frame.append(c.len, 'x');
      ::send(p.a.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
    });
    auto body = read_control_frame(p.b.get(), c.limit);
    writer.join();
    if (c.ok) {
      ASSERT_TRUE(body) << c.len << ": " << body.error().message();
      EXPECT_EQ(body->size(), c.len);
    } else {
      ASSERT_FALSE(body) << c.len;
      EXPECT_EQ(body.error().message(), kMessageTooLarge) << c.len;
      EXPECT_EQ(oversized_frame_length(body.error()), c.len == 0 ? std::nullopt : std::optional<std::uint64_t>(c.len));
    }
  }
}

TEST(ControlFrame, EndOfStreamInsideAFrame) {
  for (std::string sent : {std::string("\0\0", 2), header(10) + "short"}) {
    Pair p = socket_pair();
    ::send(p.a.get(), sent.data(), sent.size(), MSG_NOSIGNAL);
    p.a.reset();
    auto body = read_control_frame(p.b.get(), kRequestLimit);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "failed to fill whole buffer");
  }
}

TEST(ControlReply, OkValueOrTopLevelErrorOnly) {
  EXPECT_EQ(reply_to_json(json::Value(json::Array{1, "a"})), R"({"ok":true,"value":[1,"a"]})");
  AppError wrapped = AppError::wrap(AppError::from_text("inner cause"), "Outer message");
  EXPECT_EQ(reply_to_json(std::unexpected(wrapped)), R"({"ok":false,"error":"Outer message"})");
}

// A command's reply written from its shared result reads as the object it
// stands for: the receipt, then the result's values.
TEST(ControlReply, AwaitedCommandReplyReadsAsItsObject) {
  const json::Value receipt = *json::parse_value(R"({"id":"c","revision":3,"created":[],"effects":[{"A":1}]})");
  const std::vector<json::Array> results = {
      json::Array{},
      json::Array{*json::parse_value(R"({"content":[{"Text":{"text":"quote \" slash \\ line \n tab \t \u0001"}}],)"
                                     R"("structured":null,"is_error":false,"truncated":true})")},
      json::Array{json::Value(std::string(300 * 1024, 'x')), json::Value(nullptr), json::Value(7)},
  };
  for (const json::Array& result : results) {
    json::Object object;
    object.push_back("receipt", receipt);
    object.push_back("result", json::Value(result));
    EXPECT_EQ(reply_to_json(AwaitedCommandReply{receipt, std::make_shared<const json::Array>(result)}),
              reply_to_json(json::Value(std::move(object))))
        << result.size();
  }
}

TEST(ControlFile, ReadsAnIpAddressAndTokenOnly) {
  auto v6 = connection_info_from_slice(R"({"address":"[::1]:4100","token":"t"})");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->address.to_string(), "[::1]:4100");
  auto array = connection_info_from_slice(R"(["127.0.0.1:4100","t"])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(connection_info_to_json(*array), R"({"address":"127.0.0.1:4100","token":"t"})");

  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"address":"localhost:4100","token":"t"})", "invalid socket address syntax at line 1 column 27"},
      {R"({"address":"127.0.0.1:65536","token":"t"})", "invalid socket address syntax at line 1 column 28"},
      {R"({"address":4100,"token":"t"})", "invalid type: integer `4100`, expected socket address at line 1 column 15"},
      {R"(["127.0.0.1:4100"])", "invalid length 1, expected struct ConnectionInfo with 2 elements at line 1 column 18"},
      {R"(["127.0.0.1:4100","t",1])", "trailing characters at line 1 column 23"},
      {R"({"address":"127.0.0.1:4100","token":"t","pid":1})",
       "unknown field `pid`, expected `address` or `token` at line 1 column 45"},
  };
  for (const auto& [text, want] : refused) {
    auto r = connection_info_from_slice(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
}

TEST(ControlCall, RefusesAddressesOffTheMachineBeforeConnecting) {
  for (std::string_view text : {"10.0.0.1:80", "[::ffff:127.0.0.1]:80"}) {
    auto r = control_call(ConnectionInfo{*os::SocketAddress::parse(text), "t"}, Operation{Operation::Snapshot{}});
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), kNotLocal) << text;
  }
}

// A socket listening on a port of 127.0.0.1 that the system chose; with
// `window`, the connections it accepts take that many bytes at most before
// their reader reads.
struct Listener {
  UniqueFd fd;
  os::SocketAddress address;
};
Listener listen_on_loopback(std::optional<int> window = std::nullopt) {
  Listener listener{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
  if (window) ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_RCVBUF, &*window, sizeof *window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.fd.get(), 1), 0);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  listener.address = os::SocketAddress::from_sockaddr(bound);
  return listener;
}

// A one-shot loopback server that answers the next request with `reply`;
// with `hold`, it answers nothing and keeps the connection until release().
// With `then`, it answers one connection more with that.
class OneReply {
 public:
  explicit OneReply(std::string reply, bool hold = false, std::optional<std::string> then = std::nullopt)
      : reply_(std::move(reply)), hold_(hold) {
    Listener listener = listen_on_loopback();
    listener_ = std::move(listener.fd);
    address_ = listener.address;
    thread_ = std::thread([this, then = std::move(then)] {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      auto got = read_control_frame(conn.get(), kRequestLimit);
      if (got) request = *got;
      if (hold_) released_.get_future().wait();
      if (!reply_.empty()) (void)write_control_frame(conn.get(), reply_);
      if (!then) return;
      UniqueFd next(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (auto again = read_control_frame(next.get(), kRequestLimit)) second_request = *again;
      (void)write_control_frame(next.get(), *then);
    });
  }
  ~OneReply() {
    release();
    thread_.join();
  }
  void release() {
    if (hold_ && !let_go_) released_.set_value();
    let_go_ = true;
  }
  os::SocketAddress address() const { return address_; }
  std::string request;
  std::string second_request;

 private:
  std::string reply_;
  const bool hold_;
  bool let_go_ = false;
  std::promise<void> released_;
  UniqueFd listener_;
  os::SocketAddress address_;
  std::thread thread_;
};

TEST(ControlCall, ReadsTheReplyDocument) {
  struct Case {
    std::string reply;
    std::optional<std::string> value;  // compact JSON of the value, or none for a failure
    std::string error;
  };
  const Case cases[] = {
      {R"({"ok":true,"value":{"a":1}})", R"({"a":1})", ""},
      {R"({"ok":true})", "null", ""},
      {R"({"ok":"true","value":1})", std::nullopt, "App control failed"},
      {R"({"ok":false,"error":12})", std::nullopt, "App control failed"},
      {R"({"ok":false,"error":"Exactly this"})", std::nullopt, "Exactly this"},
      {R"([1])", std::nullopt, "App control failed"},
  };
  for (const Case& c : cases) {
    OneReply server(c.reply);
    auto r = control_call(ConnectionInfo{server.address(), "tok"}, Operation{Operation::Snapshot{}});
    if (c.value) {
      ASSERT_TRUE(r) << c.reply << ": " << r.error().message();
      EXPECT_EQ(json::to_text(*r), *c.value) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().message(), c.error) << c.reply;
    }
  }
  OneReply server(R"({"ok":true})");
  ASSERT_TRUE(control_call(ConnectionInfo{server.address(), "tok"}, Operation{Operation::Snapshot{}}));
}

// The client names the data directory it read the control file in; a host
// too old to read that refuses the request unread, and is asked again
// without it. A host that refuses the directory is not asked again.
TEST(ControlCall, NamesTheDataDirectoryAndAsksAnOlderHostAgainWithout) {
  {
    OneReply older(R"({"ok":false,"error":"Invalid app control request"})", false, R"({"ok":true,"value":1})");
    auto r = control_call(ConnectionInfo{older.address(), "t"}, Operation{Operation::Snapshot{}}, {}, "/d");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::to_text(*r), "1");
    EXPECT_EQ(older.request, R"({"token":"t","operation":"Snapshot","data_dir":"/d"})");
    EXPECT_EQ(older.second_request, R"({"token":"t","operation":"Snapshot"})");
  }
  OneReply other(R"({"ok":false,"error":"This host serves another data directory"})");
  auto r = control_call(ConnectionInfo{other.address(), "t"}, Operation{Operation::Snapshot{}}, {}, "/d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "This host serves another data directory");
  EXPECT_EQ(other.request, R"({"token":"t","operation":"Snapshot","data_dir":"/d"})");
}

// A host that holds the connection past the client's read time-out is
// reported as one that may still be working, not as the system's errno.
TEST(ControlCall, NoAnswerWithinTheReadTimeOutSaysTheRequestMayStillRun) {
  OneReply server("", true);
  auto r = control_call(ConnectionInfo{server.address(), "t"}, Operation{Operation::Snapshot{}},
                        CallTimeouts{.read = std::chrono::milliseconds(1500)});
  server.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Zintu did not answer within 2 seconds; the request may still be running there: check its result before "
            "sending it again");
}

// A connection the host ends before the whole reply came (as a stopping
// host cuts a request in hand, or a killed one leaves it) says that Zintu
// stopped before it answered, wherever the cut comes: before the host read
// the request (the client's write or read meets the reset), after it, or
// inside the reply.
TEST(ControlCall, AConnectionTheHostEndsSaysZintuStoppedBeforeItAnswered) {
  enum class Cut { BeforeReading, AfterReading, InsideTheReply };
  for (const Cut cut : {Cut::BeforeReading, Cut::AfterReading, Cut::InsideTheReply}) {
    // A small window, so that the request does not fit in the kernel at
    // once and the client is still writing when the host resets it.
    Listener listener = listen_on_loopback(4096);
    std::thread host([&] {
      UniqueFd conn(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (cut == Cut::BeforeReading) {
        // Closed with the request unread: the connection is reset.
        const linger reset{1, 0};
        ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return;
      }
      (void)read_control_frame(conn.get(), kRequestLimit);
      if (cut == Cut::InsideTheReply) {
        const std::string part = header(40) + R"({"ok":true,)";
        ::send(conn.get(), part.data(), part.size(), MSG_NOSIGNAL);
      }
    });
    // A request of most of a mebibyte.
    auto r = control_call(ConnectionInfo{listener.address, "t"},
                          Operation{Operation::Computer{ComputerRequest{std::string(900000, 'x'), json::Object()}}});
    host.join();
    ASSERT_FALSE(r) << static_cast<int>(cut);
    EXPECT_EQ(r.error().message(),
              "Zintu stopped before it answered; the request may have been carried out in part: once Zintu runs "
              "again, check its result before sending it again (a workflow apply sent again goes on with what it "
              "had not applied yet)")
        << static_cast<int>(cut);
  }
}

TEST(ControlCall, RefusesToSendAnOversizedRequest) {
  OneReply server("");
  std::string big(kRequestLimit, 'x');
  auto r = control_call(ConnectionInfo{server.address(), "t"},
                        Operation{Operation::Computer{ComputerRequest{big, json::Object()}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kMessageTooLarge);
  EXPECT_EQ(server.request, "");
}

}  // namespace
}  // namespace zintu::control::wire_test

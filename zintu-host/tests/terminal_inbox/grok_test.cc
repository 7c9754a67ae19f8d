/*
 * Tests the Grok inbox from the environment to a delivered note, against a fake leader reached
 * through the host's relay. The scenario says which frames the fake sends on registration, on the
 * roster request and on a prompt. Opening a session checks the socket's path and ownership,
 * registers, and looks for the terminal's session in the roster; delivery then sends a prompt on
 * that same connection and waits for a sign of acceptance. The log of frames shows what was really
 * sent, and in what order.
 */
#include "terminal_inbox/grok.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "provider_terminals/grok_proxy.h"
#include "test_support.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::terminal_inbox::grok_test {
namespace {

namespace fs = std::filesystem;
using host::testing::read_file;
using host::testing::TempDir;

// Lower case with hyphens. The roster is compared with it as text, so the same UUID in capitals
// does not match.
constexpr std::string_view kSession = "0b5c4b4e-9a57-4d0e-8f6b-1c1f5a1e2d3c";

// Looked up at each call, because both the roster entries and the inbox must name the directory
// the test process runs in.
std::string current_dir() { return fs::current_path().string(); }

// A resident session entry of the roster; `extra` replaces members.
std::string session_entry(std::string_view extra = "") {
  std::string entry = R"({"resident":true,"sessionId":")" + std::string(kSession) +
                      R"(","origin":{"kind":"local"},"isWorktree":false,"cwd":")" + current_dir() +
                      R"(","activity":"idle")";
  // The extra members come after the defaults and so repeat a key; the later one wins. With
  // `"activity":"thinking"`, for instance, the entry holds "idle" and then "thinking", and is read
  // as thinking.
  if (!extra.empty()) entry += "," + std::string(extra);
  return entry + "}";
}

std::string roster_answer(std::string_view sessions) {
  // The sessions lie in a `result` inside the JSON-RPC `result`; with only one level the roster
  // counts as unavailable. `$ID` is for the fake to fill in, so that the answer fits the request
  // it got.
  return R"({"acp":{"jsonrpc":"2.0","id":"$ID","result":{"result":{"sessions":[)" + std::string(sessions) + "]}}}}";
}

// A Grok leader of the fake behind the host's relay, answering by scenario.
struct LeaderBed {
  // As a constructor can't use fatal assertions, a failed step leaves `server` empty, and tests
  // must check it before going on.
  explicit LeaderBed(const std::string& scenario) {
    auto dir = provider_terminals::PrivateTempDir::create("zintu-grok-", tmp.path().string());
    if (!dir) return;
    log = tmp.path() / "frames.log";
    provider_terminals::GrokLeaderLaunch launch{{}, std::move(*dir)};
    launch.command.program = std::string(ZINTU_HOST_FAKES) + "/grok";
    launch.command.args = {"agent", "leader"};
    launch.command.cwd = tmp.path().string();
    // The leader listens on backend.sock, while the inbox below is given leader.sock in the same
    // directory, which is the relay's side. The method names are handed over from the constants,
    // so the fake and the tested code can't drift apart.
    launch.command.env = {{"GROK_LEADER_SOCKET", launch.directory.join("backend.sock")},
                          {"FAKE_GROK_SCENARIO", scenario},
                          {"FAKE_GROK_ROSTER_METHOD", std::string(kGrokRosterMethod)},
                          {"FAKE_GROK_QUEUE_METHOD", std::string(kGrokQueueChangedNotification)},
                          {"FAKE_GROK_LOG", log.string()}};
    // Has to be built before `launch` is moved into the server, since the socket path comes from
    // its directory.
    inbox = GrokInbox{launch.directory.join("leader.sock"), std::string(kSession), current_dir()};
    terminal::CommandSpec terminal;
    auto started = provider_terminals::start_grok_session_server(std::move(launch), terminal);
    if (started) server.emplace(std::move(*started));
  }

  // The frames the leader received, as JSON texts.
  std::vector<json::Value> received() const {
    std::vector<json::Value> out;
    std::string text = read_file(log);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      // Lines that don't parse as JSON are dropped, so the sizes compared in the tests count
      // parsed frames.
      if (auto v = json::parse_value(text.substr(start, end - start))) out.push_back(std::move(*v));
    }
    return out;
  }

  // The first member is destroyed last, so the directory is still there while the server shuts
  // down.
  TempDir tmp;
  fs::path log;
  GrokInbox inbox;
  std::optional<provider_terminals::GrokSessionServer> server;
};

// What opening gives: "open", "nothing" or the error's message.
std::string open_outcome(const LeaderBed& bed, const GrokTimeouts& timeouts = {}) {
  auto opened = open_grok_session(bed.inbox, timeouts);
  if (!opened) return opened.error().message();
  return opened->has_value() ? "open" : "nothing";
}

TEST(GrokInboxTest, FromEnvironment) {
  const auto env_of = [](std::map<std::string, std::string> vars) {
    // The map is captured by value, so the lookup stays valid after `env_of` has returned.
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  const std::map<std::string, std::string> good = {
      {"ZINTU_TUI_PROVIDER", "grok"}, {"GROK_LEADER_SOCKET", "/tmp/x/leader.sock"}, {"GROK_SESSION_ID", std::string(kSession)}};
  auto inbox = grok_inbox_from_env(env_of(good));
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->leader_socket, "/tmp/x/leader.sock");
  EXPECT_EQ(inbox->session_id, kSession);
  EXPECT_EQ(inbox->cwd, current_dir());

  // Each entry changes or removes one variable of the good set. The provider name must match
  // exactly, in case and without a trailing space, and the session id must be a UUID.
  const std::pair<std::string, std::optional<std::string>> refused[] = {
      {"ZINTU_TUI_PROVIDER", "Grok"},  {"ZINTU_TUI_PROVIDER", "grok "}, {"ZINTU_TUI_PROVIDER", std::nullopt},
      {"GROK_LEADER_SOCKET", std::nullopt}, {"GROK_SESSION_ID", "session-1"}, {"GROK_SESSION_ID", std::nullopt},
      {"GROK_SESSION_ID", "\xff"},
  };
  for (const auto& [name, value] : refused) {
    // A new copy in each round, so that one bad value does not carry over into the next.
    auto vars = good;
    if (value) vars[name] = *value; else vars.erase(name);
    EXPECT_FALSE(grok_inbox_from_env(env_of(vars))) << name << "=" << value.value_or("(unset)");
  }
  // Another UUID form is accepted and kept as written, for comparison with the roster.
  auto vars = good;
  // The same UUID as `kSession`, in capitals and without hyphens.
  vars["GROK_SESSION_ID"] = "0B5C4B4E9A574D0E8F6B1C1F5A1E2D3C";
  EXPECT_EQ(grok_inbox_from_env(env_of(vars))->session_id, "0B5C4B4E9A574D0E8F6B1C1F5A1E2D3C");
}

TEST(GrokInboxTest, SocketPathChecks) {
  // A real leader is needed although most steps never reach it, because the ownership steps at the
  // end change its directory and socket.
  LeaderBed bed("{}");
  ASSERT_TRUE(bed.server);
  GrokInbox inbox = bed.inbox;
  inbox.leader_socket = "leader.sock";
  EXPECT_EQ(open_grok_session(inbox).error().message(), "Invalid Grok inbox path");
  // "/" passes as an absolute path but has no parent directory that could be checked.
  inbox.leader_socket = "/";
  EXPECT_EQ(open_grok_session(inbox).error().message(), "Missing inbox directory");
  // The directory is the good one and just the file is missing, so the system's own "not found"
  // error comes through.
  inbox.leader_socket = bed.server->directory.join("backend-missing.sock");
  EXPECT_EQ(open_grok_session(inbox).error().message(), "No such file or directory (os error 2)");
  inbox.leader_socket = bed.tmp.path() / "frames.log";
  // An ordinary file takes the socket's place. The directory gets mode 0700 right after, so that
  // its rights can't be the reason for the refusal.
  host::testing::write_file(inbox.leader_socket, "");
  ::chmod(bed.tmp.path().c_str(), 0700);
  EXPECT_EQ(open_grok_session(inbox).error().message(), "Invalid Grok inbox ownership") << "not a socket";

  // Access for the group to the directory is enough to refuse, although the socket itself is
  // unchanged.
  ASSERT_EQ(::chmod(bed.server->directory.path().c_str(), 0750), 0);
  EXPECT_EQ(open_outcome(bed), "Invalid Grok inbox ownership");
  // Put back, so that the next step can fail only because of the owner.
  ASSERT_EQ(::chmod(bed.server->directory.path().c_str(), 0700), 0);
  // Giving a file to another user takes root, so this step is left out for ordinary users.
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(bed.inbox.leader_socket.c_str(), 65534, 65534), 0);
    EXPECT_EQ(open_outcome(bed), "Invalid Grok inbox ownership") << "the socket's owner differs";
  }
}

TEST(GrokInboxTest, SessionReadiness) {
  // Registration needs `ready` to be true: false and "yes" give "nothing", while a frame of
  // another type is an error. Exactly one resident session must match. Two give "nothing", but a
  // second entry whose `resident` is the string "true" does not count. "idle" and "working" are
  // accepted as activity, "thinking" is not. A worktree, a remote origin, another spelling of the
  // id or another directory rules a session out; a trailing slash on the directory does not.
  struct Case {
    std::string scenario;
    std::string outcome;
  } cases[] = {
      {R"({"on_roster":[)" + roster_answer(session_entry()) + "]}", "open"},
      {R"({"on_register":[{"type":"registered","ready":false}]})", "nothing"},
      {R"({"on_register":[{"type":"registered","ready":"yes"}]})", "nothing"},
      {R"({"on_register":[{"type":"welcome"}]})", "Grok inbox registration failed"},
      {R"({"on_roster":[)" + roster_answer(session_entry() + "," + session_entry()) + "]}", "nothing"},
      {R"({"on_roster":[)" + roster_answer(R"({"resident":false})") + "]}", "nothing"},
      {R"({"on_roster":[)" + roster_answer(session_entry() + R"(,{"resident":"true"})") + "]}", "open"},
      {R"({"on_roster":[)" + roster_answer(session_entry(R"("activity":"thinking")")) + "]}", "nothing"},
      {R"({"on_roster":[)" + roster_answer(session_entry(R"("activity":"working")")) + "]}", "open"},
      {R"({"on_roster":[)" + roster_answer(session_entry(R"("isWorktree":true)")) + "]}", "nothing"},
      {R"({"on_roster":[)" + roster_answer(session_entry(R"("origin":{"kind":"remote"})")) + "]}", "nothing"},
      {R"({"on_roster":[)" + roster_answer(session_entry(R"("sessionId":"0B5C4B4E-9A57-4D0E-8F6B-1C1F5A1E2D3C")")) + "]}",
       "nothing"},
      {R"({"on_roster":[)" + roster_answer(session_entry(R"("cwd":")" + current_dir() + R"(/")")) + "]}", "open"},
      {R"({"on_roster":[)" + roster_answer(session_entry(R"("cwd":"/elsewhere")")) + "]}", "nothing"},
      {R"({"on_roster":[{"acp":{"jsonrpc":"2.0","id":"$ID","result":{"sessions":[]}}}]})",
       "Grok session roster unavailable"},
      // Frames of other types and answers to other ids are skipped.
      {R"({"on_roster":[{"type":"event","x":1},{"acp":{"jsonrpc":"2.0","id":7,"result":{}}},)" +
           roster_answer(session_entry()) + "]}",
       "open"},
      {R"({"on_roster":[{"type":"acp","payload":{}}]})", "Invalid Grok response"},
      {R"({"on_roster":[{"type":"acp","payload":"{"}]})", "EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    LeaderBed bed(c.scenario);
    ASSERT_TRUE(bed.server);
    // In the last two cases `payload` is at fault. It must be a string holding JSON text, so an
    // object is invalid, and the string "{" passes as a frame but then fails to parse.
    EXPECT_EQ(open_outcome(bed), c.outcome) << c.scenario;
  }

  // The registration and the roster request as the leader saw them.
  LeaderBed bed(R"({"on_roster":[)" + roster_answer(session_entry()) + "]}");
  ASSERT_EQ(open_outcome(bed), "open");
  const auto frames = bed.received();
  // Opening sends exactly two frames, the registration and then the roster request. The check must
  // be fatal because both are indexed next.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(json::to_text(frames[0]), R"({"type":"register","client_type":"zintu-inbox","mode":"stdio","capabilities":{}})");
  // The registration is a plain object, whereas a request travels as JSON text inside the
  // `payload` string.
  EXPECT_EQ(frames[1].as_object().find("payload")->as_string(),
            R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(kGrokRosterMethod) + R"(","params":{}})");
}

TEST(GrokInboxTest, RosterDeadlines) {
  // The leader keeps talking but never answers the roster.
  std::string chatter = R"({"on_roster":[)";
  // Sixty pauses of 50 ms keep the leader talking for about 3 seconds.
  for (int i = 0; i < 60; ++i) chatter += R"({"sleep":0.05},{"type":"event"},)";
  chatter += R"({"type":"event"}]})";
  LeaderBed talking(chatter);
  // The first limit is for one read, the second for the whole wait. Frames come every 50 ms, far
  // below 2000 ms, so no read times out and the overall 300 ms must end it. Without that limit a
  // busy leader could hold the caller for as long as it talks.
  EXPECT_EQ(open_outcome(talking, {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)}),
            "Grok session roster timed out");
  // A silent leader: the socket's read time-out ends the wait.
  LeaderBed silent("{}");
  // The limits are the other way round: nothing arrives for 200 ms, and the read fails long before
  // the overall 2 seconds are over. Error 11 is how Linux reports a receive time-out on a socket.
  EXPECT_EQ(open_outcome(silent, {std::chrono::milliseconds(200), std::chrono::milliseconds(2000)}),
            "Resource temporarily unavailable (os error 11)");
}

TEST(GrokInboxTest, Delivery) {
  const std::string roster = roster_answer(session_entry());
  // The leader may show acceptance through its queue instead of an answer. The note stands second
  // here, so the whole list has to be searched and not just the first entry.
  const std::string queued =
      R"({"acp":{"jsonrpc":"2.0","method":"$QUEUE","params":{"sessionId":"$SESSION","entries":[{"text":"other"},{"text":"$TEXT"}]}}})";
  std::string chatter;
  for (int i = 0; i < 60; ++i) chatter += R"({"sleep":0.05},{"type":"event"},)";
  chatter += R"({"type":"event"})";
  // Which member is present decides, not its value: `"result":null` counts as delivered and
  // `"error":null` as rejected. The literal id 2 fits because the prompt is the second request on
  // the connection, after the roster; an answer with id 1 is passed over. A queue notice for
  // another session, or one whose text has an extra space, proves nothing, and the wait then ends
  // with the read time-out.
  struct Case {
    std::string on_prompt;
    std::string outcome;
    // The short read limit is the default here, so cases without an acceptance end after about 300
    // ms. The chatter case swaps the two, as it has to meet the overall limit.
    GrokTimeouts timeouts{std::chrono::milliseconds(300), std::chrono::milliseconds(2000)};
  } cases[] = {
      {R"({"acp":{"jsonrpc":"2.0","id":"$ID","result":{}}})", "delivered"},
      {R"({"acp":{"jsonrpc":"2.0","id":2,"result":null}})", "delivered"},
      {R"({"acp":{"jsonrpc":"2.0","id":"$ID","error":null}})", "Grok rejected the peer notice"},
      {R"({"acp":{"jsonrpc":"2.0","id":"$ID","error":{"code":1}}})", "Grok rejected the peer notice"},
      {queued, "delivered"},
      {R"({"type":"event"},{"acp":{"jsonrpc":"2.0","id":1,"result":{}}},)" + queued, "delivered"},
      {R"({"acp":{"jsonrpc":"2.0","method":"$QUEUE","params":{"sessionId":"other","entries":[{"text":"$TEXT"}]}}})",
       "Resource temporarily unavailable (os error 11)"},
      {R"({"acp":{"jsonrpc":"2.0","method":"$QUEUE","params":{"sessionId":"$SESSION","entries":[{"text":"$TEXT "}]}}})",
       "Resource temporarily unavailable (os error 11)"},
      {chatter, "Grok inbox acceptance is uncertain", {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)}},
  };
  for (const Case& c : cases) {
    // `on_prompt` is pasted into a JSON list, so one case can name several frames separated by
    // commas.
    LeaderBed bed(R"({"on_roster":[)" + roster + R"(],"on_prompt":[)" + c.on_prompt + "]}");
    auto opened = open_grok_session(bed.inbox);
    ASSERT_TRUE(opened && opened->has_value()) << c.on_prompt;
    auto delivered = deliver_grok_note(**opened, {"m-1", "Hello\nthere"}, c.timeouts);
    EXPECT_EQ(delivered ? "delivered" : delivered.error().message(), c.outcome) << c.on_prompt;
  }

  // The prompt request as the leader saw it, and a second note on the same connection.
  LeaderBed bed(R"({"on_roster":[)" + roster + R"(],"on_prompt":[{"acp":{"jsonrpc":"2.0","id":"$ID","result":{}}}]})");
  auto opened = open_grok_session(bed.inbox);
  ASSERT_TRUE(opened && opened->has_value());
  ASSERT_TRUE(deliver_grok_note(**opened, {"m-1", "first \"note\""}));
  // Reuses the open session: there is no new registration or roster request, which leaves four
  // frames in all.
  ASSERT_TRUE(deliver_grok_note(**opened, {"m-2", "second"}));
  auto frames = bed.received();
  ASSERT_EQ(frames.size(), 4u);
  // Reading the frame undoes one level of escaping, so the quotes in the note appear here with the
  // single level of the inner JSON text.
  EXPECT_EQ(frames[2].as_object().find("payload")->as_string(),
            R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":")" + std::string(kSession) +
                R"(","prompt":[{"type":"text","text":"first \"note\""}],"_meta":{"verbatim":true,"sendNow":false}}})");

  // A note too large for one request frame is refused before anything is written.
  const std::string big(kMostGrokRequestBytes, 'x');
  // The text alone already has as many bytes as a request may have, so the JSON around it takes
  // the request over the limit.
  EXPECT_EQ(deliver_grok_note(**opened, {"m-3", big}).error().message(), "Grok inbox request is too large");
  // Still the two opening frames and the two earlier notes.
  EXPECT_EQ(bed.received().size(), 4u);
}

}  // namespace
}  // namespace zintu::terminal_inbox::grok_test

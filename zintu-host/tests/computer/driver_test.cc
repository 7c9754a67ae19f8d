// The driver's record and directory, the argument check, and one driver call
// against the fake driver program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "computer/access.h"
#include "computer/driver_call.h"
#include "computer/driver_state.h"
#include "computer_generations/computer_generations.h"
#include "host_projects/real_host.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/spawn.h"

// POSIX leaves this variable for the program to declare. start_server copies it into the child's
// environment.
extern char** environ;

namespace zintu::computer::driver_test {
namespace {

namespace fs = std::filesystem;
using domain::Principal;
using host::testing::eventually;
using host::testing::outcome_message;
using host::testing::TempDir;
using test_support::EnvVar;

const std::string kFake = std::string(ZINTU_HOST_FAKES) + "/cua-driver";

// Signal 0 only tests whether the process exists. A child that has ended but was not waited for
// still exists, so false for a child also shows that it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Starts the fake server as the host will, into the record's slot.
void start_server(DriverState::Record& record) {
  // Without this the wait at the end would be satisfied by the old file, before the new server
  // listens.
  fs::remove(record.socket_path());  // left by an earlier server
  int in[2];
  // Close-on-exec keeps the write end out of the child. If the child held it too, closing the
  // host's end would never give the child an end of input.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  // The read end is closed here when the function returns, by which time the child has its own
  // copy as standard input.
  UniqueFd read_end(in[0]);
  os::SpawnRequest request;
  request.program = kFake;
  request.argv = {kFake,    "serve", "--permission-mode", "standard", "--socket", record.socket_path().native(),
                  "--pid-file", record.pid_path().native(), "--no-overlay"};
  // The environment is copied at this moment, so the fake sees the variables a fixture has set
  // before the call.
  for (char** e = environ; *e != nullptr; ++e) request.envp.emplace_back(*e);
  request.stdio[0] = os::Descriptor{read_end.get()};
  auto pid = os::spawn(request);
  ASSERT_TRUE(pid);
  // The record now owns the process id and the write end of its input. Stopping the driver works
  // from these.
  record.server = DriverServer{.pid = *pid, .input = UniqueFd(in[1])};
  ASSERT_TRUE(eventually([&] { return fs::exists(record.socket_path()); }));
}

TEST(ComputerDriverState, DirectoryIsPrivateAndConfiguredOnce) {
  TempDir tmp;
  DriverState state;
  EXPECT_EQ(outcome_message(state.lock()), kDriverUnavailable) << "not configured yet";
  // The data directory does not exist yet, so preparing the driver directory has to create it as
  // well.
  ASSERT_EQ(outcome_message(prepare_driver_directory(state, tmp.path() / "data")), "ok");
  EXPECT_EQ(host::testing::mode_of(tmp.path() / "data/computer-driver"), 0700u);
  EXPECT_EQ(outcome_message(prepare_driver_directory(state, tmp.path() / "other")), kDriverAlreadyInitialized);
  auto held = state.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->record().directory, tmp.path() / "data/computer-driver") << "the first record stays";

  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directories(tmp.path() / "linked");
  // The data directory is real here and only its computer-driver entry is a link. That must be
  // refused too, since the link decides where the socket would really be put.
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "linked/computer-driver");
  DriverState linked;
  EXPECT_EQ(outcome_message(prepare_driver_directory(linked, tmp.path() / "linked")), kInvalidDriverDirectory);
  // A refused directory leaves the record unset instead of half configured.
  EXPECT_FALSE(linked.configured());
}

TEST(ComputerDriverState, ShutdownKillsTheServerUnlessTheLockIsPoisoned) {
  TempDir tmp;
  DriverState state;
  ASSERT_TRUE(prepare_driver_directory(state, tmp.path()));
  // The generations are counters of the whole process and other tests move them, so the test
  // compares with readings taken here and not with fixed numbers.
  const auto access = computer_generations::access_generation();
  const auto computer = computer_generations::state_generation();
  stop_computer_driver(state);  // no server: only the generations move
  EXPECT_EQ(computer_generations::access_generation(), access + 1);
  EXPECT_EQ(computer_generations::state_generation(), computer + 1);

  pid_t pid = -1;
  {
    // The lock lives only in this block. It has to be free again before stop_computer_driver is
    // called, which must reach the same record.
    auto held = state.lock();
    ASSERT_TRUE(held);
    start_server(held->record());
    pid = held->record().server->pid;
  }
  stop_computer_driver(state);
  EXPECT_FALSE(alive(pid)) << "killed and reaped";
  EXPECT_FALSE(state.lock()->record().server);

  // A holder that aborted leaves the server alone for good.
  {
    auto held = state.lock();
    ASSERT_TRUE(held);
    start_server(held->record());
    pid = held->record().server->pid;
  }
  try {
    // The exception destroys the held lock while the stack unwinds, and that is what poisons the
    // state. A normal release, as in the blocks above, does not.
    auto held = state.lock();
    throw std::runtime_error("holder aborted");
  } catch (const std::runtime_error&) {
  }
  // A poisoned state gives the same answer as one that was never configured.
  EXPECT_EQ(outcome_message(state.lock()), kDriverUnavailable);
  stop_computer_driver(state);
  // The server is still this process's child, so the test has to kill and reap it itself.
  EXPECT_TRUE(alive(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Text that does not parse fails the test but yields an empty object, so the remaining cases still
// run.
json::Object object_of(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? value->as_object() : json::Object{};
}

TEST(ComputerArguments, ToolsSizeAndExports) {
  // An argument object whose encoding is exactly `size` bytes: {"k":"xx…"}.
  const auto sized = [](std::size_t size) {
    json::Object o;
    // The frame {"k":""} takes 8 bytes, so size must be at least 8. For 65536 the string has 65528
    // characters.
    o.push_back("k", std::string(size - 8, 'x'));
    return o;
  };
  // The cases also fix the order and reach of the checks. An unknown tool is reported even when an
  // export argument is present. An export key is refused for being there, even with null, but only
  // at the top level. The size limit is inclusive: 65536 bytes pass and 65537 do not.
  const struct {
    std::string tool;
    json::Object arguments;
    std::string_view outcome;
  } cases[] = {
      {"list_windows", {}, "ok"},
      {"List_windows", {}, kUnsupportedTool},
      {"list_windows ", {}, kUnsupportedTool},
      {"list_window", {}, kUnsupportedTool},
      {"list_window", object_of(R"({"save_path":null})"), kUnsupportedTool},
      {"type_text", sized(65536), "ok"},
      {"type_text", sized(65537), kArgumentsTooLarge},
      {"screenshot", object_of(R"({"save_path":null})"), kExportsRefused},
      {"screenshot", object_of(R"({"a":1,"debug_image_out":"x"})"), kExportsRefused},
      {"screenshot", object_of(R"({"nested":{"save_path":"/tmp/x"}})"), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_message(check_computer_arguments(c.tool, c.arguments)), c.outcome) << c.tool;
  }
  // The limit counts encoded bytes, so the encoding must add no spaces. Otherwise the sizes worked
  // out above would be off.
  EXPECT_EQ(*encode_computer_arguments(sized(65536)), std::string(R"({"k":")") + std::string(65528, 'x') + "\"}");
  EXPECT_EQ(*encode_computer_arguments({}), "{}");
}

// One call against the fake driver, with a server the test started.
class ComputerDriverCall : public host_projects::testing::RealHostTest {
 protected:
  // The order matters: the record directory must exist before the fake server starts, and the
  // driver directory must be prepared before the state can be locked.
  void SetUp() override {
    RealHostTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);  // as serve does
    fs::create_directories(record_dir());
    ASSERT_TRUE(prepare_driver_directory(state_, tmp_.path() / "data"));
    // The lock is moved into the fixture and kept until TearDown, so record() stays usable
    // throughout the test. Nothing in a test may lock state_ again meanwhile.
    held_.emplace(std::move(*state_.lock()));
    start_server(record());
    // The id is kept apart from the record, which drops its server when a call ends it. Tests can
    // then still ask whether that process is gone.
    server_ = record().server->pid;
  }
  void TearDown() override {
    // held_ is empty if SetUp failed before taking the lock. stop_driver works on the record
    // already held, whereas stop_computer_driver starts from the state and needs the lock itself.
    if (held_) stop_driver(record());
    held_.reset();
    RealHostTest::TearDown();
  }

  // Valid only between the end of SetUp and the reset in TearDown, as it reaches through the held
  // lock.
  DriverState::Record& record() { return held_->record(); }
  fs::path record_dir() { return tmp_.path() / "record"; }
  void script(std::string_view text) { host::testing::write_file(tmp_.path() / "script.json", text); }

  std::expected<json::Value, AppError> call(std::string_view tool, json::Object arguments) {
    // The snapshot is taken for this very call, so only an access change that happens during the
    // call can end it.
    AccessRecheck recheck{.host = host_.get(), .principal = Principal::user(),
                          .access_snapshot = computer_generations::access_generation()};
    // Advancing returns the new generation, which becomes the one the call expects. Any later
    // advance marks the call as overtaken.
    return call_computer_driver(record(), tool, std::move(arguments), recheck,
                                computer_generations::advance_state_generation());
  }
  //! Whether the server survived the call.
  bool server_kept() { return record().server.has_value() && alive(server_); }

  json::Value recorded_call() {
    // Only the first line is read, so a test that made an earlier call must remove the file first.
    const std::string lines = host::testing::read_file(record_dir() / "call.jsonl");
    return *json::parse_value(lines.substr(0, lines.find('\n')));
  }

  DriverState state_;
  // Declared after state_, so it is destroyed first and the lock never outlives the state it
  // belongs to.
  std::optional<DriverState::Lock> held_;
  pid_t server_ = -1;
  EnvVar driver_{"ZINTU_CUA_DRIVER", kFake.c_str()};
  // tmp_ belongs to the base class and is therefore ready here. The path stays the same for the
  // whole test while script() replaces what the file says.
  EnvVar script_{"ZINTU_CUA_DRIVER_SCRIPT", (tmp_.path() / "script.json").c_str()};
  EnvVar record_{"ZINTU_CUA_DRIVER_RECORD", record_dir().c_str()};
};

TEST_F(ComputerDriverCall, ArgumentsReachTheDriverInOrderThroughItsOwnGroup) {
  script(R"({"call":"echo"})");
  auto empty = call("list_windows", {});
  ASSERT_TRUE(empty) << empty.error().report();
  EXPECT_EQ(json::to_text(*empty), R"({"tool":"list_windows","arguments":{},"session":null})")
      << "a JSON object and a line feed is one value";

  // recorded_call reads the first line, which would otherwise still describe the call with empty
  // arguments.
  fs::remove(record_dir() / "call.jsonl");
  auto ordered = call("click", object_of(R"({"x":1,"b":"two","session":"zintu-owner"})"));
  ASSERT_TRUE(ordered) << ordered.error().report();
  // The keys come back as they were given, x before b before session, so the encoding must not
  // sort them.
  EXPECT_EQ(json::to_text(*ordered),
            R"({"tool":"click","arguments":{"x":1,"b":"two","session":"zintu-owner"},"session":"zintu-owner"})");
  const json::Value seen = recorded_call();
  const json::Object& o = seen.as_object();
  // The recorded argv starts after the program name. It carries the tool and the socket but not
  // the arguments, which travel on standard input.
  EXPECT_EQ(json::to_text(*o.find("argv")),
            json::to_text(json::Array{"call", "click", "--socket", record().socket_path().native()}));
  EXPECT_EQ(*o.find("env")->as_object().find("CUA_DRIVER_RS_TELEMETRY_ENABLED"), json::Value("false"));
  // With a group of its own, the call can be ended together with whatever it has started, without
  // touching the host's group.
  EXPECT_EQ(*o.find("pgid"), *o.find("pid")) << "the call leads a group of its own";
  EXPECT_TRUE(server_kept());
}

TEST_F(ComputerDriverCall, OutputBoundExitStatusAndParsing) {
  // A bad answer from a call that ended normally costs only that result. Output over the limit or
  // a failing exit status also ends the shared server. The bound is inclusive: 2097152 bytes,
  // which is 2 MiB, pass and one more does not.
  const struct {
    std::string script;
    std::string_view outcome;
    bool server_kept;
  } cases[] = {
      {R"({"call":"size","size":2097152})", "ok", true},
      {R"({"call":"size","size":2097153})", kResultTooLarge, false},
      {R"({"call":"empty"})", kInvalidResponse, true},
      {R"({"call":"two"})", kInvalidResponse, true},
      {R"({"call":"fail"})", kDriverRefused, false},
  };
  for (const auto& c : cases) {
    // A case that ended the server leaves the record empty, so the next case needs a new server
    // and its process id.
    if (!record().server) {
      start_server(record());
      server_ = record().server->pid;
    }
    script(c.script);
    auto result = call("screenshot", {});
    EXPECT_EQ(outcome_message(result), c.outcome) << c.script;
    // The fake prints one JSON string, and its two quotes count towards the output: 2097152 - 2 =
    // 2097150 characters.
    if (result) { EXPECT_EQ(result->as_string().size(), 2097150u); }
    EXPECT_EQ(server_kept(), c.server_kept) << c.script;
    if (!c.server_kept) { EXPECT_FALSE(alive(server_)) << "ended and reaped: " << c.script; }
  }
}

TEST_F(ComputerDriverCall, AHangingDriverTimesOutWithItsWholeGroup) {
  script(R"({"call":"hang"})");
  auto result = call("list_apps", {});
  EXPECT_EQ(outcome_message(result), kCallTimedOut);
  // The fake writes down the process it started itself, so the test can see whether ending the
  // call reached further than the direct child.
  const pid_t grandchild = std::stoi(host::testing::read_file(record_dir() / "grandchild.pid"));
  // The grandchild is not this process's child and cannot be waited for here. Another process
  // reaps it, perhaps a little later, hence the polling.
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); })) << "nothing the call started outlives it";
  EXPECT_FALSE(server_kept());
}

TEST_F(ComputerDriverCall, AccessChangingWhileTheCallWaitsEndsIt) {
  script(R"({"call":"hang"})");
  std::thread change([&] {
    // The file appears once the fake is hanging, so the change falls inside the running call and
    // not before its snapshot.
    ASSERT_TRUE(eventually([&] { return fs::exists(record_dir() / "grandchild.pid"); }));
    commit(Principal::user(),
           commands::Action{commands::Action::SetLocalComputerAccess{.desktop = desktop_, .enabled = true}});
  });
  auto result = call("list_apps", {});
  change.join();
  // The commit moves both generations, and the access change is the one reported. It also has to
  // end the call before the time limit does.
  EXPECT_EQ(outcome_message(result), kAccessChanged);
  const pid_t grandchild = std::stoi(host::testing::read_file(record_dir() / "grandchild.pid"));
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
  EXPECT_FALSE(server_kept());
}

TEST_F(ComputerDriverCall, MissingProgramAndUnreadInput) {
  {
    // This overrides the fixture's variable only inside the block, so the second half of the test
    // runs the fake again.
    EnvVar missing("ZINTU_CUA_DRIVER", (tmp_.path() / "no-such-driver").c_str());
    EXPECT_EQ(outcome_message(call("list_apps", {})), kCannotInvoke);
    // A call that could not even be started also costs the running server, which is why a new one
    // follows.
    EXPECT_FALSE(server_kept());
  }
  start_server(record());
  server_ = record().server->pid;
  script(R"({"call":"unread"})");
  json::Object large;
  // These 4194304 bytes are far more than a pipe buffers, so the host is still writing when the
  // fake leaves without reading. The argument limit does not interfere, because this call goes
  // past check_computer_arguments.
  large.push_back("text", std::string(4 << 20, 'a'));
  auto result = call("type_text", std::move(large));
  ASSERT_FALSE(result);
  // The write reports the closed pipe as an error only because SetUp ignores SIGPIPE. Otherwise
  // the signal would end the test program.
  EXPECT_NE(result.error().report().find("Broken pipe"), std::string::npos) << result.error().report();
  EXPECT_FALSE(server_kept());
}

}  // namespace
}  // namespace zintu::computer::driver_test

#include "provider_terminals/codex_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "zintu/os/io.h"

namespace zintu::provider_terminals::codex_server_test {
namespace {

namespace fs = std::filesystem;
using host::testing::kPatientLimit;
using host::testing::mode_of;
using host::testing::read_file;
using host::testing::TempDir;
using ::testing::ElementsAre;

const std::string kCodexFake = std::string(ZINTU_HOST_FAKES) + "/codex";

terminal::CommandSpec codex_terminal(const TempDir& tmp, std::vector<std::string> args) {
  terminal::CommandSpec spec;
  spec.program = kCodexFake;
  spec.args = std::move(args);
  spec.cwd = tmp.path().string();
  spec.env["ZINTU_CONTROL_ADDR"] = "127.0.0.1:4000";
  return spec;
}

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

TEST(CodexServerTest, VersionRule) {
  struct Case {
    std::string_view output;
    bool accepted;
  } cases[] = {
      {"codex-cli 0.159.0", true}, {"codex-cli 1.0.0", true},     {"codex-cli 0.160", true},
      {"codex-cli +0.159.0", true}, {"codex-cli 0.158.9", false}, {"codex 0.200.0", false},
      {"codex-cli 0", false},       {"codex-cli 0.x.1", false},   {"codex-cli -1.0.0", false},
      {"codex-cli 4294967296.0.0", false}, {"codex-cli +.159", false},
  };
  for (const Case& c : cases) EXPECT_EQ(codex_version_supported(c.output), c.accepted) << c.output;
}

TEST(CodexServerTest, VersionProbe) {
  TempDir tmp;
  terminal::CommandSpec spec = codex_terminal(tmp, {"ignored"});
  EXPECT_TRUE(probe_provider_version(spec, codex_version_supported, kPatientLimit));
  spec.env["FAKE_CODEX_VERSION"] = "codex-cli 0.158.9";
  EXPECT_FALSE(probe_provider_version(spec, codex_version_supported, kPatientLimit));
  spec.env["FAKE_CODEX_VERSION"] = "codex-cli 0.159.0";
  spec.env["FAKE_CODEX_PROBE"] = "fail";
  EXPECT_FALSE(probe_provider_version(spec, codex_version_supported, kPatientLimit)) << "exit status 1";
  // A probe that does not answer is killed with its group once the limit is up.
  spec.env["FAKE_CODEX_PROBE"] = "sleep";
  EXPECT_FALSE(probe_provider_version(spec, codex_version_supported, std::chrono::milliseconds(200)));
  spec.program = (tmp.path() / "missing").string();
  EXPECT_FALSE(probe_provider_version(spec, codex_version_supported, kPatientLimit)) << "no program";
}

TEST(CodexServerTest, VersionProbeUnderConfinement) {
  TempDir tmp;
  terminal::CommandSpec spec = codex_terminal(tmp, {});
  spec.grant = terminal::ConfinementGrant{{std::string(ZINTU_HOST_FAKES)}, {tmp.path().string()}, false};
  EXPECT_TRUE(probe_provider_version(spec, codex_version_supported, kPatientLimit));
}

TEST(CodexServerTest, PreparationMovesOverrides) {
  TempDir tmp;
  terminal::CommandSpec terminal = codex_terminal(
      tmp, {"-m", "gpt", "-s", "workspace-write", "--ask-for-approval", "on-request", "-c", "x=1"});
  terminal.grant = terminal::ConfinementGrant{{std::string(ZINTU_HOST_FAKES)}, {tmp.path().string()}, true};
  auto prepared = prepare_codex_app_server(terminal, kPatientLimit, tmp.path().string());
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_TRUE(prepared->has_value());
  const CodexAppServer& server = **prepared;
  const std::string dir = server.directory.path();
  EXPECT_EQ(fs::path(dir).parent_path(), tmp.path());
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("zintu-codex-"));
  EXPECT_EQ(fs::path(dir).filename().string().size(), 18u);
  EXPECT_EQ(mode_of(dir), 0700u);

  EXPECT_THAT(terminal.args, ElementsAre("-m", "gpt"));
  EXPECT_THAT(server.command.args,
              ElementsAre("app-server", "--listen", "ws://127.0.0.1:0", "--ws-auth", "capability-token",
                          "--ws-token-file", dir + "/capability", "-c", R"(sandbox_mode="workspace-write")", "-c",
                          R"(approval_policy="on-request")", "-c", "x=1", "-c", kCodexBridgeVariables));
  EXPECT_EQ(kCodexBridgeVariables.size(), 112u);
  EXPECT_EQ(server.connection, dir + "/connection.json");
  EXPECT_EQ(server.command.env.at("ZINTU_CODEX_INBOX"), server.connection);
  EXPECT_EQ(server.command.env.at("ZINTU_CONTROL_ADDR"), "127.0.0.1:4000");
  EXPECT_FALSE(terminal.env.contains("ZINTU_CODEX_INBOX"));
  EXPECT_EQ(server.command.program, terminal.program);
  EXPECT_EQ(server.command.cwd, terminal.cwd);
  EXPECT_THAT(terminal.grant->write_roots, ElementsAre(tmp.path().string(), dir));
  EXPECT_THAT(server.command.grant->write_roots, ElementsAre(tmp.path().string(), dir));
  EXPECT_TRUE(server.command.grant->allow_network);

  EXPECT_EQ(server.token.size(), 64u);
  EXPECT_EQ(server.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_file(dir + "/capability"), server.token) << "64 characters, no line break";
  EXPECT_EQ(mode_of(dir + "/capability"), 0600u);
  EXPECT_FALSE(fs::exists(server.connection));

  prepared->reset();
  EXPECT_FALSE(fs::exists(dir)) << "dropped with its server";
}

TEST(CodexServerTest, PreparationEdges) {
  TempDir tmp;
  terminal::CommandSpec terminal =
      codex_terminal(tmp, {"resume", "--dangerously-bypass-approvals-and-sandbox", "--sandbox", "a\"b\\c\n"});
  auto prepared = prepare_codex_app_server(terminal, kPatientLimit, tmp.path().string());
  ASSERT_TRUE(prepared && prepared->has_value());
  EXPECT_THAT(terminal.args, ElementsAre("resume"));
  const std::vector<std::string> moved((*prepared)->command.args.begin() + 7, (*prepared)->command.args.end());
  EXPECT_THAT(moved, ElementsAre("-c", R"(sandbox_mode="danger-full-access")", "-c", R"(approval_policy="never")",
                                 "-c", R"(sandbox_mode="a\"b\\c\n")", "-c", kCodexBridgeVariables));
  EXPECT_FALSE((*prepared)->command.grant) << "an unconfined terminal gets an unconfined server";
  prepared->reset();

  struct Failing {
    std::vector<std::string> args;
    std::string_view message;
  } failing[] = {
      {{"-m", "gpt", "--config"}, "Codex configuration override is incomplete"},
      {{"-c"}, "Codex configuration override is incomplete"},
      {{"-a"}, "Codex permission override is incomplete"},
      {{"-s", "x", "--sandbox"}, "Codex permission override is incomplete"},
  };
  for (const Failing& f : failing) {
    terminal::CommandSpec t = codex_terminal(tmp, f.args);
    auto r = prepare_codex_app_server(t, kPatientLimit, tmp.path().string());
    ASSERT_FALSE(r) << f.message;
    EXPECT_EQ(r.error().message(), f.message);
    EXPECT_EQ(t.args, f.args) << "the terminal is left unchanged";
    EXPECT_TRUE(entries_of(tmp.path()).empty()) << "the private folder is removed";
  }

  // Too old: nothing, and the terminal keeps its arguments.
  terminal::CommandSpec old = codex_terminal(tmp, {"-c", "x=1"});
  old.env["FAKE_CODEX_VERSION"] = "codex-cli 0.158.9";
  auto none = prepare_codex_app_server(old, kPatientLimit, tmp.path().string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_THAT(old.args, ElementsAre("-c", "x=1"));
  EXPECT_TRUE(entries_of(tmp.path()).empty());
}

}  // namespace
}  // namespace zintu::provider_terminals::codex_server_test

namespace zintu::provider_terminals::codex_server_test {
namespace {

struct CodexServerBed {
  std::expected<std::unique_ptr<CodexSessionServer>, AppError> start(const char* mode,
                                                                    std::chrono::milliseconds limit = kPatientLimit) {
    terminal = codex_terminal(tmp, {"-m", "gpt"});
    terminal.env["FAKE_CODEX_SERVER"] = mode;
    auto prepared = prepare_codex_app_server(terminal, kPatientLimit, tmp.path().string());
    if (!prepared || !prepared->has_value()) return fail("not prepared");
    directory = (*prepared)->directory.path();
    connection = (*prepared)->connection;
    token = (*prepared)->token;
    if (leftover) host::testing::write_file(connection, "{}");
    return start_codex_session_server(std::move(**prepared), terminal, limit);
  }
  TempDir tmp;
  terminal::CommandSpec terminal;
  std::string directory;
  std::string connection;
  std::string token;
  bool leftover = false;
};

TEST(CodexSessionServerTest, StartsAndPointsTheTerminalAtIt) {
  CodexServerBed bed;
  auto server = bed.start("noisy");
  ASSERT_TRUE(server) << server.error().message();
  const std::string record = read_file(bed.connection);
  auto info = control::connection_info_from_slice(record);
  ASSERT_TRUE(info) << record;
  EXPECT_EQ(record, R"({"address":")" + info->address.to_string() + R"(","token":")" + bed.token + R"("})");
  EXPECT_EQ(mode_of(bed.connection), 0600u);
  EXPECT_NE(info->address.port, 0);
  EXPECT_THAT(bed.terminal.args, ElementsAre("--remote", "ws://127.0.0.1:" + std::to_string(info->address.port),
                                             "--remote-auth-token-env", "ZINTU_CODEX_TOKEN", "-m", "gpt"));
  EXPECT_EQ(bed.terminal.env.at("ZINTU_CODEX_TOKEN"), bed.token);
  EXPECT_FALSE((*server)->app_server_has_exited()) << "its chatter after the address is drained";

  const pid_t pid = (*server)->server_pid();
  server->reset();
  EXPECT_EQ(::kill(-pid, 0), -1) << "the server's group is gone";
  EXPECT_FALSE(fs::exists(bed.directory));
}

TEST(CodexSessionServerTest, StartFailures) {
  {
    CodexServerBed bed;
    bed.leftover = true;
    auto server = bed.start("announce");
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "File exists (os error 17)") << "a leftover connection.json is not overwritten";
    EXPECT_FALSE(fs::exists(bed.directory));
    EXPECT_THAT(bed.terminal.args, ElementsAre("-m", "gpt"));
  }
  {
    CodexServerBed bed;
    auto server = bed.start("silent", std::chrono::milliseconds(500));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "The Codex session server did not become ready");
    EXPECT_FALSE(fs::exists(bed.directory));
  }
  {
    CodexServerBed bed;
    auto server = bed.start("exit");
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "The Codex session server stopped during startup");
    EXPECT_FALSE(fs::exists(bed.directory));
  }
}

TEST(CodexSessionServerTest, ListenerFindsTheAddressOnce) {
  auto pipe = os::make_pipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(::fcntl(pipe->read.get(), F_SETFL, O_NONBLOCK), 0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<AddressSlot>();
  std::thread listener([fd = std::move(pipe->read), stop, slot]() mutable {
    read_codex_listener_output(std::move(fd), stop, slot);
  });
  const std::string lines = std::string(5000, 'x') + "\nlistening on: ws://127.0.0.1:0\n" +
                            "listening on: ws://127.0.0.2:7000\nlistening on: ws://[::1]:7000\n\xff\n" +
                            "  listening on: ws://127.0.0.1:7001 \nlistening on: ws://127.0.0.1:7002\n";
  ASSERT_TRUE(os::write_all(pipe->write.get(), lines));
  auto address = slot->wait(std::chrono::seconds(30));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->to_string(), "127.0.0.1:7001");
  // Later output is drained: far more than a pipe holds goes through.
  ASSERT_TRUE(os::write_all(pipe->write.get(), std::string(1 << 20, 'y') + "\nlistening on: ws://127.0.0.1:7003\n"));
  EXPECT_EQ(slot->wait(std::chrono::milliseconds(0))->to_string(), "127.0.0.1:7001");
  pipe->write.reset();
  listener.join();  // the end of the output ends it
}

}  // namespace
}  // namespace zintu::provider_terminals::codex_server_test

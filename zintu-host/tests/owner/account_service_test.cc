// The owner's account-service operations through the owner router on a real
// host: the jobs they queue for the account worker (a worker body of the
// test's own that records them), the generations they raise, the status they
// answer, and the intelligence access installed from the request's JSON.
#include "owner/account_service.h"

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../host/test_rules.h"
#include "account/service.h"
#include "executor/startup.h"
#include "executor/wiring.h"
#include "host/host.h"
#include "owner/router.h"
#include "test_support.h"
#include "zintu/json/writer.h"

namespace zintu::owner::account_service_test {
namespace {

namespace fs = std::filesystem;
using account::AccountJob;
using host::testing::eventually;
using host::testing::read_file;
using test_support::EnvVar;

constexpr std::string_view kOrigin = "http://127.0.0.1:9";

std::string text_of(const std::expected<json::Value, AppError>& result) {
  return result ? json::to_text(*result) : "error: " + result.error().message();
}

// The remote service as far as the sign-in asks it: the machine name.
class NamedRemote final : public account::RemoteLink {
 public:
  account::RemoteStatus status() override { return {.host_name = "Studio desk"}; }
  void set_hosting_enabled(bool) override {}
  std::uint64_t network_settings_generation() override { return 0; }
  std::expected<void, AppError> check_network_settings_current(const fs::path&) override { return {}; }
  std::expected<std::string, AppError> create_account_device_invitation(const Uuid&, std::string_view) override {
    return fail("no invitations here");
  }
  std::expected<std::shared_ptr<account::ViewerInstance>, AppError> open_viewer(const fs::path&) override {
    return fail("no viewers here");
  }
  void start_viewer(account::ViewerInstance&, bool) override {}
};

class OwnerAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = executor::open_host(tmp_.path() / "data", host::testing::test_rules());
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
  }
  void TearDown() override {
    if (host_ && service_.account) account::close_account_service(*service_.account);
    // The worker body uses this fixture until it has ended.
    if (started_) { EXPECT_TRUE(eventually([&] { return ended_->load(); })); }
  }
  void start_worker(std::shared_ptr<account::RemoteLink> remote) {
    started_ = true;
    auto body = [this, ended = ended_](std::shared_ptr<account::AccountService> service, account::JobReceiver jobs) {
      while (!service->closing.load()) {
        auto next = jobs.receive(std::chrono::milliseconds(100));
        if (std::holds_alternative<account::JobReceiver::Disconnected>(next)) break;
        if (auto* job = std::get_if<AccountJob>(&next)) {
          std::lock_guard lock(mu_);
          taken_.push_back(std::move(*job));
        }
      }
      *ended = true;
    };
    ASSERT_TRUE(account::start_account_worker(service_.account, host_, std::move(remote), body));
  }
  std::expected<json::Value, AppError> run(std::string_view text) {
    auto request = decode_owner_request(text);
    if (!request) return std::unexpected(std::move(request.error()));
    return dispatch_owner_request(executor::owner_components(service_), *request);
  }
  std::vector<AccountJob> jobs(std::size_t count) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu_);
      return taken_.size() == count;
    }));
    std::lock_guard lock(mu_);
    return taken_;
  }
  account::AccountService& service() { return *service_.account; }

  host::testing::TempDir tmp_;
  EnvVar origin_{"ZINTU_ACCOUNT_URL", std::string(kOrigin)};
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  std::mutex mu_;
  std::vector<AccountJob> taken_;  // guarded by mu_
  bool started_ = false;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(OwnerAccountTest, EachRequestQueuesItsJobWithTheGenerationItRaisedAndAnswersTheStatus) {
  start_worker(nullptr);
  const std::string status = text_of(run(R"({"operation":"zintu_account_status"})"));
  EXPECT_EQ(status,
            R"({"user":null,"login":null,"desktops":[],"published":false,"publications":[],"busy":false,)"
            R"("error":null,"connection_error":null,"revision":0})");

  EXPECT_EQ(text_of(run(R"({"operation":"zintu_account_login"})")), status);
  EXPECT_EQ(service().sign_in_generation.load(), 1u);
  EXPECT_EQ(text_of(run(R"({"operation":"zintu_account_cancel_login"})")), status);
  EXPECT_EQ(service().sign_in_generation.load(), 2u);

  // Disabling raises the sharing generation every time; enabling keeps it.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(text_of(run(R"({"operation":"zintu_account_sharing","enabled":false})")), status);
  EXPECT_EQ(service().sharing_generation.load(), 2u);
  EXPECT_EQ(text_of(run(R"({"operation":"zintu_account_sharing","enabled":true})")), status);
  EXPECT_EQ(service().sharing_generation.load(), 2u);

  // Sign-out is recorded before its job runs, and the reply shows it.
  auto logout = run(R"({"operation":"zintu_account_logout"})");
  ASSERT_TRUE(logout) << logout.error().report();
  EXPECT_EQ(logout->as_object().find("revision")->as_u64(), 1u);
  EXPECT_EQ(read_file(service().account_dir() / "logout.json"), "true");
  EXPECT_EQ(service().sign_in_generation.load(), 3u);

  const std::vector<AccountJob> taken = jobs(6);
  const auto& sign_in = std::get<AccountJob::SignIn>(taken[0].v);
  EXPECT_EQ(sign_in.device_name, kDefaultMachineName);
  EXPECT_EQ(sign_in.generation, 1u);
  EXPECT_TRUE(std::holds_alternative<AccountJob::CancelSignIn>(taken[1].v));
  const std::pair<std::uint64_t, bool> sharing[] = {{1, false}, {2, false}, {2, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& job = std::get<AccountJob::SetSharing>(taken[2 + i].v);
    EXPECT_EQ(std::pair(job.generation, job.enabled), sharing[i]) << i;
  }
  EXPECT_TRUE(std::holds_alternative<AccountJob::SignOut>(taken[5].v));
}

TEST_F(OwnerAccountTest, SignInAsksForTheMachineNameTheRemoteServiceReports) {
  start_worker(std::make_shared<NamedRemote>());
  ASSERT_TRUE(run(R"({"operation":"zintu_account_login"})"));
  EXPECT_EQ(std::get<AccountJob::SignIn>(jobs(1)[0].v).device_name, "Studio desk");
}

TEST_F(OwnerAccountTest, WithoutAWorkerTheRequestIsDroppedAndTheStatusSaysSo) {
  auto reply = run(R"({"operation":"zintu_account_login"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->as_object().find("error")->as_string(), account::kServiceBusy);
}

std::string grant(std::uint64_t generation, std::string_view service = kOrigin, std::string_view desktop = "desk-1") {
  return fmt::format(
      R"({{"operation":"set_intelligence_access","grant":{{"service":"{}","desktop_id":"{}",)"
      R"("access_token":"zi_{}","expires_at":{},"generation":{}}}}})",
      service, desktop, std::string(43, 'a'), account::unix_time_secs() + 3600, generation);
}

TEST_F(OwnerAccountTest, IntelligenceAccessInstallsOnceAndRefusesAnOlderOrForeignGrant) {
  const fs::path stored = service().account_dir() / "intelligence.json";
  // One text for both: a grant's expiry is read from the clock, and the same
  // generation with another expiry is a different grant, refused.
  const std::string fourth = grant(4);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(text_of(run(fourth)), R"({"configured":true})") << i;
  const std::string installed = read_file(stored);
  EXPECT_NE(installed.find(R"("generation":4)"), std::string::npos) << installed;

  const struct {
    std::string request;
    std::string_view refusal;
  } refused[] = {
      {grant(3), account::kNewerIntelligenceAccess},
      {grant(5, kOrigin, "desk-2"), account::kIntelligenceDesktopChanged},
      {grant(5, "http://127.0.0.1:10"), account::kInvalidIntelligenceAccess},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(text_of(run(c.request)), fmt::format("error: {}", c.refusal)) << c.request;
    EXPECT_EQ(read_file(stored), installed) << c.request;
  }
  EXPECT_EQ(text_of(run(grant(5))), R"({"configured":true})");
}

}  // namespace
}  // namespace zintu::owner::account_service_test

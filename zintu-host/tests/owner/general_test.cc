// The general owner operations on a real store in a real data directory, and
// the settings views' bounds on states built in memory.
#include "executor/startup.h"
#include "executor/wiring.h"
#include "owner/general.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../host/test_rules.h"
#include "host/host.h"
#include "host/state.h"
#include "host_projects/folders.h"
#include "host_projects/store.h"
#include "owner/router.h"
#include "test_support.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::owner::general_test {
namespace {

using host::testing::TestIds;

// A text that does not decode marks the test as failed but does not stop it: the caller goes on
// with a default Request, so the empty result is never dereferenced. The message after the check
// is built only on failure, which is why error() may be called there.
Request parse(std::string_view text) {
  auto request = decode_owner_request(text);
  EXPECT_TRUE(request) << text << ": " << request.error().report();
  return request ? std::move(*request) : Request{};
}

// Folds success and refusal into one string, so a single comparison covers both. JSON text cannot
// begin with "error: ", so a refusal is never mistaken for a reply.
std::string text_of(const std::expected<json::Value, AppError>& result) {
  return result ? json::to_text(*result) : "error: " + result.error().report();
}

// Members are destroyed in reverse order, so host_ and service_ go before tmp_, the directory
// their store lives in. Keep tmp_ declared first.
class GeneralOperationsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the framework skip the test body, so no test runs on a service that
  // did not open.
  void SetUp() override {
    auto opened = executor::open_host(tmp_.path() / "data", host::testing::test_rules());
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
  }
  // Takes the path of a real request: the text is decoded, then dispatched with components built
  // from this fixture's service. Refusals come back as the error, not as a test failure.
  std::expected<json::Value, AppError> run(std::string_view request) {
    return dispatch_owner_request(executor::owner_components(service_), parse(request));
  }
  host::testing::TempDir tmp_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
};

TEST_F(GeneralOperationsTest, HealthAndSnapshotReadTheStoredState) {
  // The expected values come from the same store, loaded before the requests. That holds because
  // neither operation changes the state in between; a command placed here would move the revision.
  auto state = host::load_app_state(*host_);
  ASSERT_TRUE(state);
  EXPECT_EQ(text_of(run(R"({"operation":"health"})")),
            fmt::format(R"({{"version":1,"runtime_revision":40,"data_revision":{}}})", state->revision));
  EXPECT_EQ(text_of(run(R"({"operation":"snapshot"})")), json::to_json(*state));
}

TEST_F(GeneralOperationsTest, EachCommandIsNewAndTheBusyBoundHolds) {
  const std::string create = R"({"operation":"command","action":{"CreateDesktop":{"name":"Work"}}})";
  // The same text is sent twice on purpose. The differing ids, the false "replayed" and a revision
  // one higher show that equal requests are run again, not answered from the first result.
  auto first = run(create);
  auto second = run(create);
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_TRUE(second) << second.error().report();
  const json::Object& a = first->as_object();
  const json::Object& b = second->as_object();
  std::vector<std::string> keys;
  for (const json::Member& m : a) keys.push_back(m.key);
  // Comparing vectors also fixes the order of the reply's fields, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "revision", "created", "effects", "replayed"}));
  EXPECT_NE(*a.find("id"), *b.find("id"));
  EXPECT_EQ(*b.find("replayed"), json::Value(false));
  EXPECT_EQ(b.find("revision")->as_u64(), a.find("revision")->as_u64() + 1);

  // Puts 1024 effects straight into the pending queue without running a command. They are copies
  // of one effect, so they share one window id; it is their number that makes the next command
  // refused.
  const std::vector<commands::Effect> queued(1024, commands::Effect{commands::Effect::CloseWindow{new_id()}});
  ASSERT_TRUE(host_->pending_effects.append(queued, new_id(), domain::Principal::user()));
  EXPECT_EQ(text_of(run(create)), "error: Zintu is busy; retry after pending actions finish");
}

TEST_F(GeneralOperationsTest, SettingsBundleShowsVariableNamesOfTheChosenDesktop) {
  const auto dir = host_->data_dir / "desktop-environments";
  // mkdir fails if the directory is already there, so this also requires that opening the host has
  // not created it.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // TOKEN is written before API_URL, while the reply below lists API_URL first: the names come
  // back sorted, not in file order.
  host::testing::write_file(dir / (TestIds::desktop().to_string() + ".json"), R"({"TOKEN":"s3cret","API_URL":"x"})");

  // The main agent is offered the desktop's registered folders that are not removed.
  const std::filesystem::path src = tmp_.path() / "src";
  std::filesystem::create_directories(src);
  const host_projects::FolderRecord kept{.id = TestIds::space(), .desktop = TestIds::desktop(), .name = "src",
                                         .path = src.native(), .device = 1, .inode = 2};
  // Same desktop and name as the kept folder, so a listing that ignored the removed flag would
  // show two entries.
  host_projects::FolderRecord removed = kept;
  removed.id = TestIds::person();
  removed.path = (tmp_.path() / "old").native();
  removed.removed = true;
  {
    // The guard lives in this block alone, so the project store is unlocked again before the
    // bundle request reads the folders from it.
    auto guard = host_projects::lock_project_store(*service_.projects);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(host_projects::upsert_folder_record(guard->db(), kept));
    ASSERT_TRUE(host_projects::upsert_folder_record(guard->db(), removed));
  }

  // No desktop is named here, and the answer covers the one whose variables and folders were set
  // up above.
  auto bundle = run(R"({"operation":"settings_bundle"})");
  ASSERT_TRUE(bundle) << bundle.error().report();
  const std::string text = json::to_text(*bundle);
  // Searches the text of the whole bundle, so a value showing up in the snapshot or the folders
  // would fail as well.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "values never leave the host";
  const json::Object& object = bundle->as_object();
  std::vector<std::string> keys;
  for (const json::Member& m : object) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshot", "variables", "folders"}));
  EXPECT_EQ(json::to_text(*object.find("variables")), R"(["API_URL","TOKEN"])");
  EXPECT_EQ(json::to_text(*object.find("folders")),
            fmt::format(R"([{{"id":"{}","desktop":"{}","name":"src","path":"{}"}}])", TestIds::space().to_string(),
                        TestIds::desktop().to_string(), src.native()));
  EXPECT_EQ(*object.find("snapshot"), run(R"({"operation":"settings_snapshot"})").value());

  EXPECT_EQ(text_of(run(fmt::format(R"({{"operation":"settings_bundle","desktop":"{}"}})", new_id().to_string()))),
            "error: Desktop no longer exists");
  // A desktop without saved variables lists none.
  auto created = run(R"({"operation":"command","action":{"CreateDesktop":{"name":"Work"}}})");
  ASSERT_TRUE(created);
  // "created" is an array of one-member objects; this takes the first object's value whatever its
  // key is, which is the new desktop's id.
  const std::string desktop = created->as_object().find("created")->as_array()[0].as_object().begin()->value.as_string();
  auto other = run(fmt::format(R"({{"operation":"settings_bundle","desktop":"{}"}})", desktop));
  // The new desktop of the test rules has no main agent.
  EXPECT_EQ(text_of(other), "error: Agent no longer exists");
}

TEST_F(GeneralOperationsTest, PairingOperationsAnswerForThemselves) {
  // The blank name gets through the dispatcher to the bootstrap's own name check, whose refusal
  // comes back unchanged.
  EXPECT_EQ(text_of(run(R"({"operation":"bootstrap","name":" ","device_name":"Phone"})")),
            "error: Invalid desktop name");
}

// ----- the views' shapes and bounds -----

domain::AppState state_with(std::size_t agents, std::size_t windows) {
  // Starts from the test rules' state so that desktops and settings stay realistic, and replaces
  // just the agents and windows. The numbered agent names let a test tell which entries a view
  // kept.
  domain::AppState state = host::testing::TestRules().initial_state();
  state.agents.clear();
  state.windows.clear();
  for (std::size_t i = 0; i < agents; ++i) {
    domain::Agent agent;
    agent.id = new_id();
    agent.desktop = TestIds::desktop();
    agent.name = fmt::format("a{}", i);
    state.agents.push_back(std::move(agent));
  }
  for (std::size_t i = 0; i < windows; ++i) {
    // Kind and title are left at their defaults, which the snapshot test expects as "Chat" and an
    // empty title.
    state.windows.push_back({.id = new_id(), .desktop = TestIds::desktop(), .owner = TestIds::agent()});
  }
  return state;
}

TEST(SettingsViews, ListTheFirst128AgentsAndWindowsAndStatusesByIdentifier) {
  // 129 windows is one past the bound, 200 agents well past it; both lists must end at 128.
  domain::AppState state = state_with(200, 129);
  const Uuid low = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  const Uuid high = Uuid::parse("00000000-0000-4000-8000-000000000002").value();
  // The higher id is given first, but the map orders by id, so the low one has to be written
  // first.
  std::map<Uuid, account_status::AccountCredentialStatus> statuses{
      {high, account_status::AccountCredentialStatus::SignedIn},
      {low, account_status::AccountCredentialStatus::NotConfigured}};
  auto snapshot = build_settings_snapshot(state, statuses);
  ASSERT_TRUE(snapshot) << snapshot.error().report();
  const json::Object& object = snapshot->as_object();
  std::vector<std::string> keys;
  for (const json::Member& m : object) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_statuses", "provider_updates", "active_desktop", "desktops",
                                            "settings", "accounts", "devices", "people", "agents", "windows"}));
  EXPECT_EQ(object.find("agents")->as_array().size(), 128u);
  EXPECT_EQ(object.find("windows")->as_array().size(), 128u);
  // Index 127 is the last entry kept. Its name a127 shows that the view takes the first 128 in
  // state order, and does not pick or sort. The config text comes from its own encoder, so its
  // format is not fixed here.
  EXPECT_EQ(json::to_text(object.find("agents")->as_array()[127]),
            fmt::format(R"({{"id":"{}","desktop":"{}","name":"a127","config":{},"status":"Idle"}})",
                        state.agents[127].id.to_string(), TestIds::desktop().to_string(),
                        json::to_json(state.agents[127].config)));
  EXPECT_EQ(json::to_text(object.find("windows")->as_array()[0]),
            fmt::format(R"({{"id":"{}","desktop":"{}","kind":"Chat","title":""}})", state.windows[0].id.to_string(),
                        TestIds::desktop().to_string()));
  EXPECT_EQ(json::to_text(*object.find("account_statuses")),
            R"({"00000000-0000-4000-8000-000000000001":"NotConfigured","00000000-0000-4000-8000-000000000002":"SignedIn"})");
}

TEST(SettingsViews, EveryStatusIsWrittenByItsName) {
  // A name's position is the enumerator's value: index 3 is RefreshAvailable. An enumerator
  // inserted in the middle needs its name at the same place; one added at the end goes unnoticed
  // until it is listed here.
  constexpr std::string_view kNames[] = {"Checking",   "SigningIn", "SignedIn",      "RefreshAvailable", "NeedsSignIn",
                                         "SignedOut", "Configured", "NotConfigured", "Unknown"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    const Uuid id = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
    EXPECT_EQ(json::to_text(account_statuses_value({{id, static_cast<account_status::AccountCredentialStatus>(i)}})),
              fmt::format(R"({{"{}":"{}"}})", id.to_string(), kNames[i]));
  }
  EXPECT_EQ(json::to_text(account_statuses_value({})), "{}");
}

TEST(SettingsViews, BoundsHoldAtTheirEdges) {
  // A desktop's name pads the snapshot to the exact length wanted.
  domain::AppState state = state_with(1, 1);
  // Each 'n' adds one byte to the JSON, so a base of 1,000 under a limit of 5,000 would take 4,000
  // of them. The base has to stay below the limit, or the unsigned difference wraps.
  const std::size_t base = json::to_text(build_settings_snapshot(state, {}).value()).size();
  state.desktops[0].name.append(kSettingsSnapshotLimit - base, 'n');
  auto exact = build_settings_snapshot(state, {});
  ASSERT_TRUE(exact) << exact.error().report();
  EXPECT_EQ(json::to_text(*exact).size(), kSettingsSnapshotLimit);
  // One byte more is refused outright; the snapshot is not cut to fit.
  state.desktops[0].name.push_back('n');
  auto over = build_settings_snapshot(state, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().report(), kSnapshotTooLarge);

  // Variable names pad the bundle.
  json::Value snapshot = std::move(*exact);
  auto bundle_of = [&](std::size_t padding) {
    json::Object listing;
    listing.push_back("names", json::Value(json::Array{json::Value(std::string(padding, 'V'))}));
    return build_settings_bundle(snapshot, json::Value(std::move(listing)), json::Array());
  };
  // This base already contains a snapshot of the full kSettingsSnapshotLimit, so the bundle's
  // limit must lie above that one for the padding to come out positive.
  const std::size_t bundle_base = json::to_text(bundle_of(0).value()).size();
  auto bundle_exact = bundle_of(kSettingsBundleLimit - bundle_base);
  ASSERT_TRUE(bundle_exact);
  EXPECT_EQ(json::to_text(*bundle_exact).size(), kSettingsBundleLimit);
  auto bundle_over = bundle_of(kSettingsBundleLimit - bundle_base + 1);
  ASSERT_FALSE(bundle_over);
  EXPECT_EQ(bundle_over.error().report(), kBundleTooLarge);
  // A listing without names gives null variables.
  EXPECT_EQ(json::to_text(build_settings_bundle(json::Value(json::Object()), json::Value(json::Object()), {}).value()),
            R"({"snapshot":{},"variables":null,"folders":[]})");
}

}  // namespace
}  // namespace zintu::owner::general_test

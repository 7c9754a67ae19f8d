#pragma once
// A real host with production command rules whose skills component has a
// built-in workflow table of the test's own ("review" and "tdd"), packages
// made from one SKILL.md, and a variant on manual clocks with the loopback
// GitHub stand-in serving marketplaces.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "host/execute.h"
#include "host/host.h"
#include "host/state.h"
#include "skills/selections.h"
#include "skills/service.h"
#include "skills/github_fake.h"
#include "test_support.h"
#include "workflows/builtin.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/install.h"
#include "zintu/skills/library.h"
#include "zintu/skills/marketplace.h"
#include "zintu/store/command_rules.h"

namespace zintu::skills::testing {

inline SkillPackage selection_test_package(std::string name, SkillOrigin origin, std::optional<std::string> revision,
                                    std::string body = "Body.\n") {
  PackageFiles files{{"SKILL.md", "---\nname: " + name + "\ndescription: The " + name + " skill.\n---\n" + body}};
  auto package = check_skill_package(std::move(files), std::move(origin), std::move(revision), host_skill_limits());
  EXPECT_TRUE(package) << package.error().display();
  return package ? std::move(*package) : SkillPackage{};
}

inline SkillPackage local_skill_package(std::string name, std::string body = "Body.\n") {
  return selection_test_package(name, SkillOrigin{SkillOrigin::Local{"/src/skills/" + name}}, std::nullopt,
                                std::move(body));
}

inline SkillPackage builtin_skill_package(std::string name, std::string body = "Workflow.\n",
                                          std::string revision = "5") {
  return selection_test_package(name, SkillOrigin{SkillOrigin::BuiltIn{name}}, std::move(revision),
                                std::move(body));
}

//! A plugin of local packages carrying the identity.
inline ResolvedPlugin local_plugin(const std::vector<std::string>& skills, const PluginIdentity& identity) {
  ResolvedPlugin plugin{identity, "", {}, {}};
  for (const std::string& name : skills) {
    SkillPackage package = local_skill_package(name);
    package.plugin = identity;
    plugin.packages.push_back(std::move(package));
  }
  return plugin;
}

class HostSkills : public ::testing::Test {
 protected:
  void SetUp() override { open_at("data"); }
  //! Opens a fresh host in the data directory `name` of the temporary folder.
  void open_at(const std::string& name) {
    host_.reset();
    auto opened = host::open_host(
        tmp_.path() / name, std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
    ASSERT_TRUE(opened) << opened.error().report();
    host_ = std::move(*opened);
    use_workflows(builtin_skill_package("review"), builtin_skill_package("tdd"));
  }
  //! A new skills component over the same data directory with this table
  //! (and these clocks, else the real ones).
  void use_workflows(SkillPackage review, SkillPackage tdd, std::shared_ptr<const SkillsClock> clock = nullptr) {
    host_->skills = new_skills_service(host_->data_dir,
                                       std::make_shared<workflows::BuiltinWorkflowTable>(
                                           std::vector<SkillPackage>{std::move(review), std::move(tdd)}),
                                       std::move(clock));
  }

  SkillsService& service() { return *host_->skills; }
  SkillLibrary library() {
    auto lib = open_private_library(service());
    EXPECT_TRUE(lib) << lib.error().report();
    return std::move(*lib);
  }
  std::vector<domain::Skill> records() {
    auto state = host::load_app_state(*host_);
    EXPECT_TRUE(state) << state.error().report();
    return state ? state->skills : std::vector<domain::Skill>{};
  }
  std::vector<domain::Skill> records_named(std::string_view name) {
    std::vector<domain::Skill> out;
    for (domain::Skill& s : records()) {
      if (s.name == name) out.push_back(std::move(s));
    }
    return out;
  }
  std::string install(const SkillPackage& package, bool enable = false, std::optional<std::string> name = {}) {
    return host::testing::outcome_message(install_and_select_skill(service(), *host_, package, std::move(name), enable));
  }
  std::string enable(std::string_view name, bool on = true) {
    return host::testing::outcome_message(set_skill_enabled(service(), *host_, name, on));
  }
  void commit_record(domain::Skill record) {
    auto r = host::execute_action(*host_, commands::Action{commands::Action::UpsertSkill{std::move(record)}});
    ASSERT_TRUE(r) << r.error().report();
  }
  void plant_record(std::string name, bool enabled) {
    commit_record(domain::Skill{new_id(), std::move(name),
                                domain::SkillSource{domain::SkillSource::Local{"/elsewhere"}}, std::nullopt,
                                std::nullopt, enabled});
  }
  std::filesystem::path data() const { return host_->data_dir; }

  host::testing::TempDir tmp_;
  std::shared_ptr<host::Host> host_;
};

}  // namespace zintu::skills::testing

namespace zintu::skills::testing {

//! Clocks a test moves by hand; `on_next_unix` runs once inside the next
//! reading of the Unix time, from the reading thread.
class ManualSkillsClock final : public SkillsClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override {
    std::lock_guard<std::mutex> held(mu_);
    return mono_;
  }
  std::uint64_t unix_seconds() const override {
    std::function<void()> hook;
    std::uint64_t now = 0;
    {
      std::lock_guard<std::mutex> held(mu_);
      hook = std::exchange(on_unix_, nullptr);
      now = unix_;
    }
    if (hook) hook();
    return now;
  }
  //! Moves both clocks on.
  void advance(std::chrono::seconds by) {
    std::lock_guard<std::mutex> held(mu_);
    mono_ += by;
    unix_ += static_cast<std::uint64_t>(by.count());
  }
  //! Sets the Unix time alone, as a system clock set back or forth.
  void set_unix(std::uint64_t now) {
    std::lock_guard<std::mutex> held(mu_);
    unix_ = now;
  }
  void on_next_unix(std::function<void()> hook) {
    std::lock_guard<std::mutex> held(mu_);
    on_unix_ = std::move(hook);
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
  std::uint64_t unix_ = 1'800'000'000;
  mutable std::function<void()> on_unix_;
};

//! A host whose skills component runs on manual clocks, with the loopback
//! GitHub stand-in serving catalogues on its plain host.
class MarketplaceSkills : public HostSkills {
 protected:
  void SetUp() override {
    HostSkills::SetUp();
    use_workflows(builtin_skill_package("review"), builtin_skill_package("tdd"), clock_);
  }
  //! A catalogue address on the stand-in's plain host.
  MarketplaceSource https(const std::string& path) const {
    return MarketplaceSource{MarketplaceSource::Https{"https://" + fake_.authority("plain") + "/" + path}};
  }
  //! Serves the built-in catalogue under another name at `path`.
  void serve_catalogue(const std::string& path, const std::string& name) {
    std::string text(builtin_catalog_text());
    const std::string builtin_name = "Zintu selected Anthropic skills";
    text.replace(text.find(builtin_name), builtin_name.size(), name);
    fake_.serve("plain", path, text);
  }
  //! Makes the answer at `path` fail to read as a catalogue.
  void break_catalogue(const std::string& path) { fake_.serve("plain", path, "{"); }
  //! The requests the stand-in saw for `path`.
  std::size_t fetches(const std::string& path) const {
    std::size_t n = 0;
    std::istringstream lines(fake_.log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"/" + path + "\"") != std::string::npos) ++n;
    }
    return n;
  }
  //! Saves and selects the source.
  void save(const MarketplaceSource& source) {
    auto ok = update_marketplace_settings(library(), source);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  void set_auto_update(bool on) {
    SkillLibrary lib = library();
    auto settings = load_marketplace_settings(lib);
    ASSERT_TRUE(settings) << settings.error().display();
    settings->auto_update = on;
    auto ok = save_marketplace_settings(lib, *settings);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  //! Writes an offline copy of the listing served at `path`, fetched at `checked_at`.
  void write_copy(const std::string& path, std::uint64_t checked_at) {
    auto market = load_marketplace(https(path), host_skill_limits());
    ASSERT_TRUE(market) << market.error().display();
    auto ok = write_marketplace_cache(library(), *market, checked_at);
    ASSERT_TRUE(ok) << ok.error().display();
  }

  std::shared_ptr<ManualSkillsClock> clock_ = std::make_shared<ManualSkillsClock>();
  GitHubFake fake_;
};

}  // namespace zintu::skills::testing

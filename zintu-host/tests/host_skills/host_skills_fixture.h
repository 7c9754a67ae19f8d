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

#include "executor/startup.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/state.h"
#include "host_skills/selections.h"
#include "host_skills/skills_service.h"
#include "test_support.h"
#include "workflows/builtin.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/install.h"
#include "zintu/skills/library.h"
#include "zintu/skills/marketplace.h"
#include "zintu/store/command_rules.h"
#include "zintu/skills_testing/github_stand_in.h"

namespace zintu::host_skills::testing {

// The helpers are compiled once, in host_skills_fixture.cc, rather than in every
// test file that includes this header.

skills::SkillPackage selection_test_package(std::string name, skills::SkillOrigin origin,
                                            std::optional<std::string> revision, std::string body = "Body.\n");
skills::SkillPackage local_skill_package(std::string name, std::string body = "Body.\n");
skills::SkillPackage builtin_skill_package(std::string name, std::string body = "Workflow.\n",
                                           std::string revision = "5");

//! A plugin of local packages carrying the identity.
skills::ResolvedPlugin local_plugin(const std::vector<std::string>& skills, const skills::PluginIdentity& identity);

class HostSkills : public ::testing::Test {
 protected:
  void SetUp() override;
  //! Opens a fresh host in the data directory `name` of the temporary folder.
  void open_at(const std::string& name);
  //! A new skills component over the same data directory with this table
  //! (and these clocks, else the real ones).
  void use_workflows(skills::SkillPackage review, skills::SkillPackage tdd,
                     std::shared_ptr<const SkillsClock> clock = nullptr);

  SkillsService& service();
  skills::SkillLibrary library();
  std::vector<domain::Skill> records();
  std::vector<domain::Skill> records_named(std::string_view name);
  std::string install(const skills::SkillPackage& package, bool enable = false, std::optional<std::string> name = {});
  std::string enable(std::string_view name, bool on = true);
  void commit_record(domain::Skill record);
  void plant_record(std::string name, bool enabled);
  std::filesystem::path data() const;

  host::testing::TempDir tmp_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
};

//! Clocks a test moves by hand; `on_next_unix` runs once inside the next
//! reading of the Unix time, from the reading thread.
class ManualSkillsClock final : public SkillsClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override;
  std::uint64_t unix_seconds() const override;
  //! Moves both clocks on.
  void advance(std::chrono::seconds by);
  //! Sets the Unix time alone, as a system clock set back or forth.
  void set_unix(std::uint64_t now);
  void on_next_unix(std::function<void()> hook);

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
  void SetUp() override;
  //! A catalogue address on the stand-in's plain host.
  skills::MarketplaceSource https(const std::string& path) const;
  //! Serves the built-in catalogue under another name at `path`.
  void serve_catalogue(const std::string& path, const std::string& name);
  //! Makes the answer at `path` fail to read as a catalogue.
  void break_catalogue(const std::string& path);
  //! The requests the stand-in saw for `path`.
  std::size_t fetches(const std::string& path) const;
  //! Saves and selects the source.
  void save(const skills::MarketplaceSource& source);
  void set_auto_update(bool on);
  //! Writes an offline copy of the listing served at `path`, fetched at `checked_at`.
  void write_copy(const std::string& path, std::uint64_t checked_at);

  std::shared_ptr<ManualSkillsClock> clock_ = std::make_shared<ManualSkillsClock>();
  test_support::SkillsGitHubFake fake_;
};

}  // namespace zintu::host_skills::testing

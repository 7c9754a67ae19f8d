#pragma once
// A real host with production command rules whose skills component has a
// built-in workflow table of the test's own ("review" and "tdd"), and
// packages made from one SKILL.md.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/execute.h"
#include "host/host.h"
#include "host/state.h"
#include "skills/selections.h"
#include "skills/service.h"
#include "test_support.h"
#include "workflows/builtin.h"
#include "zintu/skills/library.h"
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
  //! A new skills component over the same data directory with this table.
  void use_workflows(SkillPackage review, SkillPackage tdd) {
    host_->skills = new_skills_service(host_->data_dir, std::make_shared<workflows::BuiltinWorkflowTable>(
                                                            std::vector<SkillPackage>{std::move(review), std::move(tdd)}));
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

#include "host_skills/host_skills_fixture.h"

#include <sstream>
#include <utility>

#include "executor/startup.h"

namespace zintu::host_skills::testing {

using skills::builtin_catalog_text;
using skills::check_skill_package;
using skills::load_marketplace;
using skills::load_marketplace_settings;
using skills::MarketplaceSource;
using skills::PackageFiles;
using skills::PluginIdentity;
using skills::ResolvedPlugin;
using skills::save_marketplace_settings;
using skills::SkillLibrary;
using skills::SkillOrigin;
using skills::SkillPackage;
using skills::update_marketplace_settings;
using skills::write_marketplace_cache;

SkillPackage selection_test_package(std::string name, SkillOrigin origin, std::optional<std::string> revision,
                                    std::string body) {
  // The name is written unquoted into the front matter, so it has to be plain text there. The name
  // "tdd" gives the description "The tdd skill.", and the package then goes through the same check
  // as any set of files under the host's limits.
  PackageFiles files{{"SKILL.md", "---\nname: " + name + "\ndescription: The " + name + " skill.\n---\n" + body}};
  auto package = check_skill_package(std::move(files), std::move(origin), std::move(revision), host_skill_limits());
  EXPECT_TRUE(package) << package.error().display();
  return package ? std::move(*package) : SkillPackage{};
}

SkillPackage local_skill_package(std::string name, std::string body) {
  // The name is copied into both arguments, not moved into one, because the order in which
  // arguments are evaluated is not fixed.
  return selection_test_package(name, SkillOrigin{SkillOrigin::Local{"/src/skills/" + name}}, std::nullopt,
                                std::move(body));
}

SkillPackage builtin_skill_package(std::string name, std::string body, std::string revision) {
  return selection_test_package(name, SkillOrigin{SkillOrigin::BuiltIn{name}}, std::move(revision),
                                std::move(body));
}

ResolvedPlugin local_plugin(const std::vector<std::string>& skills, const PluginIdentity& identity) {
  ResolvedPlugin plugin{identity, "", {}, {}};
  for (const std::string& name : skills) {
    // Packages keep their short skill names here; only the identity ties them to the plugin.
    SkillPackage package = local_skill_package(name);
    package.plugin = identity;
    plugin.packages.push_back(std::move(package));
  }
  return plugin;
}

void HostSkills::SetUp() { open_at("data"); }

void HostSkills::open_at(const std::string& name) {
  // Both references to the old host are dropped before the next one is opened, so the fixture
  // never holds two hosts at once, even when the same folder is opened again.
  host_.reset();
  service_ = {};
  // The shared pointer is built on an empty owner, so it points at the rules without owning them
  // and never deletes them.
  auto opened = executor::open_host(
      tmp_.path() / name, std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
  ASSERT_TRUE(opened) << opened.error().report();
  service_ = std::move(*opened);
  host_ = service_.host;
  // Comes last because it reads the data directory through `host_`.
  use_workflows(builtin_skill_package("review"), builtin_skill_package("tdd"));
}

void HostSkills::use_workflows(SkillPackage review, SkillPackage tdd, std::shared_ptr<const SkillsClock> clock) {
  // Only the skills component is new; the host, its records and the files in the data directory
  // stay. What the old component held in memory is not carried over, so this can also stand for a
  // restart.
  service_.skills = new_skills_service(host_->data_dir,
                                     std::make_shared<workflows::BuiltinWorkflowTable>(
                                         std::vector<SkillPackage>{std::move(review), std::move(tdd)}),
                                     std::move(clock));
}

SkillsService& HostSkills::service() { return *service_.skills; }

SkillLibrary HostSkills::library() {
  auto lib = open_private_library(service());
  EXPECT_TRUE(lib) << lib.error().report();
  return std::move(*lib);
}

std::vector<domain::Skill> HostSkills::records() {
  auto state = host::load_app_state(*host_);
  EXPECT_TRUE(state) << state.error().report();
  return state ? state->skills : std::vector<domain::Skill>{};
}

std::vector<domain::Skill> HostSkills::records_named(std::string_view name) {
  std::vector<domain::Skill> out;
  // The list is this loop's own copy, so moving records out of it leaves the stored state
  // untouched.
  for (domain::Skill& s : records()) {
    if (s.name == name) out.push_back(std::move(s));
  }
  return out;
}

std::string HostSkills::install(const SkillPackage& package, bool enable, std::optional<std::string> name) {
  return host::testing::outcome_message(install_and_select_skill(service(), *host_, package, std::move(name), enable));
}

std::string HostSkills::enable(std::string_view name, bool on) {
  return host::testing::outcome_message(set_skill_enabled(service(), *host_, name, on));
}

void HostSkills::commit_record(domain::Skill record) {
  // Goes straight to the host and past the skills component, so a record is stored without any
  // package being installed.
  auto r = host::execute_action(*host_, commands::Action{commands::Action::UpsertSkill{std::move(record)}});
  ASSERT_TRUE(r) << r.error().report();
}

void HostSkills::plant_record(std::string name, bool enabled) {
  // Gives a record with a new id and a source folder that the fixture never creates, for tests
  // that need a name taken by something the library did not install.
  commit_record(domain::Skill{new_id(), std::move(name),
                              domain::SkillSource{domain::SkillSource::Local{"/elsewhere"}}, std::nullopt,
                              std::nullopt, enabled});
}

std::filesystem::path HostSkills::data() const { return host_->data_dir; }

std::chrono::steady_clock::time_point ManualSkillsClock::monotonic() const {
  std::lock_guard<std::mutex> held(mu_);
  return mono_;
}

std::uint64_t ManualSkillsClock::unix_seconds() const {
  std::function<void()> hook;
  std::uint64_t now = 0;
  {
    std::lock_guard<std::mutex> held(mu_);
    // Taking the hook out while the lock is held makes it run once, even if two threads read the
    // time together.
    hook = std::exchange(on_unix_, nullptr);
    now = unix_;
  }
  // Runs after the lock is released, so the hook may itself call `advance` or `set_unix`, which
  // would otherwise deadlock on the same mutex. The caller still gets the time read before the
  // hook: if it advances by 60 seconds, this reading gives 1800000000 and the next 1800000060.
  if (hook) hook();
  return now;
}

void ManualSkillsClock::advance(std::chrono::seconds by) {
  // Both clocks move under one lock, so no reader sees one moved and the other not.
  std::lock_guard<std::mutex> held(mu_);
  mono_ += by;
  unix_ += static_cast<std::uint64_t>(by.count());
}

void ManualSkillsClock::set_unix(std::uint64_t now) {
  std::lock_guard<std::mutex> held(mu_);
  unix_ = now;
}

void ManualSkillsClock::on_next_unix(std::function<void()> hook) {
  std::lock_guard<std::mutex> held(mu_);
  on_unix_ = std::move(hook);
}

void MarketplaceSkills::SetUp() {
  HostSkills::SetUp();
  // The base SetUp has to run first, since this needs its host. The component it made on the real
  // clocks is replaced by one sharing `clock_`, so moving that object moves the component's time.
  use_workflows(builtin_skill_package("review"), builtin_skill_package("tdd"), clock_);
}

MarketplaceSource MarketplaceSkills::https(const std::string& path) const {
  return MarketplaceSource{MarketplaceSource::Https{"https://" + fake_.authority("plain") + "/" + path}};
}

void MarketplaceSkills::serve_catalogue(const std::string& path, const std::string& name) {
  std::string text(builtin_catalog_text());
  const std::string builtin_name = "Zintu selected Anthropic skills";
  // Relies on the built-in catalogue containing exactly this name: if it is renamed there, `find`
  // returns npos and `replace` throws. Only the first occurrence is changed.
  text.replace(text.find(builtin_name), builtin_name.size(), name);
  fake_.serve("plain", path, text);
}

// An opened but never closed object is an answer that arrives normally and fails only when it is
// read as JSON.
void MarketplaceSkills::break_catalogue(const std::string& path) { fake_.serve("plain", path, "{"); }

std::size_t MarketplaceSkills::fetches(const std::string& path) const {
  std::size_t n = 0;
  std::istringstream lines(fake_.log());
  for (std::string line; std::getline(lines, line);) {
    // The quotation marks on both sides make the match exact: "m.json" counts "/m.json" but not
    // "/team/m.json".
    if (line.find("\"/" + path + "\"") != std::string::npos) ++n;
  }
  return n;
}

void MarketplaceSkills::save(const MarketplaceSource& source) {
  auto ok = update_marketplace_settings(library(), source);
  ASSERT_TRUE(ok) << ok.error().display();
}

void MarketplaceSkills::set_auto_update(bool on) {
  SkillLibrary lib = library();
  // The stored settings are loaded first and written back whole, so changing this one switch keeps
  // the others, such as the saved sources.
  auto settings = load_marketplace_settings(lib);
  ASSERT_TRUE(settings) << settings.error().display();
  settings->auto_update = on;
  auto ok = save_marketplace_settings(lib, *settings);
  ASSERT_TRUE(ok) << ok.error().display();
}

void MarketplaceSkills::write_copy(const std::string& path, std::uint64_t checked_at) {
  auto market = load_marketplace(https(path), host_skill_limits());
  ASSERT_TRUE(market) << market.error().display();
  auto ok = write_marketplace_cache(library(), *market, checked_at);
  ASSERT_TRUE(ok) << ok.error().display();
}

}  // namespace zintu::host_skills::testing

// Skill projection into a run's private directory and the built-in workflow
// reconciliation, against a real host and real library folders.
#include "host_skills/projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_skills/host_skills_fixture.h"
#include "host_skills/prompts.h"
#include "host_skills/receipts.h"
#include "host_skills/reconcile.h"
#include "host_skills/workflow_records.h"
#include "provider_terminals/terminal_identity.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::host_skills::projection_test {

using skills::install_skill;
using skills::list_installed_skills;
using skills::ManagedSkill;
using skills::MarketplaceSource;
using skills::open_skill_library;
using skills::PluginIdentity;
using skills::read_skill_manifest;
using skills::remove_skill;
using skills::SkillPackage;

namespace {

using host::testing::outcome_message;
using host::testing::write_file;
using testing::builtin_skill_package;
using testing::HostSkills;
using testing::local_skill_package;

// Every entry under `dir`, by its relative path, with a file's contents.
std::vector<std::string> files_of(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // A folder is recorded as "/" in place of contents, so a folder present in one tree and
    // missing in the other still makes two lists differ, even when it is empty.
    files.push_back(entry.path().lexically_relative(dir).native() + " " +
                    (entry.is_regular_file() ? host::testing::read_file(entry.path()) : "/"));
  }
  // Directory iteration has no defined order, so two equal trees compare equal only after sorting.
  std::ranges::sort(files);
  return files;
}

// Projects into run/skills below the temporary directory. SetUp makes run but leaves skills out,
// because a projection refuses a target that already exists; a test that projects again after a
// success removes the folder first, unless the refusal is what it checks.
class SkillProjectionTest : public HostSkills {
 protected:
  std::filesystem::path run_dir() const { return tmp_.path() / "run"; }
  std::filesystem::path projection_dir() const { return run_dir() / "skills"; }
  void SetUp() override {
    HostSkills::SetUp();
    std::filesystem::create_directory(run_dir());
  }
  // The result has two layers: an error when the selection is refused, and otherwise an optional
  // that is empty when no skill is enabled. Tests therefore check both before using the
  // projection.
  std::expected<std::optional<SkillProjection>, AppError> project(std::string_view context = "") {
    return project_skills_into_run_dir(service(), *host_, context, projection_dir());
  }
  std::string project_message() { return outcome_message(project()); }
  // Sets the flag on the stored record without going through enable(), which lets a test build a
  // selection and leave the verdict to the projection alone. A record of that name has to exist,
  // since at(0) throws on an empty list.
  void enable_record_directly(std::string_view name) {
    domain::Skill record = records_named(name).at(0);
    record.enabled = true;
    commit_record(record);
  }
};

// An installed skill that was not enabled is no selection: the projection succeeds with an empty
// optional and leaves the target folder uncreated.
TEST_F(SkillProjectionTest, NothingEnabledProjectsNothing) {
  ASSERT_EQ(install(local_skill_package("alpha")), "ok");
  // The receipts are not even read.
  write_file(data() / kUpdateReceiptsFile, "{}", 0644);
  auto none = project();
  ASSERT_TRUE(none) << none.error().report();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(projection_dir()));
}

// Covers three states at once: alpha installed and enabled in one step, beta installed but left
// disabled, and the built-in review put straight into the library and enabled afterwards. The
// projection must hold alpha and review and leave beta out.
TEST_F(SkillProjectionTest, ProjectsTheEnabledSkillsIntoANewLibrary) {
  ASSERT_EQ(install(local_skill_package("alpha", "Use <tags> & care.\n"), true), "ok");
  ASSERT_EQ(install(local_skill_package("beta")), "ok");
  {
    auto lib = library();
    ASSERT_TRUE(install_skill(lib, builtin_skill_package("review")));
  }
  ASSERT_EQ(enable("review"), "ok");

  auto projected = project();
  ASSERT_TRUE(projected) << projected.error().report();
  ASSERT_TRUE(*projected);
  const SkillProjection& p = **projected;
  EXPECT_EQ(p.skill_root, projection_dir().native());
  // alpha's body contains "<tags> & care", so this fails if markup characters reach the text
  // unescaped.
  EXPECT_EQ(p.text.find_first_of("<>&"), std::string::npos);

  // The renderer's object, with skill_root appended last.
  std::vector<SelectedSkill> selected;
  {
    // The service lock is held while the selection is collected and is released at the end of the
    // block; rendering then works on the moved-out packages.
    auto guard = service().lock();
    ASSERT_TRUE(guard);
    auto collected = collect_selected_skills(service(), *host_);
    ASSERT_TRUE(collected) << collected.error().report();
    selected = std::move(*collected);
  }
  ASSERT_EQ(selected.size(), 2u);
  // Rendered with the service's own workflow check, so the expected object is built from the same
  // records, packages and check that the projection had to satisfy.
  auto rendered = render_skill_instructions(selected, "", [&](const SelectedSkill& s) {
    return service().workflows().load_builtin_workflow(s);
  });
  ASSERT_TRUE(rendered && *rendered);
  auto expected = json::parse_value(**rendered);
  auto got = json::parse_value(p.text);
  ASSERT_TRUE(expected && got);
  json::Object& object = *got->if_object();
  ASSERT_EQ(object.members().back().key, "skill_root");
  EXPECT_EQ(object.members().back().value, json::Value(p.skill_root));
  // With the added member taken off, what is left has to equal the renderer's object as a whole,
  // which shows that the projection changes nothing else in it.
  object.members().pop_back();
  EXPECT_EQ(*got, *expected);

  // The projection is a library holding exactly the selected skills.
  auto copy = open_skill_library(p.skill_root, host_skill_limits());
  ASSERT_TRUE(copy) << copy.error().display();
  auto listing = list_installed_skills(*copy);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->issues.empty());
  std::vector<std::string> names;
  for (const ManagedSkill& m : listing->installed) names.push_back(m.manifest.install_name);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "review"}));

  // A directory that exists, even empty, is refused.
  EXPECT_EQ(project_message(), "A skill projection requires a new private run directory");
  std::filesystem::remove_all(projection_dir());
  std::filesystem::create_directory(projection_dir());
  EXPECT_EQ(project_message(), "A skill projection requires a new private run directory");
}

// A view's source holds what a copy would; one selection prepares it once,
// another selection prepares its own, and start-up removes them all.
TEST_F(SkillProjectionTest, AViewIsPreparedOncePerSelection) {
  // Each call gets a run directory of its own and leaves skills for the projection to create, as a
  // target that exists would be refused.
  const auto view = [&](const char* run) {
    std::filesystem::create_directory(tmp_.path() / run);
    return project_skill_view(service(), *host_, "", tmp_.path() / run / "skills");
  };
  auto none = view("run-0");
  ASSERT_TRUE(none) << none.error().report();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "run-0" / "skills"));

  ASSERT_EQ(install(local_skill_package("alpha", "Use <tags> & care.\n"), true), "ok");
  ASSERT_EQ(install(local_skill_package("beta")), "ok");
  auto first = view("run-1");
  // error() may be called only when the expected holds no value, so the message picks its text by
  // which of the two layers failed.
  ASSERT_TRUE(first && *first) << (first ? "nothing projected" : first.error().report());
  const std::filesystem::path target = tmp_.path() / "run-1" / "skills";
  EXPECT_EQ((*first)->projection.skill_root, target.native());
  // The target is created as an empty folder and the packages stay in source; a view differs from
  // a copy in just this.
  EXPECT_TRUE(std::filesystem::is_directory(target) && std::filesystem::is_empty(target));
  auto copied = project();
  ASSERT_TRUE(copied && *copied);
  std::string text = (*copied)->text;
  // The copy's text names its own root. Putting the view's target in that place makes the two
  // texts comparable, and everything else must match byte for byte. If the root were not in the
  // text, find would give npos and replace would throw.
  text.replace(text.find(projection_dir().native()), projection_dir().native().size(), target.native());
  EXPECT_EQ((*first)->projection.text, text);
  const std::string root = (*first)->source;
  EXPECT_EQ(std::filesystem::path(root).parent_path(), data() / kSkillViewsFolder);
  // Compares names and contents of the whole trees, so the prepared source has to be what a copy
  // of the same selection writes.
  EXPECT_EQ(files_of(root), files_of(projection_dir()));

  auto again = view("run-2");
  ASSERT_TRUE(again && *again);
  // The selection is the same as for run-1, so the source is shared although the target is another
  // folder.
  EXPECT_EQ((*again)->source, root);
  ASSERT_EQ(enable("beta"), "ok");
  auto other = view("run-3");
  ASSERT_TRUE(other && *other);
  // Enabling beta makes a different selection with its own source. The earlier source stays on
  // disk, so a view handed out before keeps what it refers to.
  EXPECT_NE((*other)->source, root);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path((*other)->source) / "beta" / "SKILL.md"));
  EXPECT_TRUE(std::filesystem::exists(root));
  // A selection is refused as it is for a copy.
  {
    auto lib = library();
    // Takes the package out of the library while its enabled record stays, which leaves a
    // selection that cannot be met.
    ASSERT_TRUE(remove_skill(lib, "beta"));
  }
  auto refused = view("run-4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Selected skill 'beta' is unavailable");

  ASSERT_EQ(outcome_message(remove_skill_views(data())), "ok");
  EXPECT_FALSE(std::filesystem::exists(data() / kSkillViewsFolder));
  // Removing the views when there is no views folder is a success too, so start-up need not check
  // for it first.
  ASSERT_EQ(outcome_message(remove_skill_views(data())), "ok");
}

// The system clocks, with packages' stamps settled as soon as the clock is
// past their last change.
class SettlingAtOnce final : public SkillsClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return system_.monotonic(); }
  std::uint64_t unix_seconds() const override { return system_.unix_seconds(); }
  std::chrono::nanoseconds stamp_settling() const override { return std::chrono::nanoseconds(0); }

 private:
  SystemSkillsClock system_;
};

// A view's packages are taken from the last reading while nothing they were
// read from has changed; after any change the view says what a whole reading
// (a copy) says.
TEST_F(SkillProjectionTest, AKeptReadingGoesWithAnyChangeOfWhatItWasReadFrom) {
  // One change to be made after a reading has been kept. The text names the case in failure
  // messages, and the function runs against the data directory opened for that case.
  struct Case {
    const char* change;
    std::function<void()> make;
  };
  // Asks for data() at each call: the table is built before open_at runs for the first case, so a
  // path computed here once would point at the wrong directory.
  const auto folder = [&](const char* name) { return data() / "skills" / name; };
  const std::vector<Case> cases = {
      {"a package's file tampered with",
       [&] {
         std::string text = host::testing::read_file(folder("alpha") / "SKILL.md");
         // The last byte becomes 'y' if it was 'x' and 'x' otherwise, so the contents surely
         // change while the size stays the same. A comparison of sizes alone would miss it.
         text.back() = text.back() == 'x' ? 'y' : 'x';
         write_file(folder("alpha") / "SKILL.md", text, 0600);
       }},
      {"a file added to a package", [&] { write_file(folder("alpha") / "extra.md", "more", 0600); }},
      {"a package's file written again, unchanged",
       [&] {
         // The bytes end up as they were and just the file's times move. The view may read again
         // or not, but its answer has to equal that of a copy.
         const std::string text = host::testing::read_file(folder("alpha") / "SKILL.md");
         write_file(folder("alpha") / "SKILL.md", text, 0600);
       }},
      {"a package removed",
       [&] {
         auto lib = library();
         ASSERT_TRUE(remove_skill(lib, "alpha"));
       }},
      {"a package's file's mode changed",
       [&] { std::filesystem::permissions(folder("alpha") / "SKILL.md", std::filesystem::perms::owner_exec,
                                          std::filesystem::perm_options::add); }},
      {"a folder with a file made inside a package",
       [&] {
         std::filesystem::create_directory(folder("alpha") / "notes");
         write_file(folder("alpha") / "notes" / "one.md", "one", 0600);
       }},
      {"a package's folder moved away and back",
       [&] {
         // Path and contents are the same afterwards, so nothing but the traces of the two renames
         // can show that the folder was gone for a moment.
         std::filesystem::rename(folder("alpha"), folder("alpha-moved"));
         std::filesystem::rename(folder("alpha-moved"), folder("alpha"));
       }},
      {"a second link to a package's file made outside the library",
       [&] { std::filesystem::create_hard_link(folder("alpha") / "SKILL.md", tmp_.path() / "alpha-link"); }},
      {"another skill selected", [&] { ASSERT_EQ(enable("beta"), "ok"); }},
      {"a selection record changed",
       [&] {
         domain::Skill record = records_named("alpha").at(0);
         // A version of the usual digest length that is not alpha's own, so the record and the
         // installed package disagree while the package's files are untouched.
         record.version = std::string(64, '0');
         commit_record(record);
       }},
      {"the prepared views removed", [&] { ASSERT_EQ(outcome_message(remove_skill_views(data())), "ok"); }},
  };
  int runs = 0;
  // Returns the target along with the result, because the comparison below needs the path that
  // this run's text contains. The counter runs on across the cases, so no two calls share a run
  // directory.
  const auto view = [&] {
    const std::filesystem::path run = tmp_.path() / ("run-" + std::to_string(runs++));
    std::filesystem::create_directory(run);
    return std::pair{project_skill_view(service(), *host_, "", run / "skills"), run / "skills"};
  };
  int n = 0;
  for (const Case& c : cases) {
    // The link lies outside the data directories, so opening a new one does not take it away.
    // Removing a path that does not exist is no error, which covers the other cases.
    std::filesystem::remove(tmp_.path() / "alpha-link");
    // A new data directory for each case keeps one change from carrying over into the next. The
    // workflows and the clock are set again after it has been opened.
    open_at("data-" + std::to_string(n++));
    use_workflows(builtin_skill_package("review"), builtin_skill_package("tdd"), std::make_shared<SettlingAtOnce>());
    ASSERT_EQ(install(local_skill_package("alpha", "Use <tags> & care.\n"), true), "ok") << c.change;
    ASSERT_EQ(install(local_skill_package("beta")), "ok") << c.change;
    // Kept once the clock is past what the installs wrote.
    ASSERT_TRUE(host::testing::eventually([&] {
      auto [viewed, at] = view();
      return viewed && *viewed && service().selection_reading() && !service().selection_reading()->view_name.empty();
    })) << c.change;
    c.make();
    auto [viewed, target] = view();
    // A copy made for an earlier case may still be there and would be refused as an existing
    // target, which would hide the outcome the view is compared with.
    std::filesystem::remove_all(projection_dir());
    // The copy is the reference: it reads the packages whole, so what it says, success or error,
    // is what the view must say.
    auto whole = project();
    ASSERT_EQ(viewed.has_value(), whole.has_value())
        << c.change << ": " << (viewed ? whole.error().message() : viewed.error().message());
    // A refusal has to be the same refusal. With alpha removed from the library, for example, both
    // report it as unavailable, and there is no text or source left to compare.
    if (!whole) {
      EXPECT_EQ(viewed.error().message(), whole.error().message()) << c.change;
      continue;
    }
    ASSERT_TRUE(*viewed && *whole) << c.change;
    std::string text = (*whole)->text;
    text.replace(text.find(projection_dir().native()), projection_dir().native().size(), target.native());
    EXPECT_EQ((*viewed)->projection.text, text) << c.change;
    // Equal text alone would not show that the files behind the view are current, so the trees are
    // compared as well.
    EXPECT_EQ(files_of((*viewed)->source), files_of(projection_dir())) << c.change;
  }
}

// A watched reading needs no time to settle: it is kept at once after the
// install, with the real clocks (whose stamps count as settled only 2
// seconds after the last change), and a change made right after it is seen.
TEST_F(SkillProjectionTest, AWatchedReadingIsKeptAtOnceAndSeesAChangeMadeRightAfter) {
  ASSERT_EQ(install(local_skill_package("alpha", "First.\n"), true), "ok");
  int runs = 0;
  const auto view = [&] {
    const std::filesystem::path run = tmp_.path() / ("run-" + std::to_string(runs++));
    std::filesystem::create_directory(run);
    return project_skill_view(service(), *host_, "", run / "skills");
  };
  auto first = view();
  ASSERT_TRUE(first && *first) << (first ? "nothing projected" : first.error().report());
  // The watch is required here, since the settling wait of the real clocks would otherwise keep
  // the reading from being reused this early.
  ASSERT_TRUE(service().selection_reading() && service().selection_reading()->watch);
  const auto read_first = service().selection_reading()->selected;
  auto second = view();
  ASSERT_TRUE(second && *second) << (second ? "nothing projected" : second.error().report());
  // The same selected value as before the second view shows that the packages were not read again;
  // the equal source below would hold for a second reading of the same selection too.
  EXPECT_EQ(service().selection_reading()->selected, read_first) << "the kept reading was not taken";
  EXPECT_EQ((*second)->source, (*first)->source);

  const std::filesystem::path file = data() / "skills" / "alpha" / "SKILL.md";
  std::string text = host::testing::read_file(file);
  // Overwrites the last byte in place, so the file keeps its length and the change has to be
  // noticed by other means than its size.
  text.back() = 'x';
  write_file(file, text, 0600);
  // The view comes before the copy, so its refusal cannot owe anything to the whole reading that
  // the copy makes.
  auto changed = view();
  auto whole = project();
  ASSERT_FALSE(whole) << "a tampered package was projected";
  ASSERT_FALSE(changed) << "the kept reading was taken after a change";
  EXPECT_EQ(changed.error().message(), whole.error().message());
}

TEST_F(SkillProjectionTest, RefusesUnavailableChangedAndTooManySkills) {
  ASSERT_EQ(install(local_skill_package("alpha"), true), "ok");
  {
    auto lib = library();
    // Removed from the library behind the back of its record, which stays enabled. The host's
    // message names the skill and the library's own message is kept as the cause.
    ASSERT_TRUE(remove_skill(lib, "alpha"));
  }
  auto gone = project();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Selected skill 'alpha' is unavailable");
  EXPECT_EQ(gone.error().causes(), std::vector<std::string>{"not a managed skill: alpha"});
  {
    auto lib = library();
    // The same name with other contents: the record still carries the version of the first
    // package, and finding a package under the name is not enough.
    ASSERT_TRUE(install_skill(lib, local_skill_package("alpha", "Changed.\n")));
  }
  EXPECT_EQ(project_message(), "Selected skill 'alpha' no longer matches its reviewed package");
  // Clears away the mismatched alpha, so that the limit below is tested without its refusal coming
  // first.
  ASSERT_EQ(outcome_message(uninstall_skill(service(), *host_, "alpha")), "ok");

  {
    auto lib = library();
    ASSERT_TRUE(install_skill(lib, builtin_skill_package("review")));
    ASSERT_TRUE(install_skill(lib, builtin_skill_package("tdd")));
  }
  ASSERT_EQ(enable("review"), "ok");
  ASSERT_EQ(enable("tdd"), "ok");
  // Nine custom skills are installed and eight enabled. Together with review and tdd ten skills
  // are selected, and that passes, so the limit of eight leaves built-in workflows out of the
  // count.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(install(local_skill_package("custom-" + std::to_string(i))), "ok");
  for (int i = 0; i < 8; ++i) ASSERT_EQ(enable("custom-" + std::to_string(i)), "ok");
  EXPECT_EQ(project_message(), "ok");
  // The success above created the folder. Unless it is removed, the next call could be refused for
  // the existing target instead of for the ninth custom skill.
  std::filesystem::remove_all(projection_dir());
  enable_record_directly("custom-8");
  EXPECT_EQ(project_message(), "Too many custom skills are selected for agent prompts");
}

// An update that left a receipt behind refuses the projection when it concerns an enabled skill.
// An update receipt matches by skill name; an incomplete plugin receipt matches by a member's name
// or by the plugin identity in the package.
TEST_F(SkillProjectionTest, InterruptedUpdatesRefuseTheProjection) {
  SkillPackage plugged = local_skill_package("plugged");
  const PluginIdentity identity{"market", "bundle", MarketplaceSource{MarketplaceSource::BuiltIn{}}};
  plugged.plugin = identity;
  ASSERT_EQ(install(plugged, true), "ok");
  ASSERT_EQ(install(local_skill_package("other")), "ok");
  const auto receipt_for = [&](PluginIdentity who, std::string member, bool complete) {
    return PluginReceipt{std::move(who), {ReceiptSkill{std::move(member), std::string(64, 'b')}}, complete};
  };
  // Differs from plugged's identity in its second field, so a receipt of this plugin can concern
  // plugged through the member name alone. The "else" case is the reverse: the identity matches
  // and the member name does not.
  const PluginIdentity stranger{"market", "elsewhere", MarketplaceSource{MarketplaceSource::BuiltIn{}}};
  struct Case {
    std::string what;
    std::vector<PluginReceipt> plugins;
    std::string updates;
    std::string want;
  };
  const std::string kPlugin = "A selected plugin update was interrupted; remove and reinstall it before use";
  // The pairs isolate one condition each: the receipt for "other" passes because that skill is not
  // enabled, and the last one passes because it is marked complete, with identity and member name
  // both matching.
  const std::vector<Case> cases = {
      {"update receipt", {}, R"({"version":1,"names":["plugged"]})",
       "A selected skill update was interrupted; remove and reinstall it before use"},
      {"update receipt of a disabled skill", {}, R"({"version":1,"names":["other"]})", "ok"},
      {"incomplete by member name", {receipt_for(stranger, "plugged", false)}, "", kPlugin},
      {"incomplete by manifest identity", {receipt_for(identity, "else", false)}, "", kPlugin},
      {"complete", {receipt_for(identity, "plugged", true)}, "", "ok"},
  };
  for (const Case& c : cases) {
    // Receipts and projection of the previous case go first, since a leftover of either would
    // decide the next outcome. An empty updates text means that no update file is written.
    std::filesystem::remove(data() / kUpdateReceiptsFile);
    std::filesystem::remove(data() / kPluginReceiptsFile);
    std::filesystem::remove_all(projection_dir());
    if (!c.updates.empty()) write_file(data() / kUpdateReceiptsFile, c.updates);
    if (!c.plugins.empty()) {
      ASSERT_EQ(outcome_message(write_plugin_receipts(service(), c.plugins)), "ok");
    }
    EXPECT_EQ(project_message(), c.want) << c.what;
  }
}

TEST_F(SkillProjectionTest, TheSkillRootIsWrittenLastInTheCompactEscapedText) {
  // A root whose name needs JSON escapes and markup escapes, as a copy and as
  // a view: the text is the compact writing of the renderer's object with
  // the root as its last member, escaped like the rest.
  ASSERT_EQ(install(local_skill_package("alpha", "Use <tags> & care.\n"), true), "ok");
  // Needs both kinds of escaping: "<", "&" and ">" for markup, quotes and the backslash for JSON.
  // The last character lies outside ASCII. On POSIX the backslash is an ordinary character of the
  // name.
  const std::filesystem::path odd = run_dir() / "skills <&> \"quoted\" \\ \u00e9";
  for (const bool view : {false, true}) {
    // The pass for the copy leaves this folder behind, and the view wants a target that does not
    // exist.
    std::filesystem::remove_all(odd);
    std::string text;
    if (view) {
      auto projected = project_skill_view(service(), *host_, "", odd);
      ASSERT_TRUE(projected && *projected) << view;
      text = (*projected)->projection.text;
    } else {
      auto projected = project_skills_into_run_dir(service(), *host_, "", odd);
      ASSERT_TRUE(projected && *projected) << view;
      text = (*projected)->text;
    }
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << view;
    auto parsed = json::parse_value(text);
    ASSERT_TRUE(parsed) << view;
    // Parsing and writing again gives the same bytes only if the text has no extra white space and
    // the root went through the same escaping as the other members.
    EXPECT_EQ(text, escape_markup(json::to_text(*parsed))) << view;
    const json::Object& object = *parsed->if_object();
    ASSERT_EQ(object.members().back().key, "skill_root") << view;
    EXPECT_EQ(object.members().back().value, json::Value(odd.native())) << view;
  }
}

TEST_F(SkillProjectionTest, TheProjectionBudgetCountsSkillRootAndItsEscapes) {
  // Four skills whose rendered text lands ten bytes under the renderer's
  // budget: the added skill_root then exceeds the projection's.
  const auto big = [](int i, std::size_t escapes, std::size_t extra) {
    return local_skill_package("big-" + std::to_string(i), std::string(6000 + extra, 'x') + std::string(escapes, '&'));
  };
  std::vector<SkillPackage> packages;
  for (int i = 0; i < 4; ++i) packages.push_back(big(i, 0, 0));
  // Measures the renderer's text for the packages before they are installed, using each package's
  // own name as install name. The check accepts everything, since none of them is a built-in
  // workflow.
  const auto rendered_size = [&] {
    std::vector<SelectedSkill> selected;
    for (const SkillPackage& p : packages) selected.push_back(SelectedSkill{p.metadata.name, p});
    auto text = render_skill_instructions(selected, "", [](const SelectedSkill&) -> std::expected<void, AppError> {
      return {};
    });
    EXPECT_TRUE(text && *text);
    return text && *text ? (*text)->size() : 0;
  };
  const std::size_t base = rendered_size();
  // Guards the unsigned subtraction below, which would wrap to a huge number if the plain bodies
  // already filled the budget.
  ASSERT_LT(base + 10, kMostSkillInstructions);
  // Each "&" counts six bytes once escaped.
  const std::size_t room = kMostSkillInstructions - 10 - base;
  // If base were 26000, room would be 32000 - 10 - 26000 = 5990, giving 998 escapes and a
  // remainder of 2. Three skills get 249 "&" and the last gets 251 and two more letters: 998 * 6 +
  // 2 = 5990 bytes added.
  const std::size_t escapes = room / 6;
  for (int i = 0; i < 4; ++i) packages[i] = big(i, escapes / 4 + (i == 3 ? escapes % 4 : 0), i == 3 ? room % 6 : 0);
  // Ten bytes are left, while the comma, the key, the colon and the quotes of skill_root take 16
  // before the path itself is counted.
  ASSERT_EQ(rendered_size(), kMostSkillInstructions - 10);
  for (const SkillPackage& p : packages) ASSERT_EQ(install(p, true), "ok") << p.metadata.name;
  // This message is the projection's own. The renderer's refusal begins with "Selected", so the
  // test also shows which of the two limits was hit.
  EXPECT_EQ(project_message(), "Projected skill instructions exceed the provider prompt budget");
}

// The terminal path uses the same projection and passes the context by reference, to be extended
// with the projected text. With nothing enabled it reports success, gives no root and creates no
// folder.
TEST_F(SkillProjectionTest, ProviderTerminalsGetTheProjectionAndItsIndex) {
  std::string context = "Standing context.";
  auto none =
      provider_terminals::attach_selected_skills(provider_terminals::host_terminal_skills(*service_.skills, *host_),
                                                         run_dir().native(), context);
  ASSERT_TRUE(none) << none.error().report();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(projection_dir()));

  ASSERT_EQ(install(local_skill_package("alpha"), true), "ok");
  auto attached =
      provider_terminals::attach_selected_skills(provider_terminals::host_terminal_skills(*service_.skills, *host_),
                                                             run_dir().native(), context);
  ASSERT_TRUE(attached) << attached.error().report();
  ASSERT_TRUE(*attached);
  EXPECT_EQ(**attached, projection_dir().native());
  EXPECT_TRUE(std::filesystem::exists(projection_dir() / "alpha" / "SKILL.md"));
  // The index file holds the text with skill_root, and the context must contain the same bytes, so
  // a terminal reads one and the same index from either place.
  const std::string index = host::testing::read_file(projection_dir() / ".zintu-selected-skills.json");
  EXPECT_NE(index.find("\"skill_root\":"), std::string::npos);
  EXPECT_NE(context.find(index), std::string::npos);
}

// Runs the reconciliation against a host whose change counter stands for the number of commits.
// Tests compare the counter before and after a run, so its starting value does not matter.
class BuiltinReconciliation : public HostSkills {
 protected:
  std::string reconcile() { return outcome_message(reconcile_builtin_workflows(service(), *host_)); }
  std::uint64_t commits() const { return host_->change_counter.load(); }
  std::vector<std::string> library_names() {
    auto lib = library();
    auto listing = list_installed_skills(lib);
    EXPECT_TRUE(listing);
    std::vector<std::string> names;
    for (const ManagedSkill& m : listing->installed) names.push_back(m.manifest.install_name);
    std::ranges::sort(names);
    return names;
  }
};

TEST_F(BuiltinReconciliation, InstallsSelectsAndUpgradesWithoutOverridingTheUser) {
  const std::uint64_t before = commits();
  ASSERT_EQ(reconcile(), "ok");
  // One commit for each of the two workflows. The second run below adds none, so repeating the
  // reconciliation at each start leaves the host's records alone.
  EXPECT_EQ(commits(), before + 2);
  EXPECT_EQ(library_names(), (std::vector<std::string>{"review", "tdd"}));
  for (const std::string name : {"review", "tdd"}) {
    const std::vector<domain::Skill> r = records_named(name);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].enabled);
    EXPECT_EQ(r[0].version, builtin_skill_package(name).content_sha256);
    // The source with the "zintu-builtin:" prefix marks a record as the reconciliation's own. A
    // record of the same name with another source is passed over, as the next test shows.
    EXPECT_EQ(r[0].source, (domain::SkillSource{domain::SkillSource::Local{"zintu-builtin:" + name}}));
  }
  ASSERT_EQ(reconcile(), "ok");
  EXPECT_EQ(commits(), before + 2);

  // The user disables review; the host's review content changes.
  ASSERT_EQ(enable("review", false), "ok");
  const domain::Skill disabled = records_named("review").at(0);
  const SkillPackage review6 = builtin_skill_package("review", "Workflow, revised.\n", "6");
  // Offers review with a new body and revision and tdd as before, so just one of the two has
  // something to upgrade.
  use_workflows(review6, builtin_skill_package("tdd"));
  ASSERT_EQ(reconcile(), "ok");
  const domain::Skill upgraded = records_named("review").at(0);
  // The record is updated in place: it keeps its id and the user's choice to disable it, while the
  // version and the library's copy move to the new package.
  EXPECT_EQ(upgraded.id, disabled.id);
  EXPECT_FALSE(upgraded.enabled);
  EXPECT_EQ(upgraded.version, review6.content_sha256);
  auto lib = library();
  auto copy = read_skill_manifest(lib, "review");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->content_sha256, review6.content_sha256);
  EXPECT_EQ(copy->revision, "6");
}

TEST_F(BuiltinReconciliation, NamesThatBelongToSomethingElseArePassedOver) {
  struct Case {
    std::string what;
    std::function<void()> plant;
    // The names the library holds afterwards, and how many commits the run made.
    std::vector<std::string> library;
    std::uint64_t commits;
  };
  // A planted record has no package in the library, so a blocked workflow is missing from the
  // names afterwards. The foreign entry keeps its place under "review" instead. In each case the
  // other workflow is still installed, which is the single commit.
  const std::vector<Case> cases = {
      {"record in another case", [&] { plant_record("Review", false); }, {"tdd"}, 1},
      {"record with another source", [&] { plant_record("review", false); }, {"tdd"}, 1},
      {"two records differing in case",
       [&] {
         plant_record("tdd", false);
         plant_record("TDD", false);
       },
       {"review"},
       1},
      {"foreign library entry",
       [&] {
         auto lib = library();
         ASSERT_TRUE(install_skill(lib, local_skill_package("review")));
       },
       {"review", "tdd"},
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_at("case-" + std::to_string(++n));
    c.plant();
    // Read after planting, so that whatever the planting itself committed is not counted as the
    // reconciliation's.
    const std::uint64_t before = commits();
    ASSERT_EQ(reconcile(), "ok");
    EXPECT_EQ(library_names(), c.library);
    EXPECT_EQ(commits(), before + c.commits);
  }
}

TEST_F(BuiltinReconciliation, ACopyUnderAnotherNameIsReconciledThere) {
  {
    auto lib = library();
    auto copy = install_skill(lib, builtin_skill_package("tdd"), "my-tdd");
    ASSERT_TRUE(copy);
    // Gives the copy a disabled record under its own name. The reconciliation must recognise it as
    // tdd, install no second one and leave it disabled.
    commit_record(new_skill_record(copy->manifest, copy->path, new_id(), false));
  }
  ASSERT_EQ(reconcile(), "ok");
  EXPECT_EQ(library_names(), (std::vector<std::string>{"my-tdd", "review"}));
  EXPECT_TRUE(records_named("tdd").empty());
  ASSERT_EQ(records_named("my-tdd").size(), 1u);
  EXPECT_FALSE(records_named("my-tdd")[0].enabled);

  // The copy changes behind its record: no upgrade, no command.
  {
    auto lib = library();
    ASSERT_TRUE(remove_skill(lib, "my-tdd"));
    ASSERT_TRUE(install_skill(lib, builtin_skill_package("tdd", "Edited.\n"), "my-tdd"));
  }
  // An upgrade of tdd would now be due, but the installed "Edited." package no longer matches the
  // version in its record. It counts as changed by someone else, and its contents have to survive.
  use_workflows(builtin_skill_package("review"), builtin_skill_package("tdd", "New.\n", "6"));
  const std::uint64_t before = commits();
  ASSERT_EQ(reconcile(), "ok");
  EXPECT_EQ(commits(), before);
  auto lib = library();
  auto kept = read_skill_manifest(lib, "my-tdd");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->content_sha256, builtin_skill_package("tdd", "Edited.\n").content_sha256);
}

}  // namespace
}  // namespace zintu::host_skills::projection_test

// Cloud skill requests against a real host and its private skills library:
// who may ask, for which desktop, the request's own checks, and the actions
// on installed skills and plugins.
#include "host_skills/cloud_requests.h"

#include "host_skills/host_skills_fixture.h"

#include <gtest/gtest.h>

#include <string>

#include "host_skills/plugins.h"
#include "zintu/json/codec.h"

namespace zintu::host_skills::cloud_requests_test {

using skills::MarketplaceSource;
using skills::parse_marketplace_source;
using skills::PluginIdentity;
using skills::ResolvedPlugin;
using skills::SkillPackage;

namespace {

using host::testing::outcome_message;
using testing::local_skill_package;

// A text that does not parse is recorded as a non-fatal failure and an empty request takes its
// place, so the helper never dereferences an empty result and the calling test runs on to its own
// checks.
SkillRequest request_of(std::string_view json) {
  auto request = json::from_text<SkillRequest>(json);
  EXPECT_TRUE(request) << json << ": " << request.error().report();
  return request ? std::move(*request) : SkillRequest{};
}

MarketplaceSource https(std::string url) { return MarketplaceSource{MarketplaceSource::Https{std::move(url)}}; }

PluginIdentity tools_docs() { return PluginIdentity{"tools", "docs", https("https://example.org/m.json")}; }

class CloudRequests : public testing::HostSkills {
 protected:
  // Loads the stored state afresh on each call, so a test gets the desktop that is active at that
  // moment and not one remembered from SetUp.
  Uuid desktop() { return host::load_app_state(*host_).value().active_desktop; }
  // By default the request comes from the signed-in owner on the active desktop, so a test names
  // only the part it wants to be wrong. The reply is flattened to text, which lets refusals be
  // compared directly with the message constants. The default for `on` is worked out even when a
  // desktop is passed, so every call reads the app state.
  std::string answer(const SkillRequest& request, std::optional<Uuid> on = {},
                     CloudRequester requester = CloudRequester::AuthenticatedOwner) {
    return outcome_message(
        handle_cloud_skill_request(*service_.skills, *host_, requester, on.value_or(desktop()), request));
  }
  std::string answer(std::string_view json) { return answer(request_of(json)); }
  //! Installs the plugin tools/docs with local packages of these skills.
  std::vector<std::string> install_docs_plugin(const std::vector<std::string>& skills) {
    // The identity is set on the plugin and again on each of its packages; a package without it
    // would look like the standalone one that `local_skill_package` makes.
    ResolvedPlugin plugin{tools_docs(), "", {}, {}};
    std::vector<std::string> names;
    for (const std::string& name : skills) {
      SkillPackage package = local_skill_package(name);
      package.plugin = tools_docs();
      plugin.packages.push_back(std::move(package));
      // Members are stored under a name derived from the plugin and the skill, not under the short
      // name, so the derived names are what callers need for `installed` and `records_named`. The
      // name comes from the loop variable because `package` has already been moved away.
      names.push_back(plugin_skill_install_name(tools_docs(), name).value());
    }
    EXPECT_EQ(outcome_message(install_plugin(service(), *host_, plugin, false)), "ok");
    return names;
  }
  // Looks at the folder on disk only. The record in the app state is separate, which is why the
  // removal checks ask both this and `records_named`.
  bool installed(const std::string& name) { return std::filesystem::exists(data() / "skills" / name); }
};

TEST_F(CloudRequests, TheRequesterAndTheDesktopAreCheckedBeforeTheAction) {
  // 257 bytes, one more than the longest query accepted in the search test below.
  const SkillRequest too_long = request_of(R"({"action":"search","query":")" + std::string(257, 'q') + R"("})");
  const SkillRequest local =
      request_of(R"({"action":"select_marketplace","source":{"kind":"local_file","value":"/m.json"}})");
  // Both requests are wrong in themselves, so getting the owner or desktop message back shows that
  // those checks come first. A well-formed request could not tell the order apart.
  for (const SkillRequest* request : {&too_long, &local}) {
    EXPECT_EQ(answer(*request, desktop(), CloudRequester::Unauthenticated), kOwnerAccessRequired);
    // A fresh id matches no desktop of this host, and the requester is the owner here, so only the
    // desktop can be the cause of the refusal.
    EXPECT_EQ(answer(*request, new_id()), kCloudDesktopGone);
  }
  // With a proper requester and desktop the same two requests now reach their own checks, each
  // with its own message.
  EXPECT_EQ(answer(too_long), kSearchTooLong);
  EXPECT_EQ(answer(local), kCloudSourceKind);
}

TEST_F(CloudRequests, SearchTextsAreBoundedBeforeAnySnapshotIsBuilt) {
  struct Case {
    std::string query;
    bool refused;
  };
  // The limit counts bytes, not characters: 255 letters and a two-byte character are 256
  // characters but 257 bytes, and are refused. The text with a NUL needs its explicit length 3,
  // since a plain literal would end at "a"; it is refused with the same message as an overlong
  // one.
  const Case kCases[] = {
      {std::string(256, 'q'), false},
      {"", false},
      {std::string(255, 'q') + "\xc3\xa9", true},  // 257 bytes
      {std::string(257, 'q'), true},
      {std::string("a\0b", 3), true},
  };
  for (const Case& c : kCases) {
    // Built directly instead of from JSON, so the query's bytes, the NUL included, reach the check
    // without any escaping.
    SkillRequest request{SkillRequest::Search{c.query}};
    const std::string got = answer(request);
    if (c.refused) {
      EXPECT_EQ(got, kSearchTooLong) << c.query.size();
    } else {
      // An accepted query may still end in another outcome, so the check is only that the length
      // message is absent.
      EXPECT_NE(got, kSearchTooLong) << c.query.size();
    }
  }
}

TEST_F(CloudRequests, CloudMarketplaceSourcesMustBeHttpsInTheirReadBackForm) {
  struct Case {
    MarketplaceSource source;
    std::string_view error;  // empty: accepted
  };
  // Only the built-in source and an address already in its final form pass. A leading space or the
  // owner/repository shorthand is refused, not tidied up, while a plain http address gets the
  // message of the catalogue URL check instead of the cloud one.
  const Case kCases[] = {
      {MarketplaceSource{}, ""},
      {https("https://example.org/m.json"), ""},
      {MarketplaceSource{MarketplaceSource::LocalFile{"/srv/m.json"}}, kCloudSourceKind},
      {https(" https://example.org/m.json"), kInvalidCloudSource},
      {https("owner/repository"), kInvalidCloudSource},
      {https(""), kInvalidCloudSource},
      {https("http://example.org/m.json"), "invalid skill: catalog URL must be HTTPS without credentials or fragment"},
  };
  for (const Case& c : kCases) {
    const std::string got = outcome_message(check_cloud_source(c.source));
    EXPECT_EQ(got, c.error.empty() ? "ok" : std::string(c.error)) << json::to_json(c.source);
  }
  // The same check guards selecting, removing and reviewing; adding reads the typed text first.
  for (std::string_view request : {
           R"({"action":"select_marketplace","source":{"kind":"https","value":"owner/repository"}})",
           R"({"action":"remove_marketplace","source":{"kind":"https","value":"owner/repository"}})",
           R"({"action":"review","selection":{"kind":"plugin","source":{"kind":"https","value":"owner/repository"},"name":"p"}})",
       }) {
    EXPECT_EQ(answer(request), kInvalidCloudSource) << request;
  }
  // Adding takes the typed text as one string and not a tagged source. A path reads as a local
  // file and is then refused for its kind; text that cannot be read at all gives the parser's own
  // error, which the next check obtains by running the parser, so the two stay in step if the
  // wording changes.
  EXPECT_EQ(answer(R"({"action":"add_marketplace","source":"/srv/m.json"})"), kCloudSourceKind);
  EXPECT_EQ(answer(R"({"action":"add_marketplace","source":"not a source"})"),
            skill_app_error(parse_marketplace_source("not a source").error()).text());
}

TEST_F(CloudRequests, PluginMembersAreManagedThroughTheirPlugin) {
  const std::vector<std::string> members = install_docs_plugin({"alpha", "beta"});
  ASSERT_EQ(install(local_skill_package("solo")), "ok");
  for (const std::string& member : members) {
    // Enabling and removing are separate requests, and both must be refused for each member. The
    // folder is checked after the removal attempt, so a refusal that came only after files were
    // deleted would show.
    SkillRequest enable{SkillRequest::SetEnabled{{InstalledSelection::Skill{member}}, true}};
    SkillRequest remove{SkillRequest::Remove{{InstalledSelection::Skill{member}}}};
    EXPECT_EQ(answer(enable), kManagedByPlugin);
    EXPECT_EQ(answer(remove), kManagedByPlugin);
    EXPECT_TRUE(installed(member));
  }
  // The empty name and one of 129 characters are turned away as malformed, with a different
  // message from the one for plugin members.
  for (const std::string& name : {std::string(), std::string(129, 'n')}) {
    EXPECT_EQ(answer(SkillRequest{SkillRequest::Remove{{InstalledSelection::Skill{name}}}}), kInvalidInstalledName);
  }

  // A standalone skill is enabled and removed by name.
  (void)answer(SkillRequest{SkillRequest::SetEnabled{{InstalledSelection::Skill{"solo"}}, true}});
  // The replies to these actions are discarded and the stored result is checked instead. The size
  // is asserted fatally because the next line indexes the first record.
  ASSERT_EQ(records_named("solo").size(), 1u);
  EXPECT_TRUE(records_named("solo")[0].enabled);
  (void)answer(SkillRequest{SkillRequest::Remove{{InstalledSelection::Skill{"solo"}}}});
  EXPECT_FALSE(installed("solo"));
  EXPECT_TRUE(records_named("solo").empty());

  // The plugin is enabled as a whole, and removing it removes its members.
  (void)answer(SkillRequest{SkillRequest::SetEnabled{{InstalledSelection::Plugin{tools_docs()}}, true}});
  for (const std::string& member : members) {
    ASSERT_EQ(records_named(member).size(), 1u);
    EXPECT_TRUE(records_named(member)[0].enabled) << member;
  }
  (void)answer(SkillRequest{SkillRequest::Remove{{InstalledSelection::Plugin{tools_docs()}}}});
  for (const std::string& member : members) {
    // Folder and record must both be gone: a leftover of either would be a half-removed member.
    EXPECT_FALSE(installed(member)) << member;
    EXPECT_TRUE(records_named(member).empty()) << member;
  }
  // With the plugin gone, the names are free again.
  EXPECT_EQ(outcome_message(check_installed_skill_name(*service_.skills, *host_, members[0])), "ok");
}

}  // namespace
}  // namespace zintu::host_skills::cloud_requests_test

// The host's JSON forms of presented forms, connector tool listings and the
// skills library's plugin identities, and the entry points beside the
// project folders: cloud launch folders and provider update threads.
#include "host_projects/host_forms.h"

#include <gtest/gtest.h>

#include "host_projects/entry_points.h"
#include "host_projects/real_host.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/skills/records.h"

namespace zintu::host_projects::host_forms_test {
namespace {

// Builds the same value on every call apart from the replace flag, so two calls can be compared
// for equality. The message id is fixed because the expected JSON spells it out.
FormActivity activity(bool replace) {
  domain::FormField field;
  field.name = "repo";
  field.label = "Repository";
  return FormActivity{.message_id = Uuid::parse("11111111-1111-4111-8111-111111111111").value(),
                      .replace = replace,
                      .content = {.title = "Pick", .fields = {field}}};
}

TEST(HostFormsTest, AFormActivityWritesItsFixedStringsFirstAndReadsBack) {
  for (bool replace : {true, false}) {
    const std::string text = json::to_json(PresentationRequest{activity(replace)});
    // The expected prefix stops right after the replace key, since its value changes with the
    // loop. What is pinned is the order: type, message id and activity type come before anything
    // that varies.
    EXPECT_TRUE(text.starts_with(
        R"({"event":{"type":"ACTIVITY_SNAPSHOT","messageId":"11111111-1111-4111-8111-111111111111","activityType":"zintu.form.v1","replace":)"))
        << text;
    EXPECT_EQ(json::from_text<PresentationRequest>(text).value(), PresentationRequest{activity(replace)});
  }
  // An activity that does not say otherwise replaces the whole form.
  EXPECT_TRUE(json::from_text<FormActivity>(
                  R"({"type":"ACTIVITY_SNAPSHOT","messageId":"11111111-1111-4111-8111-111111111111",)"
                  R"("activityType":"zintu.form.v1","content":{"title":"Pick","fields":[]}})")
                  .value()
                  .replace);
  // Each text is read as both types, so a row needs two answers. This shows that neither type
  // accepts the other's string.
  struct Case {
    std::string text;
    bool event_type_reads;
    bool activity_type_reads;
  };
  // A fixed string may come plain or as the single key of an object whose value is null. The match
  // is case-sensitive, and a number is refused by both types.
  for (const Case& c : std::vector<Case>{{R"("ACTIVITY_SNAPSHOT")", true, false},
                                         {R"("zintu.form.v1")", false, true},
                                         {R"({"ACTIVITY_SNAPSHOT":null})", true, false},
                                         {R"({"zintu.form.v1":null})", false, true},
                                         {R"("activity_snapshot")", false, false},
                                         {R"("TEXT_MESSAGE_START")", false, false},
                                         {"3", false, false}}) {
    EXPECT_EQ(json::from_text<ActivityEventType>(c.text).has_value(), c.event_type_reads) << c.text;
    EXPECT_EQ(json::from_text<ActivityType>(c.text).has_value(), c.activity_type_reads) << c.text;
    // Every row is valid JSON, so taking the value is sound here and a refusal below comes from
    // the type, not from the parser. The checks are then repeated on the parsed value, because
    // reading from text and reading from a value must agree.
    auto value = json::parse_value(c.text).value();
    EXPECT_EQ(json::from_value<ActivityEventType>(value).has_value(), c.event_type_reads) << c.text;
    EXPECT_EQ(json::from_value<ActivityType>(value).has_value(), c.activity_type_reads) << c.text;
  }
}

TEST(HostFormsTest, FormActivityReadingRefusals) {
  const std::string content = R"({"title":"Pick","fields":[]})";
  // The quotes are part of the string, so it can be spliced into the JSON as it is.
  const std::string id = R"("11111111-1111-4111-8111-111111111111")";
  // The array form holds all five values in table order.
  auto whole = json::from_text<FormActivity>(R"(["ACTIVITY_SNAPSHOT",)" + id + R"(,"zintu.form.v1",false,)" + content + "]");
  ASSERT_TRUE(whole) << whole.error().message();
  // The flag is the fourth array value. False differs from the default of the object form, so this
  // proves that the value was really read.
  EXPECT_FALSE(whole->replace);
  // Pairs of a text and a part of its error. The first row leaves out the content and has four of
  // five values, hence "invalid length 4". In the last row the misspelt key is reported as
  // unknown, not messageId as missing.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"(["ACTIVITY_SNAPSHOT",)" + id + R"(,"zintu.form.v1",true])",
       "invalid length 4, expected struct FormActivity with 5 elements"},
      {R"({"type":"ACTIVITY_SNAPSHOT","messageId":)" + id + R"(,"activityType":"zintu.form.v1","content":"Pick"})",
       "struct FormContent"},
      {R"({"type":"activity_snapshot","messageId":)" + id + R"(,"activityType":"zintu.form.v1","content":)" + content + "}",
       "unknown variant `activity_snapshot`, expected `ACTIVITY_SNAPSHOT`"},
      {R"({"type":"ACTIVITY_SNAPSHOT","messageId":)" + id + R"(,"activityType":"zintu.form.v2","content":)" + content + "}",
       "unknown variant `zintu.form.v2`, expected `zintu.form.v1`"},
      {R"({"type":"ACTIVITY_SNAPSHOT","message_id":)" + id + R"(,"activityType":"zintu.form.v1","content":)" + content + "}",
       "unknown field `message_id`, expected one of `type`, `messageId`, `activityType`, `replace`, `content`"},
  };
  for (const auto& [text, message] : refused) {
    auto read = json::from_text<FormActivity>(text);
    ASSERT_FALSE(read) << text;
    // A substring search, because the full message may hold more than the part that matters, such
    // as a position.
    EXPECT_NE(read.error().message().find(message), std::string::npos) << text << "\n" << read.error().message();
  }
}

TEST(HostFormsTest, ConnectorToolsKeepTheirKeyOrder) {
  // The tool entry is an already parsed value and is handed on as it stands: its null title is
  // still written, not dropped.
  const ConnectorTools tools{.connector = Uuid::parse("22222222-2222-4222-8222-222222222222").value(),
                             .name = "Docs",
                             .server = "docs-mcp",
                             .tools = {json::parse_value(R"({"name":"search","title":null})").value()}};
  EXPECT_EQ(json::to_text(connector_tools_value(tools)),
            R"({"connector":"22222222-2222-4222-8222-222222222222","name":"Docs","server":"docs-mcp",)"
            R"("tools":[{"name":"search","title":null}]})");
}

TEST(HostFormsTest, MarketplaceSourcesAndPluginIdentitiesAsTheHostHandsThemOn) {
  using skills::MarketplaceSource;
  // A source without data writes its kind and no value key. The two sources below carry a path or
  // an address under value.
  EXPECT_EQ(json::to_json(MarketplaceSource{MarketplaceSource::BuiltIn{}}), R"({"kind":"built_in"})");
  EXPECT_EQ(json::to_json(MarketplaceSource{MarketplaceSource::LocalFile{"/srv/m.json"}}),
            R"({"kind":"local_file","value":"/srv/m.json"})");
  EXPECT_EQ(json::to_json(MarketplaceSource{MarketplaceSource::Https{"https://example.com/m.json"}}),
            R"({"kind":"https","value":"https://example.com/m.json"})");
  // The quotes inside the name must come out escaped, and the source is nested as an object in the
  // same form as above.
  const skills::PluginIdentity plugin{"Team tools", "lint \"strict\"", MarketplaceSource{MarketplaceSource::BuiltIn{}}};
  EXPECT_EQ(json::to_json(plugin),
            R"({"marketplace":"Team tools","name":"lint \"strict\"","source":{"kind":"built_in"}})");
}

class EntryPointsTest : public testing::RealHostTest {};

TEST_F(EntryPointsTest, LaunchFoldersAreCheckedBeforeAndUnderTheLock) {
  // The removed folder is registered second and comes first by name. If it were listed, it would
  // shift the result in either order, so the two index checks below would notice it.
  const FolderRecord first = register_folder(tmp_.path() / "b-first");
  FolderRecord removed = register_folder(tmp_.path() / "a-removed");
  const FolderRecord last = register_folder(tmp_.path() / "c-last");
  {
    // The block gives the lock back before the listing, which takes it for itself.
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    removed.removed = true;
    // Same id, so this replaces the stored record. The directory stays on disk, which means the
    // folder is left out because of its flag and not because its path is gone.
    ASSERT_TRUE(upsert_folder_record(guard->db(), removed));
  }
  auto listed = list_cloud_launch_folders(projects(), domain::Principal::user(), desktop_,
                                          host_launch_folder_check(*host_));
  ASSERT_TRUE(listed) << listed.error().report();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, first.id);
  EXPECT_EQ((*listed)[1].id, last.id);

  auto device = list_cloud_launch_folders(projects(), domain::Principal::device(new_id()), desktop_,
                                          host_launch_folder_check(*host_));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "Account sharing is unavailable") << "a host without account sharing has no owner device";
  // An agent of this very desktop is refused as well: launch folders are a choice for the owner,
  // not for agents working there.
  auto agent = list_cloud_launch_folders(projects(), domain::Principal::agent(main_), desktop_,
                                         host_launch_folder_check(*host_));
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(), "Only the cloud desktop owner may choose launch folders");

  // A right withdrawn while the lock was awaited: the second question is refused.
  int asked = 0;
  // Allows the first question and refuses every later one, which stands for a right that ends
  // between the two checks. The refusal text must reach the caller unchanged.
  const LaunchFolderCheck withdrawn = [&](const domain::Principal&, const Uuid&) -> std::expected<void, AppError> {
    if (++asked == 1) return {};
    return std::unexpected(AppError::from_text("Agent configuration is not allowed in this space"));
  };
  auto late = list_cloud_launch_folders(projects(), domain::Principal::device(new_id()), desktop_, withdrawn);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Agent configuration is not allowed in this space");
  // Exactly two questions. A count of one would mean that the answer from before the lock was
  // still relied on after it.
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace zintu::host_projects::host_forms_test

// The JSON Schema of the core enumerations and records, as agents read them
// among the definitions of their tools' input schemas.
#include "zintu/json/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zintu/domain/account.h"
#include "zintu/domain/agent.h"
#include "zintu/domain/config.h"
#include "zintu/domain/connector.h"
#include "zintu/domain/desktop.h"
#include "zintu/domain/device.h"
#include "zintu/domain/form.h"
#include "zintu/domain/people.h"
#include "zintu/domain/settings.h"
#include "zintu/domain/skill.h"
#include "zintu/domain/workflow.h"
#include "zintu/json/writer.h"
#include "zintu/test_support/schema_check.h"

namespace zintu::domain::schema_test {
namespace {

// The type's own schema in written order, references to other types as such.
template <class T>
std::string own_schema() {
  // Each call builds its own generator, so no state carries over from one type to the next. The
  // default constructor gives the schema for reading; the test on writing further down passes
  // json::SchemaDirection::Output and gets longer "required" lists for some of the same types.
  json::SchemaGenerator g;
  // The schema is compared as text, so the order of keys counts as much as their values: moving a
  // field in a record changes the string even though the schema would accept the same documents.
  // Nested types show up only as "$ref" entries here, so a change inside WorkflowPreset, say, does
  // not disturb the expected text of Settings.
  return json::to_text(json::schema_to_json_value(g.full_schema(json::kOps<T>)));
}

// One row of a table: a label for the failure message, the function that makes the schema, and the
// expected text.
struct Case {
  std::string_view name;
  // A plain function pointer lets instantiations of own_schema for unrelated types sit in one
  // array. The schema is made only when the loop calls it, not while the table is built.
  std::string (*schema)();
  // An owning string, because many rows join literals with shared fragments at run time and a view
  // of such a temporary would dangle.
  std::string want;
};

// Builds the inside of the "properties" object of workflow_presets, without the surrounding
// braces, which the Settings row supplies. Each role gives one entry, such as
// "bug-fix":{"$ref":"#/$defs/WorkflowPreset"}. A new role must go in at its byte-order place,
// since the result is matched as text; the hyphen sorts before letters, and "how-explainer" comes
// before "how-explorer" because 'a' is less than 'o'.
std::string preset_per_role() {
  // In byte order of the role names, not in declaration order.
  static constexpr std::string_view kRoles[] = {
      "architect-runners", "arena-cross-judge-pool", "arena-runners",   "blast-radius-reviewer", "bug-fix",
      "feature",           "hardest-tasks",          "hillclimb",       "how-critics",           "how-explainer",
      "how-explorer",      "interrogate-reviewers",  "judgment-prose",  "no-comments-reviewer",  "perf-issue",
      "refactoring",       "reflect-judgment",       "reflect-tooling", "review-reviewer",       "swarm-workers",
      "why-investigators", "why-synthesizer"};
  std::string out;
  for (std::string_view role : kRoles) {
    // The string is empty only on the first pass, so commas fall between entries and never at
    // either end.
    if (!out.empty()) out += ",";
    // The view is copied into a std::string so that + can join it to the literals. The raw literal
    // begins with the quote that closes the role name.
    out += "\"" + std::string(role) + R"(":{"$ref":"#/$defs/WorkflowPreset"})";
  }
  return out;
}

// Pins both the spelling and the order of the enumerators, so renaming, adding or reordering one
// means changing its row. The names follow no single style: SettingsAccess is written in lower
// case, while the other enumerations here start with a capital.
TEST(CoreSchema, Enumerations) {
  const Case kCases[] = {
      {"AgentRole", &own_schema<AgentRole>,
       R"({"type":"string","enum":["Main","Planner","Builder","Reviewer","Researcher","Worker"]})"},
      {"DesktopColor", &own_schema<DesktopColor>,
       R"({"type":"string","enum":["Mint","Blue","Violet","Rose","Amber","Gray"]})"},
      {"Layout", &own_schema<Layout>,
       R"({"type":"string","enum":["Tiled","Focus","Canvas","Dwindle","MasterStack","Grid","Columns"]})"},
      {"WindowKind", &own_schema<WindowKind>,
       R"({"type":"string","enum":["Chat","Tasks","Files","Document","Remote","Terminal","ProviderTerminal",)"
       R"("Browser","Agent","Channel","Note"]})"},
      {"FormFieldKind", &own_schema<FormFieldKind>,
       R"({"type":"string","enum":["Text","Number","Toggle","Select","MultiSelect"]})"},
      {"Provider", &own_schema<Provider>,
       R"({"type":"string","enum":["Codex","Claude","Grok","Antigravity","OpenCode","Cursor"]})"},
      {"Effort", &own_schema<Effort>,
       R"({"type":"string","enum":["Default","None","Minimal","Low","Medium","High","XHigh","Max","Ultra"]})"},
      {"Permission", &own_schema<Permission>, R"({"type":"string","enum":["ReadOnly","Workspace","FullAccess"]})"},
      {"Appearance", &own_schema<Appearance>, R"({"type":"string","enum":["Light","Dark","System"]})"},
      {"SettingsAccess", &own_schema<SettingsAccess>,
       R"({"type":"string","enum":["inherit","hidden","view","manage"]})"},
      {"AccountAccess", &own_schema<AccountAccess>, R"({"type":"string","enum":["Native","Api","Managed"]})"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so a mismatch in one row does not stop the rows after it from
  // being checked.
  for (const Case& c : kCases) EXPECT_EQ(c.schema(), c.want) << c.name;
}

// Covers the ways a field can be optional when read. A nullable string or number gets a two-entry
// "type" list, a nullable record such as "worker" in RoleConfigs becomes an "anyOf" of the
// reference and null, and a field with a default, such as "revision", carries it inline. None of
// these appear in "required". Others, such as "automatic_worker_routing", are merely left out of
// "required", with neither null nor default to show it.
TEST(CoreSchema, Records) {
  // Ids are written out in place instead of through a reference. A nullable id is spelled in full
  // in its row, because null changes the "type" entry itself.
  const std::string uuid = R"({"type":"string","format":"uuid"})";
  const std::string nullable_text = R"({"type":["string","null"]})";
  // Adjacent literals are joined by the compiler before any + is applied, so a run of them between
  // two variables is a single operand. When editing a row, keep a std::string on one side of each
  // +, as two literals cannot be added.
  const Case kCases[] = {
      {"AgentConfig", &own_schema<AgentConfig>,
       R"({"type":"object","properties":{"provider":{"$ref":"#/$defs/Provider"},"model":)" + nullable_text +
           R"(,"effort":{"$ref":"#/$defs/Effort"},"permission":{"$ref":"#/$defs/Permission"},)"
           R"("account":{"type":["string","null"],"format":"uuid"}},"additionalProperties":false,)"
           R"("required":["provider","effort","permission"]})"},
      {"RoleConfigs", &own_schema<RoleConfigs>,
       R"({"type":"object","properties":{"planner":{"$ref":"#/$defs/AgentConfig"},"builder":{"$ref":"#/$defs/AgentConfig"},)"
       R"("reviewer":{"$ref":"#/$defs/AgentConfig"},"researcher":{"$ref":"#/$defs/AgentConfig"},)"
       R"("worker":{"anyOf":[{"$ref":"#/$defs/AgentConfig"},{"type":"null"}]}},"additionalProperties":false,)"
       R"("required":["planner","builder","reviewer","researcher"]})"},
      {"Settings", &own_schema<Settings>,
       R"({"type":"object","properties":{"onboarding_complete":{"type":"boolean"},)"
       R"("main_config":{"$ref":"#/$defs/AgentConfig"},"roles":{"$ref":"#/$defs/RoleConfigs"},)"
       R"("workflow_presets":{"type":["object","null"],"properties":{)" +
           preset_per_role() +
           R"(},"additionalProperties":false},)"
           R"("appearance":{"description":"Legacy global preference retained for saved settings and command receipts.",)"
           R"("$ref":"#/$defs/Appearance"},"wallpaper":)" +
           nullable_text +
           R"(,"voice":{"$ref":"#/$defs/VoicePreferences"}},"additionalProperties":false,)"
           R"("required":["onboarding_complete","main_config","roles","appearance","voice"]})"},
      {"VoicePreferences", &own_schema<VoicePreferences>,
       R"({"type":"object","properties":{"input_enabled":{"type":"boolean"},"output_enabled":{"type":"boolean"},)"
       R"("input_device":)" +
           nullable_text + R"(,"voice":)" + nullable_text +
           R"(},"additionalProperties":false,"required":["input_enabled","output_enabled"]})"},
      {"IntelligencePolicy", &own_schema<IntelligencePolicy>,
       R"({"type":"object","properties":{"workflow_suggestions":{"type":"boolean","default":false},)"
       R"("automatic_worker_routing":{"type":"boolean"},"semantic_recall":{"type":"boolean","default":false},)"
       R"("context_selection":{"type":"boolean","default":false},"computer_guidance":{"type":"boolean","default":false}},)"
       R"("additionalProperties":false})"},
      {"WorkflowRouting", &own_schema<WorkflowRouting>,
       R"({"type":"object","properties":{"request_fingerprint":{"type":"string"},"model":{"type":"string"},)"
       R"("workflow_confidence":{"type":"number","format":"double"},"selection_confidence":{"type":"number","format":"double"},)"
       R"("selection":{"$ref":"#/$defs/WorkflowSelection"}},"additionalProperties":false,)"
       R"("required":["request_fingerprint","model","workflow_confidence","selection_confidence","selection"]})"},
      {"DocumentReference", &own_schema<DocumentReference>,
       R"({"type":"object","properties":{"binding":{"type":"string"},"path":{"type":"string"}},)"
       R"("additionalProperties":false,"required":["binding","path"]})"},
      {"Placement", &own_schema<Placement>,
       R"({"type":"object","properties":{"x":{"type":"number","format":"double"},"y":{"type":"number","format":"double"},)"
       R"("width":{"type":"number","format":"double"},"height":{"type":"number","format":"double"}},)"
       R"("additionalProperties":false,"required":["x","y","width","height"]})"},
      {"FormField", &own_schema<FormField>,
       R"({"type":"object","properties":{"name":{"type":"string"},"label":{"type":"string"},)"
       R"("kind":{"$ref":"#/$defs/FormFieldKind"},"required":{"type":"boolean"},)"
       R"("choices":{"type":"array","items":{"type":"string"}},)"
       R"("bounds":{"$ref":"#/$defs/FormBounds","default":{"min":null,"max":null,"max_length":null,"max_selections":null}}},)"
       R"("additionalProperties":false,"required":["name","label","kind","required","choices"]})"},
      {"FormBounds", &own_schema<FormBounds>,
       R"({"type":"object","properties":{"min":{"type":["number","null"],"format":"double"},)"
       R"("max":{"type":["number","null"],"format":"double"},)"
       R"("max_length":{"type":["integer","null"],"format":"uint","minimum":0},)"
       R"("max_selections":{"type":["integer","null"],"format":"uint","minimum":0}},"additionalProperties":false})"},
      {"Account", &own_schema<Account>,
       R"({"type":"object","properties":{"id":)" + uuid +
           R"(,"provider":{"$ref":"#/$defs/Provider"},"label":{"type":"string"},)"
           R"("access":{"$ref":"#/$defs/AccountAccess"},"secret_ref":)" +
           nullable_text + R"(},"additionalProperties":false,"required":["id","provider","label","access"]})"},
      {"Connector", &own_schema<Connector>,
       R"({"type":"object","properties":{"id":)" + uuid + R"(,"desktop":)" + uuid +
           R"(,"name":{"type":"string"},"transport":{"$ref":"#/$defs/ConnectorTransport"},)"
           R"("oauth":{"anyOf":[{"$ref":"#/$defs/OAuthMetadata"},{"type":"null"}]},"enabled":{"type":"boolean"}},)"
           R"("additionalProperties":false,"required":["id","desktop","name","transport","enabled"]})"},
      {"OAuthMetadata", &own_schema<OAuthMetadata>,
       R"({"type":"object","properties":{"client_id":)" + nullable_text + R"(,"token_ref":)" + nullable_text +
           R"(,"scopes":{"type":"array","items":{"type":"string"}}},"additionalProperties":false,"required":["scopes"]})"},
      {"Skill", &own_schema<Skill>,
       R"({"type":"object","properties":{"id":)" + uuid +
           R"(,"name":{"type":"string"},"source":{"$ref":"#/$defs/SkillSource"},"version":)" + nullable_text +
           R"(,"install_path":)" + nullable_text +
           R"(,"enabled":{"type":"boolean"}},"additionalProperties":false,"required":["id","name","source","enabled"]})"},
      {"Device", &own_schema<Device>,
       R"({"type":"object","properties":{"id":)" + uuid +
           R"(,"name":{"type":"string"},"revoked":{"type":"boolean"},)"
           R"("grants":{"type":"array","items":{"$ref":"#/$defs/DeviceGrant"}},"access":{"$ref":"#/$defs/DeviceAccess"}},)"
           R"("additionalProperties":false,"required":["id","name","revoked","grants"]})"},
      {"DeviceGrant", &own_schema<DeviceGrant>,
       R"({"type":"object","properties":{"desktop":)" + uuid +
           R"(,"control":{"type":"boolean"},"configure_agents":{"type":"boolean"},)"
           R"("approve_permissions":{"type":"boolean"}},"additionalProperties":false,)"
           R"("required":["desktop","control","approve_permissions"]})"},
      {"DeviceAccess", &own_schema<DeviceAccess>,
       R"({"type":"object","properties":{"all_desktops":{"type":"boolean"},"control":{"type":"boolean"},)"
       R"("approve_permissions":{"type":"boolean"},"settings":{"$ref":"#/$defs/SettingsAccess"}},)"
       R"("additionalProperties":false,"required":["all_desktops","control","approve_permissions","settings"]})"},
      {"AccountHostBinding", &own_schema<AccountHostBinding>,
       "{\"description\":\"Locally approved directory authority. It cannot confer Settings, permission\\napproval, "
       "filesystem access or credential export.\","
       R"("type":"object","properties":{"id":)" +
           uuid +
           R"(,"user_id":{"type":"string"},"service":{"type":"string"},"host_id":{"type":"string"},)"
           R"("revision":{"type":"integer","format":"uint64","minimum":0,"default":0},)"
           R"("devices":{"type":"array","uniqueItems":true,"items":)" +
           uuid + R"(,"default":[]},"browser_devices":{"type":"array","uniqueItems":true,"items":)" + uuid +
           R"(}},"additionalProperties":false,"required":["id","user_id","service","host_id"]})"},
      {"WorkflowSelection", &own_schema<WorkflowSelection>,
       R"({"type":"object","properties":{"role":{"$ref":"#/$defs/WorkflowRole"},)"
       R"("member":{"type":["string","null"],"format":"uuid"}},"additionalProperties":false,"required":["role"]})"},
  };
  // Rows of all types fail at this one line, so the appended name is what tells which record
  // differs.
  for (const Case& c : kCases) EXPECT_EQ(c.schema(), c.want) << c.name;
}

// A variant with data is an object whose single key is the variant's name, and a variant without
// data is a bare string. WorkSource has both kinds: "Fresh" stands in an "enum" branch, while
// Folder, Fork and Snapshot each hold an id.
TEST(CoreSchema, TaggedUnions) {
  // Wraps the schema of a variant's data in the object that names the variant. For "Folder" and
  // the id schema it gives
  // {"type":"object","properties":{"Folder":{"type":"string","format":"uuid"}},"required":["Folder"],"additionalProperties":false}.
  // Here "required" comes before "additionalProperties", the reverse of the order in records, and
  // the text comparison depends on that.
  auto branch = [](std::string_view name, const std::string& data) {
    // Requiring the key and forbidding others together allow exactly one key, so a value can match
    // at most one branch of the "oneOf".
    return R"({"type":"object","properties":{")" + std::string(name) + "\":" + data + R"(},"required":[")" +
           std::string(name) + R"("],"additionalProperties":false})";
  };
  const std::string uuid = R"({"type":"string","format":"uuid"})";
  // Http and Sse carry data of the same shape, so only the key around it tells them apart.
  const std::string url =
      R"({"type":"object","properties":{"url":{"type":"string"}},"additionalProperties":false,"required":["url"]})";
  const Case kCases[] = {
      {"WorkSource", &own_schema<WorkSource>,
       R"({"description":"Where a managed task's files come from. Folder grants are resolved by the host project service.",)"
       R"("oneOf":[{"type":"string","enum":["Fresh"]},)" +
           branch("Folder", uuid) + "," + branch("Fork", uuid) + "," + branch("Snapshot", uuid) + "]}"},
      {"ConnectorTransport", &own_schema<ConnectorTransport>,
       R"({"oneOf":[)" +
           branch("Stdio", R"({"type":"object","properties":{"program":{"type":"string"},)"
                           R"("args":{"type":"array","items":{"type":"string"}},)"
                           R"("env_refs":{"type":"object","additionalProperties":{"type":"string"}}},)"
                           R"("additionalProperties":false,"required":["program","args","env_refs"]})") +
           "," + branch("Http", url) + "," + branch("Sse", url) + "]}"},
      {"SkillSource", &own_schema<SkillSource>,
       R"({"oneOf":[)" +
           branch(
               "Local",
               R"({"type":"object","properties":{"path":{"type":"string"}},"additionalProperties":false,"required":["path"]})") +
           "," +
           branch("Git",
                  R"({"type":"object","properties":{"url":{"type":"string"},"reference":{"type":["string","null"]}},)"
                  R"("additionalProperties":false,"required":["url"]})") +
           "]}"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.schema(), c.want) << c.name;
}

// A field the writer always emits is required in the output schema even if a reader may omit it.
// The expected lists keep the order of the properties.
TEST(CoreSchema, WritingMakesOnlyWhatTheWriterMayLeaveOutOptional) {
  // Returns only the "required" list as text. The word "absent" is not JSON, so a schema with no
  // such key cannot be confused with one whose list is empty.
  auto output = [](const json::TypeOps& ops) {
    json::SchemaGenerator g(json::SchemaDirection::Output);
    json::Value s = g.full_schema(ops);
    // The pointer refers into the schema value, which therefore has to stay a named local until
    // the text has been made.
    const json::Value* required = s.as_object().find("required");
    return required ? json::to_text(*required) : std::string("absent");
  };
  // The nullable "model" and "account" join the list here, though the reading schema requires
  // neither.
  EXPECT_EQ(output(json::kOps<AgentConfig>), R"(["provider","model","effort","permission","account"])");
  // For reading, this record requires nothing. The four fields with a default become required on
  // output, while "automatic_worker_routing", which has none, stays optional.
  EXPECT_EQ(output(json::kOps<IntelligencePolicy>),
            R"(["workflow_suggestions","semantic_recall","context_selection","computer_guidance"])");
  // Being nullable is not enough to be required on output: "worker" accepts null, yet it stays out
  // of the list in both directions.
  EXPECT_EQ(output(json::kOps<RoleConfigs>), R"(["planner","builder","reviewer","researcher"])");
  EXPECT_EQ(output(json::kOps<DeviceGrant>), R"(["desktop","control","approve_permissions"])");
  EXPECT_EQ(output(json::kOps<Device>), R"(["id","name","revoked","grants"])");
  // "revision" and "devices" have defaults and are added; "browser_devices" has none and remains
  // optional.
  EXPECT_EQ(output(json::kOps<AccountHostBinding>), R"(["id","user_id","service","host_id","revision","devices"])");
  EXPECT_EQ(output(json::kOps<FormBounds>), R"(["min","max","max_length","max_selections"])");
}

// Checks the schemas by use instead of by text. Each entry holds a schema, documents it must
// accept, mostly output of the codecs, and documents it must reject. Several records are written
// twice, once with default values and once filled in, so that optional parts are tried both ways.
TEST(CoreSchema, AnIndependentValidatorAcceptsTheRecordsTheCodecsWrite) {
  const Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  Settings settings;
  // The presets must be given a value before the next line reaches through them to insert an
  // entry.
  settings.workflow_presets.emplace();
  // One preset takes the check down into WorkflowPreset and AgentConfig, which the text of
  // Settings names only by reference.
  settings.workflow_presets->emplace(WorkflowRole::Feature, WorkflowPreset{WorkflowPreset::Single{AgentConfig{}}});
  settings.wallpaper = "w.png";
  Connector connector;
  connector.id = id;
  // Fills the list and the string map as well as the program, so the element schemas of "args" and
  // "env_refs" have something to test.
  connector.transport.v = ConnectorTransport::Stdio{"npx", {"-y"}, {{"TOKEN", "secret-ref"}}};
  // One nullable text is left null and the other set, which tries both types that their schema
  // allows.
  connector.oauth = OAuthMetadata{std::nullopt, "t", {"read"}};
  Device device;
  // The values are given by position, so reordering the boolean members of DeviceGrant would still
  // compile but change what this sample says.
  device.grants.push_back(DeviceGrant{id, true, true, false});
  device.access.settings = SettingsAccess::Manage;
  AccountHostBinding binding;
  // The writer may leave this field out, so an entry is needed for its item schema to be tried.
  binding.browser_devices = {id};
  FormField field;
  field.bounds.max_length = 3;

  // Most rejected documents break a particular rule. Inserting at position 1, just after the
  // opening brace, gives Settings an unknown key. The Connector text has every required field and
  // fails only because "x" is no UUID, so the validator has to enforce "format". A revision of -1
  // is below the minimum of 0. "Folder" lacks its id, and "Fresh" may not be used as a key. For
  // IntelligencePolicy, "{}" is accepted because the reading schema requires nothing.
  std::vector<test_support::SchemaCheck> checks = {
      {json::json_schema<Settings>(),
       {json::to_json(Settings{}), json::to_json(settings)},
       {R"({"onboarding_complete":true})", json::to_json(Settings{}).replace(1, 0, R"("extra":1,)")}},
      {json::json_schema<Connector>(),
       {json::to_json(Connector{}), json::to_json(connector)},
       {R"({"id":"x","desktop":"x","name":"","transport":{"Http":{"url":""}},"enabled":true})"}},
      {json::json_schema<Skill>(), {json::to_json(Skill{})}, {R"({"source":"Local"})"}},
      {json::json_schema<Device>(), {json::to_json(Device{}), json::to_json(device)}, {}},
      {json::json_schema<AccountHostBinding>(),
       {json::to_json(AccountHostBinding{}), json::to_json(binding)},
       {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","user_id":"u","service":"s","host_id":"h","revision":-1})"}},
      {json::json_schema<FormField>(), {json::to_json(FormField{}), json::to_json(field)}, {}},
      {json::json_schema<WorkSource>(),
       {json::to_json(WorkSource{}), R"({"Snapshot":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
       {R"("Folder")", R"({"Fresh":null})"}},
      {json::json_schema<IntelligencePolicy>(), {json::to_json(IntelligencePolicy{}), "{}"}, {R"({"x":true})"}},
  };
  // All entries go through in one call, and comparing the returned text makes a failure print what
  // the validator reported.
  EXPECT_EQ(test_support::independent_check(checks), "");
}

}  // namespace
}  // namespace zintu::domain::schema_test

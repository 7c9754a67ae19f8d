// Launcher records: their JSON forms and the two checks of an answer.
#include <gtest/gtest.h>

#include "zintu/json/message.h"
#include "zintu/launcher/launcher.h"

namespace zintu::wire::launcher_test {
namespace {

using domain::AccountAccess;
using domain::Effort;
using domain::Permission;
using domain::Provider;

// Writes n into the last two bytes, high byte first, so the number can be read off the end of the
// text form: id(100) ends in 64, which is 100 in hex. Values up to 65535 stay distinct.
Uuid id(int n) {
  Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  return u;
}
// The text of id(1) with its JSON quotes included, ready to be pasted into a document.
const std::string kDesktop = "\"00000000-0000-0000-0000-000000000001\"";

// T does not appear in the parameters, so each caller must name the record type it wants read.
template <class T>
std::string refusal(std::string_view text) {
  auto read = json::from_message<T>(text);
  return read ? std::string("accepted") : read.error().text();
}

// Builds a record that passes the check for desktop id(1) as long as the count and label are
// within bounds. The account ids run from id(100), all accounts belong to the configured provider,
// and no account is selected. Cases change one thing from here.
LauncherOptions options(std::size_t choices, std::string label = "Work") {
  LauncherOptions o;
  o.desktop = id(1);
  o.config.provider = Provider::Claude;
  for (std::size_t i = 0; i < choices; ++i)
    o.accounts.push_back({id(100 + static_cast<int>(i)), Provider::Claude, label, AccountAccess::Native});
  return o;
}

// Each text stands for a whole group of faults, so the tables below show which group answered, not
// which rule inside it.
constexpr const char* kMismatch = "Launcher choices do not match the requested desktop";
constexpr const char* kAccounts = "Launcher choices exceed their display limits or contain an invalid account";
constexpr const char* kDesktopLimits = "Desktop launcher choices exceed their limits or permission ceiling";

TEST(LauncherChecks, AccountChoices) {
  // This record also has 129 accounts and empty labels. Getting the mismatch text for it proves
  // that the desktop is compared before anything else.
  LauncherOptions elsewhere = options(129, "");
  elsewhere.desktop = id(2);
  LauncherOptions same_id = options(2);
  // An account id must be unique in the whole list; a different provider does not excuse the
  // repeat.
  same_id.accounts[1].id = same_id.accounts[0].id;
  same_id.accounts[1].provider = Provider::Codex;
  LauncherOptions other_provider = options(1);
  // The configuration still says Claude while the selected account is listed under Codex, so the
  // id matches and the provider does not.
  other_provider.accounts[0].provider = Provider::Codex;
  other_provider.config.account = other_provider.accounts[0].id;
  LauncherOptions matched = options(1);
  matched.config.account = matched.accounts[0].id;
  LauncherOptions blank_model = options(1);
  blank_model.config.model = " ";
  LauncherOptions model_with_tab = options(1);
  model_with_tab.config.model = "gpt\t5";
  LauncherOptions model_with_zero = options(1);
  // The length is passed because a string built from the bare literal would end at the zero byte
  // and hold just "m".
  model_with_zero.config.model = std::string("m\0", 2);
  const struct {
    const char* what;
    LauncherOptions o;
    const char* want;  // nullptr: passes
  } cases[] = {
      {"another desktop, all else wrong too", elsewhere, kMismatch},
      {"128 choices", options(128), nullptr},
      {"129 choices", options(129), kAccounts},
      {"one id, two providers", same_id, kAccounts},
      {"padded label", options(1, " Work "), nullptr},
      {"spaces only", options(1, "   "), kAccounts},
      {"tab in an account label", options(1, "Work\tHome"), nullptr},
      {"256 bytes", options(1, std::string(256, 'w')), nullptr},
      {"257 bytes", options(1, std::string(257, 'w')), kAccounts},
      {"zero byte", options(1, std::string("a\0b", 3)), kAccounts},
      {"account listed for another provider", other_provider, kAccounts},
      {"account listed for its provider", matched, nullptr},
      {"no account needs no match", options(0), nullptr},
      {"blank model", blank_model, kAccounts},
      {"model with a tab", model_with_tab, nullptr},
      {"model with a zero byte", model_with_zero, kAccounts},
      {"JSON over 64 KiB", options(128, std::string(256, '\x01')), kAccounts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null want becomes nullopt, the answer of a record that passes.
    EXPECT_EQ(validate_launcher_options(c.o, id(1)), c.want ? std::optional<std::string>(c.want) : std::nullopt);
  }
}

// The label is the same whatever the provider, and so is every model label. Model ids are numbered
// from model-0, so they never clash unless a case makes them.
DesktopLauncherProvider provider(Provider p, std::vector<Effort> efforts = {}, std::size_t models = 0) {
  DesktopLauncherProvider out{p, "Claude Code", std::move(efforts), {}};
  for (std::size_t i = 0; i < models; ++i) out.models.push_back({"model-" + std::to_string(i), "Model", {}});
  return out;
}

// Takes the account part from options(1), which passes its own check, so a refusal points to the
// provider list or to what a case changes later. The values are given by position and must follow
// the order of the members.
DesktopLauncherOptions desktop(std::vector<DesktopLauncherProvider> providers) {
  const LauncherOptions part = options(1);
  return {false, part.desktop, part.config, part.accounts, std::move(providers), true};
}

TEST(LauncherChecks, DesktopCatalogue) {
  // The nine efforts are all different and pass. The tenth is a second Low, so the rule against
  // repeats is enough to refuse that list.
  const std::vector<Effort> nine = {Effort::Default, Effort::None, Effort::Minimal, Effort::Low,  Effort::Medium,
                                    Effort::High,    Effort::XHigh, Effort::Max,    Effort::Ultra};
  std::vector<Effort> ten = nine;
  ten.push_back(Effort::Low);
  // FullAccess is allowed only together with can_approve; the two rows using this differ in that
  // flag alone.
  auto full_access = [](bool can_approve) {
    DesktopLauncherOptions o = desktop({provider(Provider::Claude)});
    o.config.permission = Permission::FullAccess;
    o.can_approve = can_approve;
    return o;
  };
  // Two faults at once, a blank account label and full access without approval. The expected text
  // is the one for accounts, so that part is checked first.
  DesktopLauncherOptions bad_accounts = full_access(false);
  bad_accounts.accounts[0].label.clear();
  // Tabs pass in account labels and in the configured model, but not in the provider list: this
  // case and the next put one in a provider label and in a model id.
  DesktopLauncherOptions tab_label = desktop({provider(Provider::Claude)});
  tab_label.providers[0].label = "Claude\tCode";
  DesktopLauncherOptions tab_model = desktop({provider(Provider::Claude, {}, 1)});
  tab_model.providers[0].models[0].id = "a\tb";
  DesktopLauncherOptions tab_model_label = desktop({provider(Provider::Claude, {}, 1)});
  // DEL, 0x7f, lies above the printable ASCII characters, so a check for bytes below 0x20 alone
  // would miss it.
  tab_model_label.providers[0].models[0].label = "a\x7f";
  DesktopLauncherOptions model_twice = desktop({provider(Provider::Claude, {}, 2)});
  model_twice.providers[0].models[1].id = "model-0";
  // The rule against repeated efforts holds for the list of a single model as well as for that of
  // its provider.
  DesktopLauncherOptions model_efforts = desktop({provider(Provider::Claude, {}, 1)});
  model_efforts.providers[0].models[0].efforts = {Effort::High, Effort::High};
  const struct {
    const char* what;
    DesktopLauncherOptions o;
    const char* want;
  } cases[] = {
      {"one provider, empty lists", desktop({provider(Provider::Claude)}), nullptr},
      {"no provider", desktop({}), kDesktopLimits},
      {"six providers",
       desktop({provider(Provider::Codex), provider(Provider::Claude), provider(Provider::Grok),
                provider(Provider::Antigravity), provider(Provider::OpenCode), provider(Provider::Cursor)}),
       nullptr},
      {"a provider twice", desktop({provider(Provider::Claude), provider(Provider::Claude)}), kDesktopLimits},
      {"configured provider missing", desktop({provider(Provider::Codex)}), kDesktopLimits},
      {"full access without approval", full_access(false), kDesktopLimits},
      {"full access with approval", full_access(true), nullptr},
      {"account part first", bad_accounts, kAccounts},
      {"nine efforts", desktop({provider(Provider::Claude, nine)}), nullptr},
      {"ten efforts", desktop({provider(Provider::Claude, ten)}), kDesktopLimits},
      {"a repeated effort", desktop({provider(Provider::Claude, {Effort::Low, Effort::Low})}), kDesktopLimits},
      {"a repeated model effort", model_efforts, kDesktopLimits},
      {"tab in a provider label", tab_label, kDesktopLimits},
      {"tab in a model id", tab_model, kDesktopLimits},
      {"DEL in a model label", tab_model_label, kDesktopLimits},
      {"a model twice", model_twice, kDesktopLimits},
      {"128 models", desktop({provider(Provider::Claude, {}, 128)}), nullptr},
      {"129 models", desktop({provider(Provider::Claude, {}, 129)}), kDesktopLimits},
  };
  // The configuration built by desktop() names Claude, so a list with only Codex is refused, while
  // the six-provider list passes because Claude is among them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validate_desktop_launcher_options(c.o, id(1)), c.want ? std::optional<std::string>(c.want) : std::nullopt);
  }
  // Stands outside the table because the loop asks for id(1) every time. The record is valid for
  // id(1), so asking for id(2) leaves the desktop as the only difference.
  EXPECT_EQ(validate_desktop_launcher_options(desktop({provider(Provider::Claude)}), id(2)),
            std::optional<std::string>(kMismatch));
}

TEST(LauncherJson, FormsAndKeys) {
  const std::string config = R"({"provider":"Claude","model":null,"effort":"Default","permission":"ReadOnly","account":null})";
  LauncherOptions o = options(1);
  // The members shared by all object forms below, without braces and without disallow_default, so
  // each check can put that key in front or leave it out.
  const std::string body = "\"desktop\":" + kDesktop + ",\"config\":" + json::to_json(o.config) +
                           ",\"accounts\":[{\"id\":\"00000000-0000-0000-0000-000000000064\",\"provider\":\"Claude\","
                           "\"label\":\"Work\",\"access\":\"Native\"}],\"can_approve\":false";
  // A false disallow_default is not written at all, but an explicit false is still read. A true
  // one is written as the first key. Null is refused, even though leaving the key out is allowed.
  EXPECT_EQ(json::to_json(o), "{" + body + "}");
  EXPECT_EQ(json::from_message<LauncherOptions>("{\"disallow_default\":false," + body + "}").value(), o);
  o.disallow_default = true;
  EXPECT_EQ(json::to_json(o), "{\"disallow_default\":true," + body + "}");
  EXPECT_NE(refusal<LauncherOptions>("{\"disallow_default\":null," + body + "}").find("invalid type: null"),
            std::string::npos);

  // The four values that follow the flag. In the array form position decides, so the flag cannot
  // be left out: without it the desktop string lands in the first place, where a boolean is
  // expected.
  const std::string array_tail = kDesktop + "," + config + ",[],true]";
  auto five = json::from_message<LauncherOptions>("[true," + array_tail);
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_TRUE(five->disallow_default && five->can_approve);
  EXPECT_NE(refusal<LauncherOptions>("[" + array_tail).find("expected a boolean"), std::string::npos);

  // The column is that of the closing quote of "space": 11 characters up to the colon, 38 for the
  // quoted id, one comma and 7 for the key make 57.
  EXPECT_EQ(refusal<LauncherRequest>("{\"desktop\":" + kDesktop + ",\"space\":" + kDesktop + "}"),
            "unknown field `space`, expected `desktop` at line 1 column 57");
  // A provider list belongs to DesktopLauncherOptions, and the smaller record refuses it instead
  // of ignoring it.
  EXPECT_NE(refusal<LauncherOptions>("{" + body + ",\"providers\":[]}")
                .find("unknown field `providers`, expected one of `disallow_default`, `desktop`, `config`, "
                      "`accounts`, `can_approve`"),
            std::string::npos);
  EXPECT_NE(refusal<LauncherOptions>("{\"desktop\":" + kDesktop + ",\"config\":" + config + ",\"can_approve\":true}")
                .find("missing field `accounts`"),
            std::string::npos);
  // An unfinished object: each use adds the access value and the closing brace. Variant names
  // match by case, so "api" is refused and "Api" is read.
  const std::string choice = "{\"id\":" + kDesktop + ",\"provider\":\"Codex\",\"label\":\"a\",\"access\":";
  EXPECT_NE(refusal<LauncherAccountChoice>(choice + "\"api\"}").find("unknown variant `api`"), std::string::npos);
  EXPECT_EQ(json::from_message<LauncherAccountChoice>(choice + "\"Api\"}").value().access, AccountAccess::Api);
  EXPECT_NE(refusal<LauncherAccountChoice>(choice + "\"Api\",\"kind\":1}").find("unknown field `kind`"),
            std::string::npos);
  // No launcher record knows `Label`: keys match exactly.
  const std::string label = "{\"Label\":\"a\"}";
  for (const std::string& got :
       {refusal<LauncherRequest>(label), refusal<LauncherAccountChoice>(label), refusal<LauncherOptions>(label),
        refusal<DesktopLauncherModel>(label), refusal<DesktopLauncherProvider>(label),
        refusal<DesktopLauncherOptions>(label)}) {
    // rfind from position 0 can match only at the very start. The unknown key is reported ahead of
    // the missing fields, and the rest of the text is left open because the expected names differ
    // by record.
    EXPECT_EQ(got.rfind("unknown field `Label`", 0), 0u) << got;
  }
  EXPECT_NE(refusal<DesktopLauncherProvider>(R"({"id":"codex","label":"a","efforts":[],"models":[]})")
                .find("unknown variant `codex`"),
            std::string::npos);
  // A model id is free text, so something shaped like a UUID is kept as the string it is.
  auto model = json::from_message<DesktopLauncherModel>(
      "{\"id\":" + kDesktop + ",\"label\":\"Model\",\"efforts\":[\"XHigh\"]}");
  ASSERT_TRUE(model) << model.error().text();
  EXPECT_EQ(model->id, "00000000-0000-0000-0000-000000000001");

  DesktopLauncherOptions d = desktop({provider(Provider::Claude, {Effort::Low, Effort::Ultra}, 2)});
  d.disallow_default = true;
  const std::string written = json::to_json(d);
  auto back = json::from_message<DesktopLauncherOptions>(written);
  ASSERT_TRUE(back) << back.error().text();
  // Equal values and equal text are both required: writing the record again must give the same
  // bytes, key order included.
  EXPECT_EQ(*back, d);
  EXPECT_EQ(json::to_json(*back), written);
  EXPECT_NE(written.find("\"accounts\":[{\"id\""), std::string::npos);
  // The match starts at the end of the accounts, so providers must follow them directly. It also
  // shows that an empty effort list is written as [] and not left out.
  EXPECT_NE(written.find("}],\"providers\":[{\"id\":\"Claude\",\"label\":\"Claude Code\",\"efforts\":[\"Low\",\"Ultra\"],"
                         "\"models\":[{\"id\":\"model-0\",\"label\":\"Model\",\"efforts\":[]}"),
            std::string::npos);
}

}  // namespace
}  // namespace zintu::wire::launcher_test

// Agent and provider account messages: their JSON forms and the checks both
// sides apply.
#include <gtest/gtest.h>

#include "zintu/json/message.h"
#include "zintu/wire/accounts.h"

namespace zintu::wire::accounts_test {
namespace {

using domain::AccountAccess;
using domain::Provider;
using Op = ProviderAccountOperation;

// Builds a readable test id: the low byte of n goes into the last byte and the next byte before
// it, so id(300) ends in 01 2c. Ids stay distinct for n up to 65535.
Uuid id(int n) {
  Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  // Puts the 4 into the third group of the text form. It also keeps id(0) from being the nil id,
  // which the checks refuse; tests that want nil write Uuid{}.
  u.bytes[6] = 0x40;
  return u;
}
// JSON text of id(1), and below it of id(2). The quotes are part of the strings, so tests can
// paste them straight into a document.
const std::string kA = "\"00000000-0000-4000-0000-000000000001\"";
const std::string kB = "\"00000000-0000-4000-0000-000000000002\"";

// Gives the error text of a failed read, or the word "accepted" if the read succeeds. A test that
// compares against an error message then fails with a plain word instead of reading an error that
// is not there.
template <class T>
std::string refusal(std::string_view text) {
  auto read = json::from_message<T>(text);
  return read ? std::string("accepted") : read.error().text();
}

// Reads text that is expected to be valid. On failure it records the error and hands back a
// default T, so T needs a default constructor and the test runs on to its next check.
template <class T>
T read(std::string_view text) {
  auto got = json::from_message<T>(text);
  // The streamed part is evaluated only when the expectation fails, so error() is not touched on a
  // successful read.
  EXPECT_TRUE(got) << text << ": " << got.error().text();
  return got ? std::move(*got) : T{};
}

// ----- agent account options -----

AgentAccountOptions options(std::size_t choices, std::string label = "Work") {
  // Desktop 1 and agent 2 are what the checks' request asks for, so these options match it until a
  // test changes them.
  AgentAccountOptions o;
  o.desktop = id(1);
  o.agent = id(2);
  // Choice ids count up from 100 and so never repeat by accident; the first, 100, is the 64 in hex
  // that the JSON test expects. Every choice carries the same label, which therefore need not be
  // unique.
  for (std::size_t i = 0; i < choices; ++i) o.accounts.push_back({id(100 + static_cast<int>(i)), label, AccountAccess::Api});
  return o;
}

// Pins the limits of 128 choices and 256 label bytes, and that the match with the request is
// judged before them.
TEST(AgentAccountChecks, MatchFirstThenLimits) {
  const AgentAccountRequest request{id(1), id(2)};
  const char* kLimits = "Account choices exceed their display limits";
  const char* kMismatch = "Account choices do not match the requested agent";
  // Breaks two rules at once: 129 choices alone would give the limits message, but the wrong agent
  // has to win.
  AgentAccountOptions other_agent = options(129);
  other_agent.agent = id(3);
  AgentAccountOptions repeated = options(2);
  repeated.accounts[1].id = repeated.accounts[0].id;
  // Labels of 256 control bytes pass one by one, but written as \u0001
  // escapes 128 of them make the JSON pass 64 KiB.
  const struct {
    const char* what;
    // The JSON size is judged after escaping. 128 labels of 256 bytes at six characters each make
    // 196608 characters, far over 65536, while 8 such labels make 12288 and pass. The blank label
    // mixes ASCII spaces with U+3000, so blankness is not an ASCII test. The zero byte needs the
    // explicit length 3, or the string would end after the a.
    AgentAccountOptions o;
    const char* want;  // nullptr: passes
  } cases[] = {
      {"no choices", options(0), nullptr},
      {"128 choices", options(128), nullptr},
      {"129 choices", options(129), kLimits},
      {"repeated id", repeated, kLimits},
      {"256 bytes", options(1, std::string(256, 'l')), nullptr},
      {"257 bytes", options(1, std::string(257, 'l')), kLimits},
      {"spaces only", options(1, " \xE3\x80\x80 "), kLimits},
      {"a tab", options(1, "Work\tHome"), nullptr},
      {"a zero byte", options(1, std::string("a\0b", 3)), kLimits},
      {"other agent, otherwise invalid too", other_agent, kMismatch},
      {"JSON over 64 KiB", options(128, std::string(256, '\x01')), kLimits},
      {"escaped label within 64 KiB", options(8, std::string(256, '\x01')), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The refusal is compared as a whole, so a case that fails for the wrong reason is caught too.
    EXPECT_EQ(validate_agent_account_options(c.o, request),
              c.want ? std::optional<std::string>(c.want) : std::nullopt);
  }
}

TEST(AgentAccountJson, DisallowDefaultAndArrayForms) {
  AgentAccountOptions o = options(1);
  // Left without its braces so that the same members can be used alone or with disallow_default
  // put in front. The order here is the order in which members are written.
  const std::string body = "\"desktop\":" + kA + ",\"agent\":" + kB +
                           ",\"provider\":\"Claude\",\"current_account\":null,\"busy\":false,\"accounts\":[{\"id\":"
                           "\"00000000-0000-4000-0000-000000000064\",\"label\":\"Work\",\"access\":\"Api\"}]";
  o.provider = Provider::Claude;
  // A false disallow_default is left out of the output, and a document without it reads back as
  // false. True is written, as the first member.
  EXPECT_EQ(json::to_json(o), "{" + body + "}");
  o.disallow_default = true;
  EXPECT_EQ(json::to_json(o), "{\"disallow_default\":true," + body + "}");
  EXPECT_EQ(read<AgentAccountOptions>("{" + body + "}").disallow_default, false);
  EXPECT_EQ(read<AgentAccountOptions>(json::to_json(o)), o);
  // Leaving the member out is allowed, but null does not count as leaving it out.
  EXPECT_NE(refusal<AgentAccountOptions>("{\"disallow_default\":null," + body + "}")
                .find("invalid type: null, expected a boolean"),
            std::string::npos);
  // The count starts at 1 although the array is empty: disallow_default comes first and may be
  // absent, so desktop, the second of the seven members, is the first one missed.
  EXPECT_EQ(refusal<AgentAccountOptions>("[]"),
            "invalid length 1, expected struct AgentAccountOptions with 7 elements at line 1 column 2");

  // Array elements are taken by position, desktop before agent; in an object the names decide and
  // the order is free.
  EXPECT_EQ(read<AgentAccountRequest>("[" + kA + "," + kB + "]"), (AgentAccountRequest{id(1), id(2)}));
  EXPECT_EQ(read<AgentAccountRequest>("{\"agent\":" + kB + ",\"desktop\":" + kA + "}"),
            (AgentAccountRequest{id(1), id(2)}));
  // Column 40 is the closing bracket: one opening bracket, 38 characters of quoted id, then the
  // end.
  EXPECT_EQ(refusal<AgentAccountRequest>("[" + kA + "]"),
            "invalid length 1, expected struct AgentAccountRequest with 2 elements at line 1 column 40");
  // A surplus element is refused, not ignored.
  EXPECT_NE(refusal<AgentAccountRequest>("[" + kA + "," + kB + "," + kB + "]"), "accepted");
}

// ----- provider account operations -----

ProviderAccountRequest ask(Op operation, Uuid desktop = id(1)) { return {desktop, std::move(operation)}; }
// Fixes a valid id, provider and label, so that the variable name and the key are the parts that
// can make the request fail.
Op add_key(std::string env_var, std::string key) {
  return {Op::AddApiKey{id(5), Provider::Codex, "Key", std::move(env_var), std::move(key)}};
}
Op typed(std::string text) { return {Op::LoginInput{id(5), {LoginKey::Text{std::move(text)}}}}; }
Op import(std::string document) { return {Op::Import{id(5), Provider::Grok, "Imported", std::move(document)}}; }

// Each limit is tried at its last passing size and one beyond: 64 for the variable name, 65536 for
// the key, 8192 for typed text and 131072 for an imported document. The refused rows start from a
// valid request and spoil one value.
TEST(ProviderAccountChecks, Operations) {
  const struct {
    const char* what;
    // Labels may have spaces around them but may not be blank, and a tab is refused here although
    // an agent account choice may contain one. Variable names take capitals and underscores, but
    // no digits or lower case. Control characters are refused in keys and typed text yet allowed
    // in an imported document, which may span lines.
    ProviderAccountRequest r;
    bool passes;
  } cases[] = {
      {"list", ask({Op::List{}}), true},
      {"list on a nil desktop", ask({Op::List{}}, Uuid{}), false},
      {"start", ask({Op::StartLogin{id(5), Provider::Claude, " Work "}}), true},
      {"start with a nil id", ask({Op::StartLogin{Uuid{}, Provider::Claude, "Work"}}), false},
      {"start with a blank label", ask({Op::StartLogin{id(5), Provider::Claude, "  "}}), false},
      {"start with a tab in the label", ask({Op::StartLogin{id(5), Provider::Claude, "a\tb"}}), false},
      {"read a nil login", ask({Op::ReadLogin{Uuid{}}}), false},
      {"cancel", ask({Op::CancelLogin{id(5)}}), true},
      {"disconnect nil", ask({Op::Disconnect{Uuid{}}}), false},
      {"env var", ask(add_key("OPENAI_API_KEY", "sk")), true},
      {"env var with a digit", ask(add_key("KEY_2", "sk")), false},
      {"env var in lower case", ask(add_key("Openai", "sk")), false},
      {"empty env var", ask(add_key("", "sk")), false},
      {"env var of 64", ask(add_key(std::string(64, 'K'), "sk")), true},
      {"env var of 65", ask(add_key(std::string(65, 'K'), "sk")), false},
      {"key of 65536", ask(add_key("K", std::string(65536, 'k'))), true},
      {"key of 65537", ask(add_key("K", std::string(65537, 'k'))), false},
      {"empty key", ask(add_key("K", "")), false},
      {"key with a line feed", ask(add_key("K", "sk\n")), false},
      {"text of 8192", ask(typed(std::string(8192, 't'))), true},
      {"text of 8193", ask(typed(std::string(8193, 't'))), false},
      {"text with a line feed", ask(typed("a\nb")), false},
      {"empty text", ask(typed("")), false},
      {"a key press", ask({Op::LoginInput{id(5), {LoginKey::Enter{}}}}), true},
      {"document of 131072", ask(import(std::string(131072, 'd'))), true},
      {"document of 131073", ask(import(std::string(131073, 'd'))), false},
      {"document with control characters", ask(import("{\n}\t")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One fixed message serves every refusal, so it does not tell which rule was broken.
    EXPECT_EQ(validate_provider_account_operation(c.r),
              c.passes ? std::nullopt : std::optional<std::string>("Invalid private provider account request"));
  }
}

// The yours flag decides whether the account may be named as added or as the one a login connected
// to.
SharedProviderAccount account(int n, bool yours) { return {id(n), Provider::Codex, "Account", AccountAccess::Native, yours, true}; }

TEST(ProviderAccountChecks, Responses) {
  const ProviderAccountRequest list = ask({Op::List{}});
  // Asks about login 5, the id that view gives its logins by default; a response about login 6 has
  // to be refused.
  const ProviderAccountRequest read_login = ask({Op::ReadLogin{id(5)}});
  // Lists account 10 as yours and account 11 as somebody else's. That leaves 12 as an id that is
  // not listed at all.
  auto response = [](std::optional<ProviderLoginView> login, std::optional<Uuid> added = std::nullopt) {
    return ProviderAccountResponse{id(1), false, {account(10, true), account(11, false)}, std::move(login), added};
  };
  auto view = [](LoginPhase phase, std::optional<Uuid> account, Uuid login = id(5)) {
    return ProviderLoginView{login, phase, "Open the link", account};
  };
  ProviderAccountResponse other_desktop = response(std::nullopt);
  other_desktop.desktop = id(9);
  ProviderAccountResponse twice = response(std::nullopt);
  // The copy differs in its yours flag, so the id alone makes it a repeat.
  twice.accounts.push_back(account(10, false));
  ProviderAccountResponse bad_label = response(std::nullopt);
  // U+0085 in UTF-8, a control character outside ASCII. A check that looks at bytes below 0x20
  // would miss it.
  bad_label.accounts[0].label = "\xC2\x85";
  ProviderAccountResponse too_many = response(std::nullopt);
  // Two accounts are there already, so 127 more make 129. The ids run from 200 to 326; since id()
  // uses two bytes, 266 does not collapse into account 10 and the list is refused for its length,
  // not for a repeat.
  for (int i = 0; i < 127; ++i) too_many.accounts.push_back(account(200 + i, false));
  ProviderLoginView long_text = view(LoginPhase::Waiting, std::nullopt);
  long_text.text.assign(32769, 'x');
  const struct {
    const char* what;
    ProviderAccountResponse r;
    // A reference, so the two requests above have to outlive the table.
    const ProviderAccountRequest& request;
    // A login and its account go together: Connected needs a listed account of yours, and Waiting
    // must not have one. A login is also refused when the request was a plain list.
    bool passes;
  } cases[] = {
      {"list", response(std::nullopt), list, true},
      {"list with an added account of yours", response(std::nullopt, id(10)), list, true},
      {"added but not yours", response(std::nullopt, id(11)), list, false},
      {"added but not listed", response(std::nullopt, id(12)), list, false},
      {"other desktop", other_desktop, list, false},
      {"a repeated account", twice, list, false},
      {"a label with U+0085", bad_label, list, false},
      {"129 accounts", too_many, list, false},
      {"list answered with a login", response(view(LoginPhase::Waiting, std::nullopt)), list, false},
      {"waiting login", response(view(LoginPhase::Waiting, std::nullopt)), read_login, true},
      {"connected login", response(view(LoginPhase::Connected, id(10))), read_login, true},
      {"connected without account", response(view(LoginPhase::Connected, std::nullopt)), read_login, false},
      {"waiting with account", response(view(LoginPhase::Waiting, id(10))), read_login, false},
      {"connected to an account not yours", response(view(LoginPhase::Connected, id(11))), read_login, false},
      {"another login", response(view(LoginPhase::Waiting, std::nullopt, id(6))), read_login, false},
      {"login text of 32769", response(long_text), read_login, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validate_provider_account_response(c.r, c.request),
              c.passes ? std::nullopt : std::optional<std::string>("Invalid private provider account response"));
  }
}

// Operations and keys are written as variants. One without members is a bare string, or an object
// with null when read; one with members is an object keyed by its name.
TEST(ProviderAccountJson, OperationsAndKeys) {
  const std::string kOps = "expected one of `List`, `StartLogin`, `ReadLogin`, `LoginInput`, `CancelLogin`, "
                           "`AddApiKey`, `Import`, `Disconnect`";
  EXPECT_EQ(read<Op>("\"List\""), Op{Op::List{}});
  EXPECT_EQ(read<Op>("{\"List\":null}"), Op{Op::List{}});
  EXPECT_EQ(json::to_json(Op{Op::List{}}), "\"List\"");
  // Column 8 is the colon: the value is refused on sight of its opening brace, before that brace
  // is consumed.
  EXPECT_EQ(refusal<Op>("{\"List\":{}}"), "invalid type: map, expected unit at line 1 column 8");
  // The name is known but its members are missing, which gives another error than an unknown name.
  // Names are matched with case, so list in lower case is unknown.
  EXPECT_EQ(refusal<Op>("\"StartLogin\""), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(refusal<Op>("\"list\""), "unknown variant `list`, " + kOps + " at line 1 column 6");
  // A variant's members may also come as an array, by position, and the count is checked as it is
  // for records.
  EXPECT_EQ(read<Op>("{\"Disconnect\":[" + kA + "]}"), Op{Op::Disconnect{id(1)}});
  EXPECT_NE(refusal<Op>("{\"ReadLogin\":[]}").find(
                "invalid length 0, expected struct variant ProviderAccountOperation::ReadLogin with 1 element"),
            std::string::npos);
  // Repeating a member is an error even when both values agree; the last one does not win.
  EXPECT_NE(refusal<Op>("{\"ReadLogin\":{\"id\":" + kA + ",\"id\":" + kA + "}}").find("duplicate field `id`"),
            std::string::npos);

  const std::string kKeys = "expected one of `Text`, `Enter`, `Up`, `Down`, `Escape`, `Tab`, `Backspace`";
  EXPECT_EQ(read<LoginKey>("{\"Text\":\"abc\"}"), LoginKey{LoginKey::Text{"abc"}});
  // Text wraps a single value and has no bare form, whereas Enter may be a bare string or carry
  // null.
  EXPECT_EQ(refusal<LoginKey>("\"Text\""), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read<LoginKey>("\"Enter\""), LoginKey{LoginKey::Enter{}});
  EXPECT_EQ(read<LoginKey>("{\"Enter\":null}"), LoginKey{LoginKey::Enter{}});
  EXPECT_EQ(refusal<LoginKey>("\"enter\""), "unknown variant `enter`, " + kKeys + " at line 1 column 7");

  // The quote inside the text has to be escaped on writing and restored on reading, here two
  // levels deep in nested variants.
  const Op typed_key{Op::LoginInput{id(1), {LoginKey::Text{"a\"b"}}}};
  const std::string text = "{\"LoginInput\":{\"id\":" + kA + ",\"input\":{\"Text\":\"a\\\"b\"}}}";
  EXPECT_EQ(json::to_json(typed_key), text);
  EXPECT_EQ(read<Op>(text), typed_key);
  const ProviderAccountRequest add{id(1), add_key("OPENAI_API_KEY", "sk-1")};
  const std::string add_text = json::to_json(add);
  EXPECT_EQ(add_text, "{\"desktop\":" + kA + ",\"operation\":{\"AddApiKey\":{\"id\":\"00000000-0000-4000-0000-000000000005\","
                      "\"provider\":\"Codex\",\"label\":\"Key\",\"env_var\":\"OPENAI_API_KEY\",\"key\":\"sk-1\"}}}");
  // Reading and writing again must reproduce the same text, member order included.
  EXPECT_EQ(json::to_json(read<ProviderAccountRequest>(add_text)), add_text);
}

TEST(ProviderAccountJson, ResponseMembers) {
  ProviderAccountResponse r{id(1), true, {account(10, true)}, std::nullopt, std::nullopt};
  const std::string text = json::to_json(r);
  // An absent login or added account is written as null, not dropped. The id ending in 0a is
  // account 10.
  EXPECT_EQ(text, "{\"desktop\":" + kA + ",\"owner_accounts\":true,\"accounts\":[{\"id\":"
                  "\"00000000-0000-4000-0000-00000000000a\",\"provider\":\"Codex\",\"label\":\"Account\","
                  "\"access\":\"Native\",\"yours\":true,\"connected\":true}],\"login\":null,\"added\":null}");
  EXPECT_EQ(read<ProviderAccountResponse>(text), r);
  // On reading both may be missing and then count as absent, while desktop and accounts are
  // required, even if the list is empty.
  EXPECT_EQ(read<ProviderAccountResponse>("{\"desktop\":" + kA + ",\"owner_accounts\":false,\"accounts\":[]}").login,
            std::nullopt);
  EXPECT_EQ(refusal<ProviderAccountResponse>("{}"), "missing field `desktop` at line 1 column 2");
  EXPECT_NE(refusal<ProviderAccountResponse>("{\"desktop\":" + kA + ",\"owner_accounts\":false}")
                .find("missing field `accounts`"),
            std::string::npos);

  r.login = ProviderLoginView{id(5), LoginPhase::Connected, "Done", id(10)};
  r.added = id(10);
  EXPECT_EQ(read<ProviderAccountResponse>(json::to_json(r)), r);
  // The route through a JSON value must give the same text as direct writing, so the value has to
  // keep the member order.
  const auto value = json::to_value(*r.login);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_text(*value), json::to_json(*r.login));
  EXPECT_EQ(json::to_json(ProviderLoginView{id(5), LoginPhase::Failed, "", std::nullopt}),
            "{\"id\":\"00000000-0000-4000-0000-000000000005\",\"phase\":\"Failed\",\"text\":\"\",\"account\":null}");
  // A surplus member is refused, so adding one to an account makes readers with this check reject
  // the whole record.
  EXPECT_NE(refusal<SharedProviderAccount>("{\"id\":" + kA + ",\"provider\":\"Codex\",\"label\":\"a\",\"access\":"
                                           "\"Native\",\"yours\":true,\"connected\":true,\"owner\":1}")
                .find("unknown field `owner`"),
            std::string::npos);
}

}  // namespace
}  // namespace zintu::wire::accounts_test

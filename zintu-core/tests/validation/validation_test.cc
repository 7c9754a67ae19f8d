#include "zintu/validation/validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zintu/commands/action.h"
#include "zintu/commands/browser_operation.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/state.h"
#include "zintu/os/text.h"

namespace zintu::validation::validation_test {
namespace {

using domain::FormField;
using domain::FormFieldKind;

constexpr std::string_view kBounds = "text exceeds bounds or contains null bytes";
constexpr std::string_view kBlank = "required text is blank";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The message of a failed check, or "" when it passed.
std::string msg(const Check& r) { return r ? std::string() : r.error().message(); }

Uuid id(int n) {
  Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[0] = 0x10;
  return u;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ValidateText, BoundsBeforeNullBytesBeforeBlank) {
  struct Case {
    std::string text;
    std::size_t bound;
    bool required;
    std::string_view want;
  };
  const Case cases[] = {
      {std::string(256, 'a'), 256, true, ""},
      {std::string(257, 'a'), 256, true, kBounds},
      {std::string("a\0b", 3), 256, true, kBounds},
      {std::string("\0", 1), 256, false, kBounds},
      {std::string(" \0 ", 3), 256, true, kBounds},  // a NUL is refused before blankness is looked at
      {std::string(300, ' '), 256, true, kBounds},   // too long before blank
      {repeat("\u03b1", 150), 256, true, kBounds},   // 150 Greek letters are 300 bytes
      {repeat("\u03b1", 128), 256, true, ""},
      {"   ", 256, true, kBlank},
      {"\u00a0\u00a0", 256, true, kBlank},  // no-break spaces
      {"\t\n\u2003\u3000\u2028\u0085", 256, true, kBlank},
      {"", 256, true, kBlank},
      {"   ", 256, false, ""},
      {"", 0, false, ""},
      {"\u200b", 256, true, ""},  // zero-width space is not White_Space
      {" x ", 256, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msg(validate_text(c.text, c.bound, c.required)), c.want) << c.text.size() << " bytes: " << c.text;
    EXPECT_EQ(text_passes(c.text, c.bound, c.required), c.want.empty()) << c.text.size() << " bytes: " << c.text;
  }
  EXPECT_EQ(msg(validate_optional_text(std::nullopt, 256)), "");
  EXPECT_EQ(msg(validate_optional_text(std::string(" "), 256)), kBlank);
  EXPECT_EQ(msg(validate_optional_text(std::string(257, 'x'), 256)), kBounds);
  EXPECT_EQ(msg(validate_optional_text(std::string("ok"), 256)), "");
}

TEST(ValidateText, BlankIsNothingButUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank("\u00a0 \u2003\n"));
  EXPECT_FALSE(is_blank("\u200b"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank("\xc3"));
}

// Whether a text is blank is often told by its first byte; every character,
// alone or before another, must still be told as the trimming tells it.
TEST(ValidateText, BlankAgreesWithTrimmingForEveryFirstCharacter) {
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  int blank = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    for (const std::string& text : {utf8(c), utf8(c) + " ", utf8(c) + "x"}) {
      ASSERT_EQ(is_blank(text), os::trim_white_space(text).empty()) << "U+" << std::hex << static_cast<int>(c);
      ASSERT_EQ(text_passes(text, 8, true), c != 0 && !is_blank(text)) << "U+" << std::hex << static_cast<int>(c);
    }
    blank += is_blank(utf8(c)) ? 1 : 0;
  }
  EXPECT_EQ(blank, 25);  // the White_Space characters
  for (int b = 0x80; b <= 0xFF; ++b) {  // a first byte that begins no character here
    const std::string text = std::string(1, static_cast<char>(b)) + " ";
    EXPECT_EQ(is_blank(text), os::trim_white_space(text).empty()) << b;
  }
}

TEST(ValidateSecretReference, SchemesAndNames) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"env:API_TOKEN", ""},
      {"keychain:zintu/github.token", ""},
      {"secret:a-b.c/d:e_f9", ""},
      {"env:", "invalid secret reference"},
      {"vault:x", "invalid secret reference"},
      {"ENV:x", "invalid secret reference"},
      {"env:a b", "invalid secret reference"},
      {"env:caf\u00e9", "invalid secret reference"},
      {":x", "invalid secret reference"},
      {"API_TOKEN", "expected secret reference"},
      {"", kBlank},
      {" ", kBlank},
      {"env:" + std::string(253, 'A'), kBounds},
      {"env:" + std::string(252, 'A'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(validate_secret_reference(c.text)), c.want) << c.text;
}

TEST(ValidateUrl, RuleMessagesLenientAndStrict) {
  constexpr std::string_view kMeta = "metadata URL must not contain query or fragment credentials";
  struct Case {
    std::string text;
    std::string_view lenient;
    std::string_view strict;
  };
  const Case cases[] = {
      {"https://example.com/a/b", "", ""},
      {"http://127.0.0.1:8080/mcp", "", ""},
      {"HTTPS://EXAMPLE.com", "", ""},
      {"  https://example.com  ", "", ""},
      {"https://example.com/?q=1", "", kMeta},
      {"https://example.com/#", "", kMeta},
      {"https://example.com/?", "", kMeta},
      {"ftp://example.com/", "expected HTTP(S) URL", "expected HTTP(S) URL"},
      {"mailto:someone@example.com", "expected HTTP(S) URL", "expected HTTP(S) URL"},
      {"file:///etc/passwd", "expected HTTP(S) URL", "expected HTTP(S) URL"},
      {"https://user@example.com/", "URL credentials are forbidden", "URL credentials are forbidden"},
      {"https://:secret@example.com/", "URL credentials are forbidden", "URL credentials are forbidden"},
      {"https://@example.com/", "", ""},  // empty user name and no password
      {"https://user@example.com/?q", "URL credentials are forbidden", "URL credentials are forbidden"},
      {"example.com", "invalid URL", "invalid URL"},
      {"/relative/path", "invalid URL", "invalid URL"},
      {"https://", "invalid URL", "invalid URL"},
      {"https://exa mple.com/", "invalid URL", "invalid URL"},
      {"https://example.com:99999/", "invalid URL", "invalid URL"},
      {"http://1.2.3.4.5/", "invalid URL", "invalid URL"},
      {"http://[::1/", "invalid URL", "invalid URL"},
      {"", kBlank, kBlank},
      {"\u00a0", kBlank, kBlank},
      {"https://example.com/" + std::string(8172, 'a'), "", ""},
      {"https://example.com/" + std::string(8173, 'a'), kBounds, kBounds},
  };
  for (const Case& c : cases) {
    const std::string shown = c.text.size() > 100 ? std::to_string(c.text.size()) + " bytes" : c.text;
    EXPECT_EQ(msg(validate_url(c.text, false)), c.lenient) << shown;
    EXPECT_EQ(msg(validate_url(c.text, true)), c.strict) << shown;
  }
}

TEST(ValidateDocumentReference, CanonicalBindingAndRelativePath) {
  const std::string binding = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string binding;
    std::string path;
    std::string_view want;
  };
  const Case cases[] = {
      {binding, "notes/plan.md", ""},
      {binding, "README", ""},
      {binding, "a/.hidden/b", ""},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "notes/plan.md", "invalid workspace reference"},
      {"0f8fad5bd9cb469fa16570867728950e", "notes/plan.md", "invalid workspace reference"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "a", "invalid workspace reference"},
      {"", "a", "invalid workspace reference"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "", "invalid workspace reference"},  // binding first
      {binding, "", kBlank},
      {binding, std::string(8193, 'a'), kBounds},
      {binding, "/etc/passwd", "invalid document path"},
      {binding, "a\\b", "invalid document path"},
      {binding, "a//b", "invalid document path"},
      {binding, "a/", "invalid document path"},
      {binding, "./a", "invalid document path"},
      {binding, "a/../../b", "invalid document path"},
      {binding, "..", "invalid document path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msg(validate_document_reference({c.binding, c.path})), c.want) << c.binding << " " << c.path;
  }
}

TEST(ValidatePlacement, CoordinatesBeforeDimensions) {
  struct Case {
    domain::Placement p;
    std::string_view want;
  };
  constexpr std::string_view kCoords = "invalid window coordinates";
  constexpr std::string_view kDims = "invalid window dimensions";
  const Case cases[] = {
      {{0, 0, 1, 1}, ""},
      {{-1000000, 1000000, 32768, 32768}, ""},
      {{0, 0, 32768.5, 10}, kDims},
      {{0, 0, 0.5, 10}, kDims},
      {{0, 0, 10, 0}, kDims},
      {{0, 0, kNaN, 10}, kDims},
      {{0, 0, 10, kInf}, kDims},
      {{-1000000.5, 0, 10, 10}, kCoords},
      {{0, kNaN, 10, 10}, kCoords},
      {{kInf, 0, 10, 10}, kCoords},
      {{-kInf, 0, 0, 0}, kCoords},  // both wrong: coordinates first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msg(validate_placement(c.p)), c.want)
        << c.p.x << "," << c.p.y << " " << c.p.width << "x" << c.p.height;
  }
}

domain::Window window(Uuid desktop, domain::WindowKind kind) {
  static int next = 1000;
  domain::Window w;
  w.id = id(next++);
  w.desktop = desktop;
  w.kind = kind;
  w.title = "w";
  return w;
}

TEST(ValidateWindowLimits, WholeStateThenDesktopThenKind) {
  using domain::WindowKind;
  const Uuid a = id(1), b = id(2);
  auto with = [](std::vector<domain::Window> windows) {
    domain::AppState s;
    s.windows = std::move(windows);
    return s;
  };
  auto many = [](int count, Uuid desktop, WindowKind kind) {
    std::vector<domain::Window> out;
    for (int i = 0; i < count; ++i) out.push_back(window(desktop, kind));
    return out;
  };
  auto join = [](std::vector<domain::Window> x, const std::vector<domain::Window>& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };

  struct Case {
    std::string_view name;
    domain::AppState state;
    Uuid desktop;
    WindowKind kind;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", with({}), a, WindowKind::Chat, ""},
      {"63 on the desktop", with(many(63, a, WindowKind::Chat)), a, WindowKind::Chat, ""},
      {"64 on the desktop", with(many(64, a, WindowKind::Chat)), a, WindowKind::Note,
       "this desktop has reached its window limit"},
      {"64 on another desktop", with(many(64, b, WindowKind::Chat)), a, WindowKind::Chat, ""},
      {"256 in all", with(join(join(join(many(64, id(3), WindowKind::Chat), many(64, id(4), WindowKind::Chat)),
                                    many(64, id(5), WindowKind::Chat)),
                               many(64, id(6), WindowKind::Chat))),
       a, WindowKind::Chat, "close a window before opening another"},
      {"256 in all, 64 here", with(join(join(join(many(64, a, WindowKind::Chat), many(64, id(4), WindowKind::Chat)),
                                             many(64, id(5), WindowKind::Chat)),
                                        many(64, id(6), WindowKind::Chat))),
       a, WindowKind::Chat, "close a window before opening another"},
      {"8 documents elsewhere", with(many(8, b, WindowKind::Document)), a, WindowKind::Document,
       "close a document pane before opening another"},
      {"7 documents", with(many(7, b, WindowKind::Document)), a, WindowKind::Document, ""},
      {"8 documents, a chat", with(many(8, b, WindowKind::Document)), a, WindowKind::Chat, ""},
      {"64 here beats documents", with(join(many(56, a, WindowKind::Chat), many(8, a, WindowKind::Document))), a,
       WindowKind::Document, "this desktop has reached its window limit"},
      {"32 browsers", with(join(many(11, a, WindowKind::Browser), many(21, b, WindowKind::Browser))), a,
       WindowKind::Browser, "close a browser window before opening another"},
      {"12 browsers here", with(many(12, a, WindowKind::Browser)), a, WindowKind::Browser,
       "this desktop has reached its browser window limit"},
      {"12 browsers elsewhere", with(many(12, b, WindowKind::Browser)), a, WindowKind::Browser, ""},
      {"12 browsers here, a note", with(many(12, a, WindowKind::Browser)), a, WindowKind::Note, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(check_window_limits(c.state, c.desktop, c.kind)), c.want) << c.name;
}

domain::Agent agent(int n, Uuid desktop) {
  domain::Agent a;
  a.id = id(n);
  a.desktop = desktop;
  a.name = "agent";
  return a;
}

TEST(ValidateMembers, CountThenEachInOrder) {
  const Uuid desk = id(1), other = id(2);
  domain::AppState s;
  s.agents = {agent(10, desk), agent(11, desk), agent(12, other)};
  std::vector<Uuid> full;
  for (int i = 0; i < 129; ++i) full.push_back(id(10));
  struct Case {
    std::vector<Uuid> members;
    std::string_view want;
  };
  const Case cases[] = {
      {{id(10), id(11)}, ""},
      {{}, "expected 1..=128 members"},
      {full, "expected 1..=128 members"},
      {{id(10), id(10)}, "duplicate member"},
      {{id(99)}, "member does not exist"},
      {{id(12)}, "cross-desktop member"},
      {{id(12), id(99)}, "cross-desktop member"},
      {{id(99), id(12)}, "member does not exist"},
      {{id(99), id(99)}, "member does not exist"},
      {{id(10), id(99), id(10)}, "member does not exist"},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(validate_members(s, desk, c.members)), c.want) << c.members.size();
}

TEST(ValidateAgentConfig, ModelAndAccount) {
  domain::AppState s;
  domain::Account account;
  account.id = id(5);
  account.provider = domain::Provider::Claude;
  account.label = "work";
  s.accounts.push_back(account);
  auto config = [](std::optional<std::string> model, std::optional<Uuid> account, domain::Provider provider) {
    domain::AgentConfig c;
    c.model = std::move(model);
    c.account = account;
    c.provider = provider;
    return c;
  };
  using P = domain::Provider;
  EXPECT_EQ(msg(validate_agent_config(s, config(std::nullopt, std::nullopt, P::Codex))), "");
  EXPECT_EQ(msg(validate_agent_config(s, config("opus", id(5), P::Claude))), "");
  EXPECT_EQ(msg(validate_agent_config(s, config(" ", id(5), P::Claude))), kBlank);
  EXPECT_EQ(msg(validate_agent_config(s, config(std::string(257, 'm'), std::nullopt, P::Claude))), kBounds);
  EXPECT_EQ(msg(validate_agent_config(s, config("m", id(6), P::Claude))), "account does not exist");
  EXPECT_EQ(msg(validate_agent_config(s, config("m", id(5), P::Codex))), "account/provider mismatch");
  EXPECT_EQ(msg(validate_agent_config(s, config("", id(6), P::Codex))), kBlank);  // model first
}

FormField field(std::string name, FormFieldKind kind, std::vector<std::string> choices = {},
                domain::FormBounds bounds = {}, bool required = false) {
  FormField f;
  f.name = name;
  f.label = "Label of " + name;
  f.kind = kind;
  f.choices = std::move(choices);
  f.bounds = bounds;
  f.required = required;
  return f;
}

TEST(ValidateFormFields, DefinitionRulesInOrder) {
  using K = FormFieldKind;
  std::vector<FormField> sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four.push_back(field("f" + std::to_string(i), K::Text));
  std::vector<FormField> sixty_five = sixty_four;
  sixty_five.push_back(field("extra", K::Text));
  std::vector<std::string> many_choices;
  for (int i = 0; i < 129; ++i) many_choices.push_back("c" + std::to_string(i));
  FormField no_label = field("a", K::Text);
  no_label.label = "\u00a0";

  struct Case {
    std::string_view name;
    std::vector<FormField> fields;
    std::string_view want;
  };
  const Case cases[] = {
      {"64 fields", sixty_four, ""},
      {"65 fields", sixty_five, "forms require 1..=64 fields"},
      {"no fields", {}, "forms require 1..=64 fields"},
      {"blank name", {field(" ", K::Text)}, kBlank},
      {"long name", {field(std::string(257, 'n'), K::Text)}, kBounds},
      {"blank label", {no_label}, kBlank},
      {"duplicate", {field("a", K::Text), field("a", K::Number)}, "duplicate form field"},
      {"number bounds", {field("n", K::Number, {}, {.min = -1.5, .max = 3})}, ""},
      {"equal bounds", {field("n", K::Number, {}, {.min = 2, .max = 2})}, ""},
      {"nan min", {field("n", K::Number, {}, {.min = kNaN})}, "nonfinite form bounds"},
      {"infinite max", {field("n", K::Number, {}, {.max = kInf})}, "nonfinite form bounds"},
      {"nonfinite on text", {field("n", K::Text, {}, {.max = -kInf})}, "nonfinite form bounds"},
      {"inverted", {field("n", K::Number, {}, {.min = 3, .max = 2})}, "inverted form bounds"},
      {"max_length", {field("t", K::Text, {}, {.max_length = 65536})}, ""},
      {"max_length too large", {field("t", K::Text, {}, {.max_length = 65537})}, "form text bound too large"},
      {"max_selections too large", {field("m", K::MultiSelect, {"a"}, {.max_selections = 129})},
       "form selection bound too large"},
      {"too large before kind", {field("m", K::Number, {}, {.max_length = 65537})}, "form text bound too large"},
      {"min on text", {field("t", K::Text, {}, {.min = 1})}, "numeric bounds require Number"},
      {"max_length on number", {field("n", K::Number, {}, {.max_length = 5})}, "text bounds require Text"},
      {"max_selections on select", {field("s", K::Select, {"a"}, {.max_selections = 1})},
       "selection bounds require MultiSelect"},
      {"choices on toggle", {field("t", K::Toggle, {"a"})}, "choices require selection field"},
      {"select without choices", {field("s", K::Select)}, "selection requires 1..=128 choices"},
      {"129 choices", {field("s", K::MultiSelect, many_choices)}, "selection requires 1..=128 choices"},
      {"blank choice", {field("s", K::Select, {"a", " "})}, kBlank},
      {"duplicate choice", {field("s", K::Select, {"a", "b", "a"})}, "duplicate choice"},
      {"second field wrong", {field("a", K::Toggle), field("b", K::Select)}, "selection requires 1..=128 choices"},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(validate_form_fields(c.fields)), c.want) << c.name;
}

TEST(ValidateFormAnswers, EveryKindAndTheOrderOfChecks) {
  using K = FormFieldKind;
  const std::vector<FormField> fields = {
      field("name", K::Text, {}, {.max_length = 10}, true),
      field("age", K::Number, {}, {.min = 0, .max = 150}),
      field("agree", K::Toggle),
      field("color", K::Select, {"red", "blue"}),
      field("tags", K::MultiSelect, {"a", "b", "c"}, {.max_selections = 2}),
      field("notes", K::Text),
  };
  struct Case {
    std::map<std::string, std::string> answers;
    std::string_view want;
  };
  const std::string ten_greek = repeat("\u03b1", 10);
  const Case cases[] = {
      {{{"name", "Ada"}}, ""},
      {{{"name", ten_greek}}, ""},  // ten characters, twenty bytes
      {{{"name", ten_greek + "\u03b1"}}, "text answer too long"},
      {{}, "missing required answer"},
      {{{"name", "  "}}, kBlank},
      {{{"name", std::string("a\0", 2)}}, kBounds},
      {{{"name", "Ada"}, {"zzz", "1"}}, "unknown answer field"},
      {{{"zzz", "1"}}, "unknown answer field"},  // unknown keys before the missing answer
      {{{"name", "Ada"}, {"age", ""}}, ""},      // an optional number answered with nothing
      {{{"name", "Ada"}, {"age", "42.5"}}, ""},
      {{{"name", "Ada"}, {"age", "-0"}}, ""},
      {{{"name", "Ada"}, {"age", "1e2"}}, ""},
      {{{"name", "Ada"}, {"age", "+7"}}, ""},
      {{{"name", "Ada"}, {"age", "forty"}}, "invalid numeric answer"},
      {{{"name", "Ada"}, {"age", " 4"}}, "invalid numeric answer"},
      {{{"name", "Ada"}, {"age", "4 "}}, "invalid numeric answer"},
      {{{"name", "Ada"}, {"age", "0x10"}}, "invalid numeric answer"},
      {{{"name", "Ada"}, {"age", "151"}}, "numeric answer outside bounds"},
      {{{"name", "Ada"}, {"age", "-0.1"}}, "numeric answer outside bounds"},
      {{{"name", "Ada"}, {"age", "NaN"}}, "numeric answer outside bounds"},
      {{{"name", "Ada"}, {"age", "inf"}}, "numeric answer outside bounds"},
      {{{"name", "Ada"}, {"age", "1e999"}}, "numeric answer outside bounds"},
      {{{"name", "Ada"}, {"agree", "true"}}, ""},
      {{{"name", "Ada"}, {"agree", "True"}}, "toggle answer must be true or false"},
      {{{"name", "Ada"}, {"color", "blue"}}, ""},
      {{{"name", "Ada"}, {"color", "Blue"}}, "invalid selected choice"},
      {{{"name", "Ada"}, {"tags", R"(["a","c"])"}}, ""},
      {{{"name", "Ada"}, {"tags", "[]"}}, ""},
      {{{"name", "Ada"}, {"tags", R"(["a","a"])"}}, "invalid or duplicate selected choice"},
      {{{"name", "Ada"}, {"tags", R"(["d"])"}}, "invalid or duplicate selected choice"},
      {{{"name", "Ada"}, {"tags", R"(["a","b","c"])"}}, "too many selected choices"},
      {{{"name", "Ada"}, {"tags", R"(["a",1])"}}, "invalid selection array"},
      {{{"name", "Ada"}, {"tags", R"({"a":1})"}}, "invalid selection array"},
      {{{"name", "Ada"}, {"tags", "a"}}, "invalid selection array"},
      {{{"name", "Ada"}, {"notes", std::string(65536, 'n')}}, ""},
      {{{"name", "Ada"}, {"notes", std::string(65537, 'n')}}, kBounds},
      {{{"name", "Ada"}, {"notes", "   "}}, ""},  // optional text may be blank
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.answers) shown += k + "=" + v.substr(0, 20) + " ";
    EXPECT_EQ(msg(validate_form_answers(fields, c.answers)), c.want) << shown;
  }

  const std::vector<FormField> required_tags = {field("tags", K::MultiSelect, {"a"}, {}, true)};
  EXPECT_EQ(msg(validate_form_answers(required_tags, {{"tags", "[]"}})), "required selection is empty");
  std::vector<std::string> choices;
  std::string all = "[";
  for (int i = 0; i < 129; ++i) {
    choices.push_back("c" + std::to_string(i));
    all += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
  }
  all += "]";
  choices.pop_back();
  const std::vector<FormField> wide = {field("m", K::MultiSelect, choices)};
  EXPECT_EQ(msg(validate_form_answers(wide, {{"m", all}})), "too many selected choices");  // 128 when unbounded
}

domain::WorkflowRouting routing() {
  domain::WorkflowRouting r;
  r.request_fingerprint = std::string(64, 'a');
  r.model = "router";
  r.workflow_confidence = 0.8;
  r.selection_confidence = 1.0;
  return r;
}

TEST(ValidateRouting, FingerprintModelConfidenceMember) {
  constexpr std::string_view kFingerprint = "invalid routing request fingerprint";
  constexpr std::string_view kConfidence = "automatic routing confidence is below threshold or invalid";
  struct Case {
    std::string_view name;
    void (*change)(domain::WorkflowRouting&);
    std::string_view want;
  };
  const Case cases[] = {
      {"valid", [](domain::WorkflowRouting&) {}, ""},
      {"digits", [](domain::WorkflowRouting& r) { r.request_fingerprint = std::string(64, '7'); }, ""},
      {"upper case", [](domain::WorkflowRouting& r) { r.request_fingerprint[3] = 'A'; }, kFingerprint},
      {"63 bytes", [](domain::WorkflowRouting& r) { r.request_fingerprint.pop_back(); }, kFingerprint},
      {"65 bytes", [](domain::WorkflowRouting& r) { r.request_fingerprint += "a"; }, kFingerprint},
      {"blank model", [](domain::WorkflowRouting& r) { r.model = ""; }, kBlank},
      {"fingerprint first",
       [](domain::WorkflowRouting& r) {
         r.model = "";
         r.request_fingerprint = "g";
       },
       kFingerprint},
      {"0.79", [](domain::WorkflowRouting& r) { r.workflow_confidence = 0.79; }, kConfidence},
      {"above one", [](domain::WorkflowRouting& r) { r.selection_confidence = 1.0000001; }, kConfidence},
      {"nan", [](domain::WorkflowRouting& r) { r.selection_confidence = kNaN; }, kConfidence},
      {"infinity", [](domain::WorkflowRouting& r) { r.workflow_confidence = kInf; }, kConfidence},
      {"nil member", [](domain::WorkflowRouting& r) { r.selection.member = Uuid(); }, "invalid routing member"},
      {"member", [](domain::WorkflowRouting& r) { r.selection.member = id(4); }, ""},
  };
  for (const Case& c : cases) {
    domain::WorkflowRouting r = routing();
    c.change(r);
    EXPECT_EQ(msg(validate_workflow_routing(r)), c.want) << c.name;
  }
}

TEST(ValidateBrowserOperation, EachOperation) {
  using Op = commands::BrowserOperation;
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    Op op;
    std::string_view want;
  };
  const Case cases[] = {
      {{Op::Navigate{"https://example.com/?q#f"}}, ""},
      {{Op::Navigate{"javascript:alert(1)"}}, "expected HTTP(S) URL"},
      {{Op::Navigate{"https://u:p@example.com/"}}, "URL credentials are forbidden"},
      {{Op::Click{"#go"}}, ""},
      {{Op::Click{" "}}, kBlank},
      {{Op::Type{"input", ""}}, ""},
      {{Op::Type{"", "x"}}, kBlank},
      {{Op::Type{"input", std::string(65537, 'x')}}, kBounds},
      {{Op::Scroll{-1000000, 1000000}}, ""},
      {{Op::Scroll{0, 1000001}}, "scroll exceeds bounds"},
      {{Op::Scroll{kMin, 0}}, "scroll exceeds bounds"},
      {{Op::Evaluate{"document.title"}}, ""},
      {{Op::Evaluate{"\n"}}, kBlank},
      {{Op::Back{}}, ""},
      {{Op::Snapshot{}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(validate_browser_operation(c.op)), c.want) << c.op.v.index();
}

domain::Task task(int n, Uuid desktop, domain::WorkSource source, std::optional<Uuid> assigned = std::nullopt) {
  domain::Task t;
  t.id = id(n);
  t.desktop = desktop;
  t.goal = "goal";
  t.assigned_agent = assigned;
  t.work = domain::TaskWork{source, {domain::WorkPhase::Open{}}};
  return t;
}

TEST(ValidateWorkSource, StartsFromFreshForkSnapshotAndFolder) {
  using S = domain::WorkSource;
  const Uuid desk = id(1), folder = id(200), other_folder = id(201);
  domain::AppState s;
  // main (20) delegated to x (21), whose task 31 snapshots y (22)'s task 32,
  // forked from task 33, rooted at folder 200. Agent z (23)'s task 34 is Fresh.
  domain::Agent main = agent(20, desk);
  main.task = id(30);
  domain::Agent x = agent(21, desk);
  x.parent = main.id;
  x.task = id(31);
  domain::Agent y = agent(22, desk);
  y.parent = main.id;
  y.task = id(32);
  domain::Agent z = agent(23, desk);
  z.parent = main.id;
  z.task = id(34);
  domain::Agent lost = agent(24, desk);
  lost.parent = main.id;
  lost.task = id(99);
  s.agents = {main, x, y, z, lost};
  s.tasks = {task(30, desk, {S::Fresh{}}), task(31, desk, {S::Snapshot{y.id}}), task(32, desk, {S::Fork{id(33)}}),
             task(33, desk, {S::Folder{folder}}), task(34, desk, {S::Fresh{}})};
  constexpr std::string_view kAssigned = "delegated agents may only choose their assigned folder";
  constexpr std::string_view kSnapshot = "current-copy snapshots require the caller's private Workspace permission";
  domain::Agent full = main;
  full.config.permission = domain::Permission::FullAccess;
  domain::Agent no_task = x;
  no_task.task.reset();

  struct Case {
    std::string_view name;
    const domain::Agent& starting;
    S source;
    std::string_view want;
  };
  const Case cases[] = {
      {"fresh", x, {S::Fresh{}}, ""},
      {"fork of own task", main, {S::Fork{id(30)}}, ""},
      {"fork of another task", main, {S::Fork{id(31)}}, "fork must name the parent's current task"},
      {"fork of a missing task", lost, {S::Fork{id(99)}}, "forked task missing"},
      {"snapshot of itself", main, {S::Snapshot{main.id}}, ""},
      {"snapshot of another", main, {S::Snapshot{x.id}}, kSnapshot},
      {"snapshot with full access", full, {S::Snapshot{main.id}}, kSnapshot},
      {"nil folder", main, {S::Folder{Uuid()}}, "nil folder ID"},
      {"any folder without a parent", main, {S::Folder{other_folder}}, ""},
      {"assigned folder through snapshot and fork", x, {S::Folder{folder}}, ""},
      {"another folder", x, {S::Folder{other_folder}}, kAssigned},
      {"fresh root", z, {S::Folder{folder}}, kAssigned},
      {"missing task", lost, {S::Folder{folder}}, kAssigned},
      {"no current task", no_task, {S::Folder{folder}}, kAssigned},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(validate_work_source(s, c.starting, c.source)), c.want) << c.name;
}

TEST(ValidateWorkSource, FolderWalkStopsAfterNineTasks) {
  using S = domain::WorkSource;
  const Uuid desk = id(1), folder = id(200);
  auto chain = [&](int forks) {
    domain::AppState s;
    domain::Agent lead = agent(20, desk);
    lead.parent = id(19);
    lead.task = id(100);
    s.agents = {lead};
    for (int i = 0; i < forks; ++i) s.tasks.push_back(task(100 + i, desk, {S::Fork{id(101 + i)}}));
    s.tasks.push_back(task(100 + forks, desk, {S::Folder{folder}}));
    return s;
  };
  const domain::AppState nine = chain(8), ten = chain(9);
  EXPECT_EQ(msg(validate_work_source(nine, nine.agents[0], {S::Folder{folder}})), "");
  EXPECT_EQ(msg(validate_work_source(ten, ten.agents[0], {S::Folder{folder}})),
            "delegated agents may only choose their assigned folder");
}

TEST(ValidateTaskWork, LeadSourcePhaseAndReturn) {
  using S = domain::WorkSource;
  using P = domain::WorkPhase;
  const Uuid desk = id(1), other_desk = id(2), run = id(90);
  domain::AppState s;
  domain::Agent parent = agent(20, desk);
  parent.task = id(30);
  domain::Agent lead = agent(21, desk);
  lead.parent = parent.id;
  lead.task = id(31);
  domain::Agent stranger = agent(22, other_desk);
  s.agents = {parent, lead, stranger};
  s.tasks = {task(30, desk, {S::Fresh{}}, parent.id), task(31, desk, {S::Fresh{}}, lead.id),
             task(32, other_desk, {S::Fresh{}}, parent.id), task(33, desk, {S::Fresh{}}, stranger.id)};
  domain::Agent running = lead;
  running.status = domain::AgentStatus::Running;
  running.run = run;
  domain::Agent orphan = lead;
  orphan.parent.reset();
  domain::Agent moved = lead;
  moved.task = id(30);
  const domain::WorkReturn good{run, "done"};
  const domain::WorkReturn other_run{id(91), "done"};

  struct Case {
    std::string_view name;
    const domain::Agent& lead;
    domain::TaskWork work;
    std::string_view want;
  };
  const Case cases[] = {
      {"fresh and open", lead, {{S::Fresh{}}, {P::Open{}}}, ""},
      {"no parent", orphan, {{S::Fresh{}}, {P::Open{}}}, "work lead must keep its dedicated task"},
      {"another task", moved, {{S::Fresh{}}, {P::Open{}}}, "work lead must keep its dedicated task"},
      {"fork of the parent's task", lead, {{S::Fork{id(30)}}, {P::Open{}}}, ""},
      {"fork of a missing task", lead, {{S::Fork{id(99)}}, {P::Open{}}}, "forked task missing"},
      {"fork of itself", lead, {{S::Fork{id(31)}}, {P::Open{}}}, "fork ancestry mismatch"},
      {"fork across desktops", lead, {{S::Fork{id(32)}}, {P::Open{}}}, "fork ancestry mismatch"},
      {"fork of a stranger's task", lead, {{S::Fork{id(33)}}, {P::Open{}}}, "fork ancestry mismatch"},
      {"snapshot of the parent", lead, {{S::Snapshot{parent.id}}, {P::Open{}}}, ""},
      {"snapshot of another", lead, {{S::Snapshot{stranger.id}}, {P::Open{}}}, "snapshot ancestry mismatch"},
      {"nil folder", lead, {{S::Folder{Uuid()}}, {P::Open{}}}, "nil folder ID"},
      {"returning, same run", running, {{S::Fresh{}}, {P::Returning{good}}}, ""},
      {"returning, other run", running, {{S::Fresh{}}, {P::Returning{other_run}}}, "return belongs to another run"},
      {"returning, idle", lead, {{S::Fresh{}}, {P::Returning{other_run}}}, ""},
      {"delivered, running", running, {{S::Fresh{}}, {P::Delivered{good}}}, "delivered work lead is running"},
      {"delivered", lead, {{S::Fresh{}}, {P::Delivered{good}}}, ""},
      {"delivered, nil run", lead, {{S::Fresh{}}, {P::Delivered{{Uuid(), "done"}}}}, "nil return run"},
      {"delivered, blank summary", lead, {{S::Fresh{}}, {P::Delivered{{run, " "}}}}, kBlank},
      {"blocked, running", running, {{S::Fresh{}}, {P::Blocked{good, "why"}}}, "blocked work lead is running"},
      {"blocked, blank reason", lead, {{S::Fresh{}}, {P::Blocked{{Uuid(), ""}, ""}}}, kBlank},
      {"blocked, nil run", lead, {{S::Fresh{}}, {P::Blocked{{Uuid(), "x"}, "why"}}}, "nil return run"},
      {"cancelled, running", running, {{S::Fresh{}}, {P::Cancelled{}}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(validate_task_work(s, id(31), c.lead, c.work)), c.want) << c.name;
}

domain::Connector stdio_connector() {
  domain::Connector c;
  c.id = id(7);
  c.name = "files";
  c.transport.v = domain::ConnectorTransport::Stdio{"mcp-files", {"--root", ""}, {{"TOKEN_1", "env:FILES_TOKEN"}}};
  return c;
}

domain::ConnectorTransport::Stdio& get(domain::Connector& c) {
  return std::get<domain::ConnectorTransport::Stdio>(c.transport.v);
}

TEST(ValidateConnector, FieldsInOrder) {
  using T = domain::ConnectorTransport;
  struct Case {
    std::string_view name;
    void (*change)(domain::Connector&);
    std::string_view want;
  };
  const Case cases[] = {
      {"stdio", [](domain::Connector&) {}, ""},
      {"blank name", [](domain::Connector& c) { c.name = " "; }, kBlank},
      {"http", [](domain::Connector& c) { c.transport.v = T::Http{"https://mcp.example.com/mcp"}; }, ""},
      {"http with query",
       [](domain::Connector& c) { c.transport.v = T::Http{"https://mcp.example.com/mcp?key=1"}; },
       "metadata URL must not contain query or fragment credentials"},
      {"sse to ftp", [](domain::Connector& c) { c.transport.v = T::Sse{"ftp://x/"}; }, "expected HTTP(S) URL"},
      {"blank program", [](domain::Connector& c) { get(c).program = ""; }, kBlank},
      {"129 arguments", [](domain::Connector& c) { get(c).args.resize(129); },
       "too many connector arguments/environment references"},
      {"NUL argument", [](domain::Connector& c) { get(c).args[0] = std::string("a\0", 2); }, kBounds},
      {"129 environment references",
       [](domain::Connector& c) {
         for (int i = 0; i < 129; ++i) get(c).env_refs["V" + std::to_string(i)] = "env:X";
       },
       "too many connector arguments/environment references"},
      {"name with a digit first", [](domain::Connector& c) { get(c).env_refs["1ABC"] = "env:X"; },
       "invalid environment name"},
      {"name with a dash", [](domain::Connector& c) { get(c).env_refs["A-B"] = "env:X"; },
       "invalid environment name"},
      {"blank name first", [](domain::Connector& c) { get(c).env_refs[" "] = "env:X"; }, kBlank},
      {"bad reference", [](domain::Connector& c) { get(c).env_refs["TOKEN_1"] = "plain"; },
       "expected secret reference"},
      {"oauth", [](domain::Connector& c) { c.oauth = domain::OAuthMetadata{"client", "keychain:t", {"read"}}; }, ""},
      {"oauth blank client",
       [](domain::Connector& c) { c.oauth = domain::OAuthMetadata{"", std::nullopt, {}}; }, kBlank},
      {"oauth bad token", [](domain::Connector& c) { c.oauth = domain::OAuthMetadata{std::nullopt, "x:y", {}}; },
       "invalid secret reference"},
      {"129 scopes",
       [](domain::Connector& c) { c.oauth = domain::OAuthMetadata{std::nullopt, std::nullopt, std::vector<std::string>(129, "s")}; },
       "too many OAuth scopes"},
      {"blank scope",
       [](domain::Connector& c) { c.oauth = domain::OAuthMetadata{std::nullopt, std::nullopt, {"s", ""}}; }, kBlank},
  };
  for (const Case& c : cases) {
    domain::Connector connector = stdio_connector();
    c.change(connector);
    EXPECT_EQ(msg(validate_connector(connector)), c.want) << c.name;
  }
}

TEST(ValidateSkill, FieldsInOrder) {
  using Src = domain::SkillSource;
  auto skill = [](std::string name, Src source, std::optional<std::string> version = std::nullopt,
                  std::optional<std::string> install = std::nullopt) {
    domain::Skill s;
    s.id = id(8);
    s.name = std::move(name);
    s.source = std::move(source);
    s.version = std::move(version);
    s.install_path = std::move(install);
    return s;
  };
  EXPECT_EQ(msg(validate_skill(skill("review", {Src::Local{"skills/review"}}, "1.0", "/opt/s"))), "");
  EXPECT_EQ(msg(validate_skill(skill("review", {Src::Git{"https://git.example.com/s.git", "main"}}))), "");
  EXPECT_EQ(msg(validate_skill(skill("", {Src::Local{""}}))), kBlank);
  EXPECT_EQ(msg(validate_skill(skill("r", {Src::Local{"p"}}, ""))), kBlank);
  EXPECT_EQ(msg(validate_skill(skill("r", {Src::Local{"p"}}, std::nullopt, std::string(8193, 'p')))), kBounds);
  EXPECT_EQ(msg(validate_skill(skill("r", {Src::Local{" "}}))), kBlank);
  EXPECT_EQ(msg(validate_skill(skill("r", {Src::Git{"https://git.example.com/s.git#main", std::nullopt}}))),
            "metadata URL must not contain query or fragment credentials");
  EXPECT_EQ(msg(validate_skill(skill("r", {Src::Git{"git@example.com:s.git", std::nullopt}}))),
            "invalid URL");
  EXPECT_EQ(msg(validate_skill(skill("r", {Src::Git{"ssh://git@example.com/s.git", std::nullopt}}))),
            "expected HTTP(S) URL");
  EXPECT_EQ(msg(validate_skill(skill("r", {Src::Git{"https://x.example/", " "}}))), kBlank);
}

TEST(ValidateSettings, ConfigurationsPresetsAndTextsWithContexts) {
  using domain::WorkflowRole;
  domain::AppState s;
  domain::Account account;
  account.id = id(5);
  account.provider = domain::Provider::Claude;
  account.label = "work";
  s.accounts.push_back(account);
  domain::AgentConfig bad_account;
  bad_account.account = id(6);
  domain::AgentConfig blank_model;
  blank_model.model = "";

  auto panel = [](std::vector<domain::WorkflowMember> members) {
    return domain::WorkflowPreset{domain::WorkflowPreset::Panel{std::move(members)}};
  };
  auto single = [](domain::AgentConfig config) { return domain::WorkflowPreset{domain::WorkflowPreset::Single{config}}; };

  // The preset check alone: the shape, then each configuration, under its context.
  auto preset_error = [&](WorkflowRole role, const domain::WorkflowPreset& preset) {
    Check r = validate_preset_configs(s, role, preset);
    if (r) return std::string();
    std::string out = r.error().message();
    for (const std::string& cause : r.error().causes()) out += " / " + cause;
    return out;
  };
  EXPECT_EQ(preset_error(WorkflowRole::BugFix, single({})), "");
  EXPECT_EQ(preset_error(WorkflowRole::BugFix, single(bad_account)), "workflow bug-fix / account does not exist");
  EXPECT_EQ(preset_error(WorkflowRole::BugFix, panel({{id(40), std::nullopt}})),
            "workflow bug-fix / workflow preset has the wrong single/panel shape");
  EXPECT_EQ(preset_error(WorkflowRole::HowCritics, panel({{id(40), std::nullopt}, {id(41), blank_model}})),
            "workflow how-critics member " + id(41).to_string() + " / " + std::string(kBlank));
  EXPECT_EQ(preset_error(WorkflowRole::HowCritics, panel({})),
            "workflow how-critics / workflow panel requires 1..=4 members");
  EXPECT_EQ(preset_error(WorkflowRole::HowCritics, panel({{id(40), blank_model}, {id(40), std::nullopt}})),
            "workflow how-critics / duplicate workflow member ID");  // shape before configurations

  struct Case {
    std::string_view name;
    void (*change)(domain::Settings&);
    std::string_view want;
  };
  static domain::AgentConfig bad;
  bad.account = id(6);
  const Case cases[] = {
      {"defaults", [](domain::Settings&) {}, ""},
      {"main config", [](domain::Settings& x) { x.main_config = bad; }, "account does not exist"},
      {"researcher", [](domain::Settings& x) { x.roles.researcher.model = " "; }, kBlank},
      {"worker", [](domain::Settings& x) { x.roles.worker = bad; }, "account does not exist"},
      {"preset", [](domain::Settings& x) { x.workflow_presets = {{{WorkflowRole::Feature, {domain::WorkflowPreset::Single{bad}}}}}; },
       "workflow feature"},
      {"blank wallpaper", [](domain::Settings& x) { x.wallpaper = ""; }, kBlank},
      {"long voice", [](domain::Settings& x) { x.voice.voice = std::string(257, 'v'); }, kBounds},
      {"blank input device", [](domain::Settings& x) { x.voice.input_device = "\t"; }, kBlank},
      {"main config before wallpaper",
       [](domain::Settings& x) {
         x.wallpaper = "";
         x.main_config = bad;
       },
       "account does not exist"},
  };
  for (const Case& c : cases) {
    domain::Settings settings;
    c.change(settings);
    EXPECT_EQ(msg(validate_settings(s, settings)), c.want) << c.name;
  }
}

TEST(ValidatePrecheck, NilIdentifierThenTheFieldsOfFiveActions) {
  using A = commands::Action;
  domain::FormField good_field = field("a", FormFieldKind::Text);
  const domain::Placement good{0, 0, 100, 100};
  const domain::Placement bad{0, 0, 0, 100};
  domain::WorkflowRouting bad_routing = routing();
  bad_routing.workflow_confidence = 0.5;

  struct Case {
    std::string_view name;
    A action;
    std::string_view want;
  };
  const Case cases[] = {
      {"open window", {A::OpenWindow{.placement = good}}, ""},
      {"open window, bad placement", {A::OpenWindow{.placement = bad}}, "invalid window dimensions"},
      {"arrange window, bad placement", {A::ArrangeWindow{.placement = {kNaN, 0, 10, 10}}},
       "invalid window coordinates"},
      {"request form", {A::RequestForm{.fields = {good_field}}}, ""},
      {"request form without fields", {A::RequestForm{}}, "forms require 1..=64 fields"},
      {"update form, duplicate", {A::UpdateForm{.fields = {good_field, good_field}}}, "duplicate form field"},
      {"workflow job without routing", {A::StartWorkflowJob{}}, ""},
      {"workflow job, routing", {A::StartWorkflowJob{.routing = routing()}}, ""},
      {"workflow job, bad routing", {A::StartWorkflowJob{.routing = bad_routing}},
       "automatic routing confidence is below threshold or invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msg(precheck_action(c.action)), c.want) << c.name;
    commands::CommandEnvelope envelope{id(1), c.action};
    EXPECT_EQ(msg(precheck_command(envelope)), c.want) << c.name;
    envelope.id = Uuid();
    EXPECT_EQ(msg(precheck_command(envelope)), "nil command ID") << c.name;
  }
}

// Every other action passes the pre-check, whatever its fields hold: empty
// texts, nil identifiers and bad lists are the reducer's to refuse.
TEST(ValidatePrecheck, OtherActionsPassUnchanged) {
  using A = commands::Action;
  std::size_t checked = 0;
  auto visit_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](auto action_value) {
      A action{std::move(action_value)};
      const bool prechecked = std::holds_alternative<A::StartWorkflowJob>(action.v) ||
                              std::holds_alternative<A::OpenWindow>(action.v) ||
                              std::holds_alternative<A::ArrangeWindow>(action.v) ||
                              std::holds_alternative<A::RequestForm>(action.v) ||
                              std::holds_alternative<A::UpdateForm>(action.v);
      if (prechecked) return;
      ++checked;
      EXPECT_EQ(msg(precheck_action(action)), "") << action.v.index();
    };
    (one(std::variant_alternative_t<I, decltype(A::v)>{}), ...);
  };
  visit_all(std::make_index_sequence<commands::kActionCount>{});
  EXPECT_EQ(checked, commands::kActionCount - 5);
  // The same for actions whose texts break every bound: the pre-check does not read them.
  A rename{A::RenameWindow{.title = std::string(100000, '\0')}};
  EXPECT_EQ(msg(precheck_action(rename)), "");
  A note{A::BrowserOperation{.operation = {commands::BrowserOperation::Navigate{"ftp://x"}}}};
  EXPECT_EQ(msg(precheck_action(note)), "");
}

}  // namespace
}  // namespace zintu::validation::validation_test

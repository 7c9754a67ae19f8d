// The envelopes of a session: requests, responses and events in their JSON
// forms, the enum names they are read by, and the session rules.
#include <gtest/gtest.h>

#include <set>

#include "zintu/host/address.h"
#include "zintu/invitation/invitation.h"
#include "zintu/json/message.h"
#include "zintu/messages/messages.h"
#include "zintu/wire/enroll.h"

namespace zintu::wire::messages_test {
namespace {

// The quotes are part of the text, so kA and kB can be spliced into JSON as whole string values.
// Each is 38 characters long, and some expected columns below count on that length.
const std::string kA = "\"00000000-0000-4000-8000-000000000001\"";
const std::string kB = "\"00000000-0000-4000-8000-000000000002\"";

template <class T>
std::string refusal(std::string_view text) {
  auto read = json::from_message<T>(text);
  return read ? std::string("accepted") : read.error().text();
}

// The value's text written back, or the refusal.
template <class T>
std::string round(std::string_view text) {
  // Writing the value back turns the accepted spellings into one form, so a table row can pin both
  // what is read and how it is written. The "refused: " prefix keeps an error from passing for
  // JSON text.
  auto read = json::from_message<T>(text);
  return read ? json::to_json(*read) : "refused: " + read.error().text();
}

std::string starts(const std::string& text, std::size_t n) { return text.substr(0, n); }

// The refusal of an unknown name quotes this list word for word, so a request that is added,
// renamed or moved changes the expected text here too.
const std::string kRequestNames =
    "`Hello`, `Ping`, `Snapshot`, `Command`, `Subscribe`, `OpenSurface`, `UploadAttachments`, `ListHostFiles`, "
    "`AttachHostFiles`, `NativeUploadAttachments`, `NativeCapabilities`, `AgentAccountOptions`, `ProviderAccounts`, "
    "`LauncherOptions`, `SpaceLauncherOptions`, `SpaceDesktopLauncherOptions`, `DesktopLauncherOptions`, "
    "`CloudWorkspace`, `NativeDesktop`, `NativeDesktopCompressed`, `NativeDesktopCompact`, `NativeInput`, "
    "`OpenNativeInput`, `WatchNativeTerminal`, `WatchNativeTerminalCompact`";
// The order matters beyond the message: remote_event_variant counts from 0 along it, which makes
// `Lagged` 5.
const std::string kEventNames =
    "`StateChanged`, `Runtime`, `Receipt`, `Notice`, `InvitationReady`, `Lagged`, `Revoked`";
const std::string kCodeNames =
    "`Unauthorized`, `Revoked`, `InvalidRequest`, `TooLarge`, `Busy`, `Timeout`, `Denied`, `Failed`, "
    "`Unsupported`, `Expired`";

TEST(RequestJson, ReadsAndRefusals) {
  // Columns count from 1 and show how far the reader had come. In {"Hello":{"protocol":1}} the
  // missing `client` is noticed at the inner closing brace, column 23; an unknown key is refused
  // at its closing quote, as with `name` at column 42; a number out of range at its last digit, so
  // 4294967296, which starts at column 22, gives 31. The order of checks shows as well:
  // {"request":{},"extra":1} is refused for the empty request at column 28, before `extra` is
  // reached.
  const struct {
    std::string text;
    std::string want;  // the text written back, or "refused: " and the refusal
  } cases[] = {
      {"\"Ping\"", "\"Ping\""},
      {"{\"Ping\":null}", "\"Ping\""},
      {"{\"Ping\":{}}", "refused: invalid type: map, expected unit at line 1 column 8"},
      {"\"Hello\"", "refused: invalid type: unit variant, expected struct variant"},
      {"{\"Hello\":[1,\"zintu-remote/0.1.0 spaces\"]}", "{\"Hello\":{\"protocol\":1,\"client\":\"zintu-remote/0.1.0 spaces\"}}"},
      {"{\"Hello\":{\"client\":\"c\",\"protocol\":1}}", "{\"Hello\":{\"protocol\":1,\"client\":\"c\"}}"},
      {"{\"Hello\":{\"protocol\":1}}", "refused: missing field `client` at line 1 column 23"},
      {"{\"Hello\":[1]}",
       "refused: invalid length 1, expected struct variant Request::Hello with 2 elements at line 1 column 12"},
      {"{\"Hello\":{\"protocol\":1,\"client\":\"c\",\"name\":\"n\"}}",
       "refused: unknown field `name`, expected `protocol` or `client` at line 1 column 42"},
      {"\"hello\"", "refused: unknown variant `hello`, expected one of " + kRequestNames + " at line 1 column 7"},
      {"{\"PING\":null}", "refused: unknown variant `PING`, expected one of " + kRequestNames + " at line 1 column 7"},
      {"{\"Ping\":null,\"Snapshot\":null}", "refused: expected value at line 1 column 13"},
      {"[]", "refused: expected value at line 1 column 1"},
      {"null", "refused: expected value at line 1 column 1"},
      {"{\"Hello\":{\"protocol\":4294967295,\"client\":\"\"}}", "{\"Hello\":{\"protocol\":4294967295,\"client\":\"\"}}"},
      {"{\"Hello\":{\"protocol\":4294967296,\"client\":\"\"}}",
       "refused: invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {"{\"Hello\":{\"protocol\":-1,\"client\":\"\"}}",
       "refused: invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"{\"Hello\":{\"protocol\":1.0,\"client\":\"\"}}",
       "refused: invalid type: floating point `1.0`, expected u32 at line 1 column 24"},
      {"\"P\\u0069ng\"", "\"Ping\""},
      {"{\"OpenSurface\":{\"request\":{},\"extra\":1}}", "refused: missing field `desktop` at line 1 column 28"},
      {"{\"OpenSurface\":{\"extra\":1}}", "refused: unknown field `extra`, expected `request` at line 1 column 23"},
      {"{\"Command\":{\"envelope\":{\"id\":" + kA + ",\"action\":{\"Nothing\":null}}}}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty want marks a row that is not compared in full. The check after the loop picks that
    // row up as the last of the table, so new rows belong above it; one added below would be taken
    // in its place.
    if (c.want.empty()) continue;
    EXPECT_EQ(round<Request>(c.text), c.want);
  }
  // A bad envelope is refused by the envelope's own reader.
  const std::string bad = cases[std::size(cases) - 1].text;
  // rfind with start 0 can match at the front alone, so this is a starts-with test that yields 0
  // or npos. It pins the first action name and leaves the rest of the list and the position open.
  EXPECT_EQ(refusal<Request>(bad).rfind("unknown variant `Nothing`, expected one of `CreateDesktop`", 0), 0u)
      << refusal<Request>(bad);
}

TEST(RequestJson, SpaceIdentifiersAndCarriedRecords) {
  const std::string canonical = "{\"SpaceLauncherOptions\":{\"request\":{\"desktop\":" + kA + "},\"space\":" + kB + "}}";
  for (std::string space : {"\"00000000-0000-4000-8000-000000000002\"", "\"00000000000040008000000000000002\"",
                            "\"{00000000-0000-4000-8000-000000000002}\"",
                            "\"urn:uuid:00000000-0000-4000-8000-000000000002\"",
                            "\"00000000-0000-4000-8000-00000000000A\""}) {
    // This spelling stands for a different identifier, ending in a instead of 2, so it needs its
    // own expected text. The capital A occurs in no other spelling of the list, and the result
    // shows it lowered.
    if (space.find('A') != std::string::npos) {
      EXPECT_EQ(round<Request>("{\"SpaceLauncherOptions\":{\"request\":{\"desktop\":" + kA + "},\"space\":" + space + "}}"),
                "{\"SpaceLauncherOptions\":{\"request\":{\"desktop\":" + kA +
                    "},\"space\":\"00000000-0000-4000-8000-00000000000a\"}}");
      continue;
    }
    // The hyphenated, plain, braced and urn spellings name one identifier, so they must all come
    // back as the one hyphenated text.
    EXPECT_EQ(round<Request>("{\"SpaceLauncherOptions\":{\"request\":{\"desktop\":" + kA + "},\"space\":" + space + "}}"),
              canonical)
        << space;
  }
  // Every struct variant's record, written and read back unchanged.
  for (std::string text : {
           "{\"Command\":{\"envelope\":{\"id\":" + kA + ",\"action\":{\"RenameDesktop\":{\"desktop\":" + kB +
               ",\"name\":\"Work\"}}}}}",
           "{\"ProviderAccounts\":{\"request\":{\"desktop\":" + kA + ",\"operation\":\"List\"}}}",
           "{\"CloudWorkspace\":{\"request\":{\"desktop\":" + kA + ",\"operation\":{\"Prepare\":{\"agent\":" + kB +
               ",\"folder\":" + kA + ",\"direct\":false}}}}}",
           "{\"ListHostFiles\":{\"request\":{\"surface\":" + kA + ",\"window\":" + kB + ",\"folder\":null,\"path\":\"\"}}}",
           "{\"SpaceDesktopLauncherOptions\":{\"request\":{\"desktop\":" + kA + "},\"space\":" + kB + "}}",
           std::string("\"NativeCapabilities\""),
           std::string("\"OpenNativeInput\""),
       }) {
    // Text and result are compared as strings, so the literals must already be in the writer's
    // form, with fields in its order and an absent folder spelt as null. The bare names are
    // wrapped in std::string because a braced list in a range for must have one element type.
    EXPECT_EQ(round<Request>(text), text);
  }
}

// Shared by the response and event tests and already in the writer's form. It is 101 characters
// long, which enters an expected column: in the row with `extra` after it, 33 characters come
// before the receipt, then a comma and 7 characters of quoted key follow, so the refusal is at 33
// + 101 + 1 + 7 = 142.
const std::string kReceipt = "{\"id\":" + kA + ",\"revision\":7,\"created\":[],\"effects\":[],\"replayed\":false}";

TEST(ResponseJson, ReadsAndRefusals) {
  // The result wanted from the array spelling, whose elements fill the fields in this order. With
  // the session left out, the array closes at column 11 + 3 + 7 + 38 + 1 = 60, and the refusal
  // names the count it found, 3.
  const std::string welcome = "{\"Welcome\":{\"protocol\":1,\"host_name\":\"Desk\",\"device\":" + kA + ",\"session\":" + kB + "}}";
  // `result` may be missing and is then written as null, while a missing `receipt` is refused.
  // Inside `result` a repeated key keeps its first place and takes its last value, so b:1, a, b:2
  // comes back as b:2, a.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"\"Pong\"", "\"Pong\""},
      {"{\"Pong\":null}", "\"Pong\""},
      {"\"Welcome\"", "refused: invalid type: unit variant, expected struct variant"},
      {"{\"Welcome\":[1,\"Desk\"," + kA + "," + kB + "]}", welcome},
      {"{\"Welcome\":[1,\"Desk\"," + kA + "]}",
       "refused: invalid length 3, expected struct variant Response::Welcome with 4 elements at line 1 column 60"},
      {"{\"Error\":{\"code\":\"Busy\",\"message\":\"host is busy\"}}", "{\"Error\":{\"code\":\"Busy\",\"message\":\"host is busy\"}}"},
      {"{\"Error\":{\"code\":\"busy\",\"message\":\"m\"}}",
       "refused: unknown variant `busy`, expected one of " + kCodeNames + " at line 1 column 23"},
      {"{\"Error\":{\"code\":4,\"message\":\"m\"}}", "refused: expected value at line 1 column 18"},
      {"{\"Error\":{\"code\":{\"Busy\":null},\"message\":\"m\"}}", "{\"Error\":{\"code\":\"Busy\",\"message\":\"m\"}}"},
      {"{\"Command\":{\"outcome\":{\"receipt\":" + kReceipt + "}}}",
       "{\"Command\":{\"outcome\":{\"receipt\":" + kReceipt + ",\"result\":null}}}"},
      {"{\"Command\":{\"outcome\":{\"receipt\":" + kReceipt + ",\"result\":null}}}",
       "{\"Command\":{\"outcome\":{\"receipt\":" + kReceipt + ",\"result\":null}}}"},
      {"{\"Command\":{\"outcome\":{\"receipt\":" + kReceipt + ",\"result\":{\"b\":1,\"a\":[true,\"x\"],\"b\":2}}}}",
       "{\"Command\":{\"outcome\":{\"receipt\":" + kReceipt + ",\"result\":{\"b\":2,\"a\":[true,\"x\"]}}}}"},
      {"{\"Command\":{\"outcome\":{\"result\":1}}}", "refused: missing field `receipt` at line 1 column 34"},
      {"{\"Command\":{\"outcome\":{\"receipt\":" + kReceipt + ",\"extra\":1}}}",
       "refused: unknown field `extra`, expected `receipt` or `result` at line 1 column 142"},
      {"{\"NativeDesktopCompressed\":{\"frame\":\"eJwD\"}}", "{\"NativeDesktopCompressed\":{\"frame\":\"eJwD\"}}"},
      {"{\"NativeDesktopCompressed\":{\"frame\":1}}",
       "refused: invalid type: integer `1`, expected a string at line 1 column 37"},
      {"{\"NativeDesktopCompressed\":{\"frame\":{}}}", "refused: invalid type: map, expected a string at line 1 column 36"},
      {"{\"NativeDesktopCompressed\":{\"frame\":null}}",
       "refused: invalid type: null, expected a string at line 1 column 40"},
      {"{\"NativeCapabilities\":{\"version\":2}}", "{\"NativeCapabilities\":{\"version\":2}}"},
      {"{\"NativeAttachmentsAdded\":[\"refs\"]}", "{\"NativeAttachmentsAdded\":{\"references\":\"refs\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(round<Response>(c.text), c.want);
  }

  // The largest u64 has no exact double, so a revision that passed through floating point would
  // change its digits here.
  Snapshot snapshot{18446744073709551615ull, domain::AppState::initial()};
  const std::string text = json::to_json(Response{Response::Snapshot{snapshot}});
  // 57 characters reach just past the comma after the revision: 36 before the number, 20 digits
  // and the comma.
  EXPECT_EQ(starts(text, 57), "{\"Snapshot\":{\"snapshot\":{\"revision\":18446744073709551615,");
  EXPECT_EQ(round<Response>(text), text);
  // The tail keeps the state and the closing braces, so a new head with a bad revision makes a
  // whole message again, with the revision as the one thing wrong in it. Were the key not found,
  // substr would throw for npos.
  const std::string state = text.substr(text.find(",\"state\":"));
  EXPECT_NE(refusal<Response>("{\"Snapshot\":{\"snapshot\":{\"revision\":-1" + state).find("invalid value: integer `-1`"),
            std::string::npos);
  EXPECT_NE(refusal<Response>("{\"Snapshot\":{\"snapshot\":{\"revision\":1.5" + state).find("floating point `1.5`"),
            std::string::npos);
  EXPECT_EQ(response_name(Response{Response::Pong{}}), "Pong");
  EXPECT_EQ(response_name(Response{Response::Error{}}), "Error");
}

std::string invitation_text(EpochTime expires_at) {
  remote::Invitation invitation;
  invitation.id = Uuid::parse("00000000-0000-4000-8000-000000000009").value();
  invitation.host.key = identity::NodeKey{};
  invitation.host_name = "Desk";
  invitation.expires_at = expires_at;
  invitation.secret.fill(7);
  return remote::encode_invitation(invitation);
}

TEST(RemoteEventJson, ReadsAndRefusals) {
  const std::string runtime_event = "{\"AgentFilesDeleted\":{\"agent\":" + kA + "}}";
  const std::string runtime = "{\"Runtime\":{\"revision\":3,\"event\":" + runtime_event + "}}";
  // 18446744073709551616 is one past the u64 range, so the number is read as floating point and
  // refused by type, while -1 is still an integer and is refused by value. A repeated field is
  // refused at its second key, column 30 for `missed`, unlike a repeated key inside a response's
  // `result`. Blanks around the tokens are accepted, but a character after the closing brace is
  // not.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\"StateChanged\":{\"revision\":18446744073709551615}}", "{\"StateChanged\":{\"revision\":18446744073709551615}}"},
      {"{\"StateChanged\":{\"revision\":18446744073709551616}}",
       "refused: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 48"},
      {"{\"StateChanged\":{\"revision\":-1}}", "refused: invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {"{\"StateChanged\":{\"revision\":1.0}}",
       "refused: invalid type: floating point `1.0`, expected u64 at line 1 column 31"},
      {"\"Revoked\"", "\"Revoked\""},
      {"{\"Revoked\":null}", "\"Revoked\""},
      {"{\"Revoked\":{}}", "refused: invalid type: map, expected unit at line 1 column 11"},
      {"\"Lagged\"", "refused: invalid type: unit variant, expected struct variant"},
      {"\"Hello\"", "refused: unknown variant `Hello`, expected one of " + kEventNames + " at line 1 column 7"},
      {"{\"revoked\":null}", "refused: unknown variant `revoked`, expected one of " + kEventNames + " at line 1 column 10"},
      {"{\"Lagged\":{\"missed\":1,\"lost\":2}}", "refused: unknown field `lost`, expected `missed` at line 1 column 28"},
      {"{\"Lagged\":{\"missed\":1,\"missed\":2}}", "refused: duplicate field `missed` at line 1 column 30"},
      {"{\"Lagged\":{}}", "refused: missing field `missed` at line 1 column 12"},
      {"{\"Runtime\":[3," + runtime_event + "]}", runtime},
      {"{\"Runtime\":{\"event\":" + runtime_event + ",\"revision\":3}}", runtime},
      {"{\"Runtime\":[3]}",
       "refused: invalid length 1, expected struct variant RemoteEvent::Runtime with 2 elements at line 1 column 14"},
      {"{\"Runtime\":{\"event\":" + runtime_event + "}}", "refused: missing field `revision` at line 1 column 91"},
      {"{\"Notice\":{\"message\":\"m\"},\"Lagged\":{\"missed\":1}}", "refused: expected value at line 1 column 26"},
      {"{\"Notice\":\"m\"}", "refused: invalid type: string \"m\", expected struct variant RemoteEvent::Notice at line 1 column 13"},
      {"{\"InvitationReady\":{\"invitation\":\"zintu-invite-1.e30\"}}",
       "refused: invalid invitation transfer at line 1 column 53"},
      {"{\"Receipt\":{\"receipt\":" + kReceipt + "}}", "{\"Receipt\":{\"receipt\":" + kReceipt + "}}"},
      {" {\"Notice\" : {\"message\" : \"m\"} } ", "{\"Notice\":{\"message\":\"m\"}}"},
      {"{\"Notice\":{\"message\":\"m\"}}x", "refused: trailing characters at line 1 column 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(round<RemoteEvent>(c.text), c.want);
  }

  // An expired invitation is still an invitation: kept byte for byte.
  const std::string expired = invitation_text(EpochTime{1, 0});
  auto ready = json::from_message<RemoteEvent>("{\"InvitationReady\":{\"invitation\":\"" + expired + "\"}}");
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_EQ(std::get<RemoteEvent::InvitationReady>(ready->v).invitation, expired);

  EXPECT_EQ(remote_event_variant("Lagged").value(), 5u);
  // The lookup alone knows no position; the line and column seen in the table above are added when
  // a message is read.
  EXPECT_EQ(remote_event_variant("lagged").error(), "unknown variant `lagged`, expected one of " + kEventNames);
}

// The variant names of the protocol's enums: a name is looked up before its
// shape or value, a variant with data never stands as a bare name.
TEST(EnumNames, NamesBeforeShapes) {
  const std::string kUnitVariant = "invalid type: unit variant, expected ";
  // `got` is worked out as the table is built, since the rows read different types and one loop
  // could not call the template for them. {"Nope":[[[} is not even valid JSON after the key, yet
  // the refusal is about the name, which shows the name being looked up first. 256 is one past the
  // u8 range, and 3 is inside it.
  const struct {
    const char* what;
    std::string got;
    std::string want;  // the refusal's start, or "accepted"
  } cases[] = {
      {"bare Window", refusal<SurfaceTarget>("\"Window\""), kUnitVariant + "newtype variant"},
      {"bare Text", refusal<LoginKey>("\"Text\""), kUnitVariant + "newtype variant"},
      {"bare Relay", refusal<remote::PeerAddress>("\"Relay\""), kUnitVariant + "newtype variant"},
      {"bare Hello", refusal<Request>("\"Hello\""), kUnitVariant + "struct variant"},
      {"Other 3", refusal<PointerButton>("{\"Other\":3}"), "accepted"},
      {"Other 256", refusal<PointerButton>("{\"Other\":256}"), "invalid value: integer `256`, expected u8"},
      {"unknown name, bad value", refusal<Request>("{\"Nope\":[[[}"), "unknown variant `Nope`"},
      {"unknown name, bare", refusal<RemoteEvent>("\"Nope\""), "unknown variant `Nope`"},
      {"unknown pane content", refusal<NativePaneContent>("{\"Nope\":7}"), "unknown variant `Nope`"},
      {"OpenSurface with an extra key", refusal<Request>("{\"OpenSurface\":{\"x\":1}}"),
       "unknown field `x`, expected `request`"},
      {"PointerMove with an extra key", refusal<SurfaceInput>("{\"PointerMove\":{\"x\":1,\"y\":2,\"z\":3}}"),
       "unknown field `z`, expected `x` or `y`"},
      {"bare Accepted", refusal<EnrollResponse>("\"Accepted\""), kUnitVariant + "struct variant"},
      {"bare Rejected", refusal<EnrollResponse>("\"Rejected\""), kUnitVariant + "struct variant"},
      {"bare Terminal", refusal<NativePaneContent>("\"Terminal\""), kUnitVariant + "struct variant"},
      {"bare Unavailable", refusal<NativePaneContent>("\"Unavailable\""), kUnitVariant + "struct variant"},
      {"bare TerminalBytes", refusal<NativePaneInput>("\"TerminalBytes\""), kUnitVariant + "struct variant"},
      {"bare BrowserControl", refusal<NativePaneInput>("\"BrowserControl\""), kUnitVariant + "struct variant"},
      {"bare Ip", refusal<remote::PeerAddress>("\"Ip\""), kUnitVariant + "newtype variant"},
      {"bare Custom", refusal<remote::PeerAddress>("\"Custom\""), kUnitVariant + "newtype variant"},
      {"escaped Ping", refusal<Request>("{\"P\\u0069ng\":null}"), "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.rfind(c.want, 0), 0u) << c.what << ": " << c.got;
}

TEST(SessionRules, ClientCapability) {
  // `spaces` counts as a whole word, matched with its case and in any place. Blanks that divide
  // words include the tab and the UTF-8 forms of U+3000 (E3 80 80) and U+00A0 (C2 A0); a hyphen
  // does not divide, so "spaces-1" is one other word.
  const struct {
    std::string_view client;
    bool spaces;
  } cases[] = {
      {kViewerClient, true},
      {"zintu-remote/0.1.0 nospaces", false},
      {"Spaces", false},
      {"", false},
      {"spaces zintu-remote/0.1.0", true},
      {"a\tspaces", true},
      {"a\xE3\x80\x80spaces\xE3\x80\x80z", true},
      {"spaces\xC2\xA0", true},
      {"xspaces", false},
      {"spaces-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(client_supports_spaces(c.client), c.spaces) << c.client;
}

TEST(SessionRules, StrippedStateAndClippedErrors) {
  domain::AppState state = domain::AppState::initial();
  // The lists must have entries to begin with: spaces.at(0) is used below, and an empty people
  // list would pass the later check without being stripped.
  ASSERT_FALSE(state.people.empty());
  ASSERT_FALSE(state.spaces.empty());
  // Fills an agent's space, the usage list and the sharing map, so that finding them empty later
  // is the work of the strip.
  state.agents.edit(0).space = state.spaces.at(0).id;
  state.account_usage.push_back({});
  state.account_sharing[state.spaces.at(0).id] = {};
  domain::AppState stripped = strip_spaces_from_state(state);
  EXPECT_TRUE(stripped.people.empty() && stripped.spaces.empty() && stripped.account_sharing.empty() &&
              stripped.account_usage.empty());
  for (const auto& agent : stripped.agents) EXPECT_EQ(agent.space, std::nullopt);
  domain::AppState expected = state;
  expected.people.clear();
  expected.spaces.clear();
  expected.account_sharing.clear();
  expected.account_usage.clear();
  for (std::size_t i = 0; i < expected.agents.size(); ++i) expected.agents.edit(i).space.reset();
  // Comparing the whole JSON with a state cleared by hand also catches a part that was stripped
  // but should have stayed.
  EXPECT_EQ(json::to_json(stripped), json::to_json(expected));
  EXPECT_EQ(stripped.revision, state.revision);
  EXPECT_EQ(stripped.desktops, state.desktops);

  const std::string ellipsis = "\xE2\x80\xA6";
  // The limit is 4096 bytes, inclusive: 4096 pass unchanged, while 4097 are cut to 4096 and get
  // the three-byte ellipsis, 4099 in total.
  EXPECT_EQ(clip_error_message(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(clip_error_message(std::string(4097, 'a')), std::string(4096, 'a') + ellipsis);
  // The two bytes of the accented letter are numbers 4096 and 4097, so a cut at 4096 would leave
  // half a character. The clip steps back to 4095 to keep the text valid UTF-8.
  const std::string split = std::string(4095, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(clip_error_message(split), std::string(4095, 'a') + ellipsis);

  const Uuid a = new_session_id();
  const Uuid b = new_session_id();
  EXPECT_NE(a, b);
  for (const Uuid& id : {a, b}) {
    // Random UUIDs have 4 in the high half of byte 6 and binary 10 in the top two bits of byte 8;
    // for example 0x4F >> 4 is 4 and 0xA3 >> 6 is 2.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
  }
}

}  // namespace
}  // namespace zintu::wire::messages_test

/*
 * Checks how AppState is read from JSON and written back, how a copy relates to its source, and
 * how the lookups choose among several matches. The JSON tests start from one plain value per key
 * or position, leave out or add members, and compare the state read, the keys written or the
 * refusal message. A state has two input shapes, an object with named keys and an array that goes
 * by position, and each is read both from text and from a parsed value. The copy and size tests
 * take generated states from the fixture; the lookup tests fill a small one by hand.
 */
#include "zintu/domain/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cases.h"
#include "domain/state_fixture.h"
#include "zintu/json/pieces.h"

namespace zintu::domain::state_test {
namespace {

using testing::Case;

// The minimal state names this id as its active desktop while its `desktops` list is empty, and it
// still reads. Reading therefore does not check that the active desktop exists.
const std::string kD = "00000000-0000-0000-0000-0000000000d1";
const std::string kConfig = R"({"provider":"Codex","model":null,"effort":"Default","permission":"Workspace","account":null})";
// Built from kConfig, so it has to stay below it: strings at namespace scope in one source file
// are initialised in order of definition.
const std::string kSettings = R"({"onboarding_complete":false,"main_config":)" + kConfig + R"(,"roles":{"planner":)" +
                              kConfig + R"(,"builder":)" + kConfig + R"(,"reviewer":)" + kConfig +
                              R"(,"researcher":)" + kConfig +
                              R"(},"appearance":"System","wallpaper":null,"voice":{"input_enabled":false,)"
                              R"("output_enabled":false,"input_device":null,"voice":null}})";

// The sixteen required keys, in order, each given the value `value_of` returns.
const char* const kRequired[] = {"revision", "active_desktop", "settings", "desktops", "agents",  "tasks",
                                 "windows",  "profiles",       "channels", "teams",    "messages", "forms",
                                 "accounts", "connectors",     "skills",   "devices"};

// Falls through to an empty list, which fits the keys not named here. A new required key that
// holds something other than a list needs its own branch, or the minimal state stops reading.
std::string required_value(std::string_view key) {
  if (key == "revision") return "7";
  if (key == "active_desktop") return "\"" + kD + "\"";
  if (key == "settings") return kSettings;
  return "[]";
}

// Builds the object form from kRequired, minus the keys in `left_out`. `extra` goes in verbatim
// before the closing brace, so it must bring its own leading comma, as in `,"account_host":null`.
// Leaving a key out and giving it again in `extra` replaces its value; giving it only in `extra`
// makes a duplicate.
std::string object_without(std::initializer_list<std::string_view> left_out, const std::string& extra = "") {
  std::string out = "{";
  for (const char* key : kRequired) {
    // The list holds string_views, so this compares characters and not the pointers stored in
    // kRequired.
    if (std::find(left_out.begin(), left_out.end(), key) != left_out.end()) continue;
    // A size of 1 means that only the brace is there. Testing the size and not the loop position
    // keeps the commas right when the first keys are left out.
    if (out.size() > 1) out += ',';
    out += "\"" + std::string(key) + "\":" + required_value(key);
  }
  out += extra + "}";
  return out;
}

// Element i of the array form at its plainest.
std::string element(int i) {
  // Positions count from 0 in the order of the `all_keys` list in ObjectFormRefusals. 13, 14, 24,
  // 25 and 28 are maps, 17 is the struct `provider_accounts`, and 21 is `account_host`, which may
  // be null. A field inserted in the middle of AppState shifts the cases behind it.
  switch (i) {
    case 0:
      return "7";
    case 1:
      return "\"" + kD + "\"";
    case 2:
      return kSettings;
    case 13:
    case 14:
    case 24:
    case 25:
    case 28:
      return "{}";
    case 17:
      return R"({"devices":{},"accounts":{},"agents":{}})";
    case 21:
      return "null";
    default:
      return "[]";
  }
}

// Has no upper limit: with n = 31 the last element is a plain `[]` one past the 30 fields, which
// the tests use as the array that is too long.
std::string array_of(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + element(i);
  return out + "]";
}

// Writes the state, parses the result again and joins the top-level keys with commas in the order
// the parser kept them. Comparing this string checks presence and order of the keys together,
// without looking at their values.
std::string written_keys(const AppState& s) {
  auto v = json::parse_value(json::to_json(s));
  std::string keys;
  for (const json::Member& m : v->as_object()) keys += (keys.empty() ? "" : ",") + m.key;
  return keys;
}

// The sixteen required keys are enough to read a state, and the members left out come back empty.
// The same state must then result from each other way of giving it.
TEST(AppStateJson, MinimalStateReadsWithDefaultsAndWritesSeventeenKeys) {
  const std::string minimal = object_without({});
  auto s = json::from_text<AppState>(minimal);
  // The streamed message is evaluated only when the assertion fails, so `error()` is not called on
  // a result that holds a state.
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->revision, 7u);
  EXPECT_TRUE(s->provider_updates.empty() && s->workflow_jobs.empty() && s->people.empty() && s->spaces.empty());
  EXPECT_TRUE(s->account_usage.empty() && s->removed_device_ids.empty() && s->archived_agent_ids.empty());
  EXPECT_TRUE(s->agent_memories.empty() && s->shared_memories.empty() && s->pending_agent_deletions.empty());
  EXPECT_TRUE(s->pending_desktop_deletions.empty() && s->account_sharing.empty() && s->provider_accounts.empty());
  EXPECT_FALSE(s->account_host);
  // Sixteen keys went in and seventeen come out: `agent_memories` may be missing when read but is
  // written even when empty. The other members that may be missing are dropped from the text while
  // they are empty.
  EXPECT_EQ(written_keys(*s),
            "revision,active_desktop,settings,desktops,agents,tasks,windows,profiles,channels,teams,messages,"
            "agent_memories,forms,accounts,connectors,skills,devices");
  const std::string written = json::to_json(*s);
  EXPECT_NE(written.find(R"("agent_memories":{})"), std::string::npos);

  // The same state through a value and through the shortest array form.
  auto v = json::parse_value(minimal);
  // Reading from a value takes the value over, so `v` must not be used after this line.
  auto b = json::from_value<AppState>(std::move(*v));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, *s);
  // Twenty-one elements reach position 20, `devices`, the last required field. The nine behind it
  // can all be left off.
  auto a = json::from_text<AppState>(array_of(21));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(json::to_json(*a), written);
  // account_host null is none, like an absent one; any key order reads the same state.
  auto n = json::from_text<AppState>(object_without({}, R"(,"account_host":null)"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, *s);
  // `substr(1)` drops the opening brace of the second object, so its members follow on from
  // `devices`, which now comes first instead of last.
  auto reordered = json::from_text<AppState>(R"({"devices":[],)" + object_without({"devices"}).substr(1));
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(*reordered, *s);
}

// Fills the members that are left out while empty and checks that each appears at its own place
// among the fixed ones. The place does not depend on the order of filling: `provider_updates` is
// filled last and still comes right after `settings`. `workflow_jobs` and `shared_memories` stay
// empty here and so stay absent.
TEST(AppStateJson, OmissibleMembersAppearWhenFilledAndKeepTheirPlace) {
  AppState s = *json::from_text<AppState>(object_without({}));
  s.people.push_back(Person{new_id(), "Host", DesktopColor::Mint, true, {}, {}, {}});
  EXPECT_EQ(written_keys(s),
            "revision,active_desktop,settings,desktops,agents,tasks,windows,profiles,channels,teams,messages,"
            "agent_memories,forms,accounts,connectors,skills,devices,people");
  // One disconnected account is enough to make the whole `provider_accounts` struct appear in the
  // text.
  s.provider_accounts.disconnected.insert(new_id());
  s.account_host = AccountHostBinding{new_id(), "u", "s", "h", 1, {}, {}};
  s.removed_device_ids.insert(new_id());
  s.archived_agent_ids.insert(new_id());
  s.pending_agent_deletions[new_id()] = AgentDeletion{new_id(), "a", {new_id()}};
  s.pending_desktop_deletions[new_id()] = DesktopDeletion{"d", {}, {}};
  s.spaces.push_back(Space{});
  s.account_sharing[new_id()] = AccountSharing{new_id(), {}};
  s.account_usage.push_back(AccountUsage{new_id(), {}, 1, 2});
  s.provider_updates.push_back(ProviderUpdate{Provider::Grok, new_id(), ProviderUpdateStatus::Updating, "m", {}});
  EXPECT_EQ(written_keys(s),
            "revision,active_desktop,settings,provider_updates,desktops,agents,tasks,windows,profiles,channels,teams,"
            "messages,agent_memories,forms,accounts,provider_accounts,connectors,skills,devices,account_host,"
            "removed_device_ids,archived_agent_ids,pending_agent_deletions,pending_desktop_deletions,people,spaces,"
            "account_sharing,account_usage");
  // Several entries here hold empty lists or default values, so the comparison also shows that
  // those survive writing and reading.
  auto back = json::from_text<AppState>(json::to_json(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

// AppState refuses unknown keys, unlike the deletion records further down. The message lists the
// accepted keys in field order, so adding, renaming or moving a field changes `all_keys`, and with
// it the positions used by `element`.
TEST(AppStateJson, ObjectFormRefusals) {
  const std::string all_keys =
      "`revision`, `active_desktop`, `settings`, `provider_updates`, `desktops`, `agents`, `tasks`, "
      "`workflow_jobs`, `windows`, `profiles`, `channels`, `teams`, `messages`, `agent_memories`, "
      "`shared_memories`, `forms`, `accounts`, `provider_accounts`, `connectors`, `skills`, `devices`, "
      "`account_host`, `removed_device_ids`, `archived_agent_ids`, `pending_agent_deletions`, "
      "`pending_desktop_deletions`, `people`, `spaces`, `account_sharing`, `account_usage`";
  // With several keys missing, the first in field order is named: without `desktops` and `devices`
  // it is `desktops`. Unknown and repeated keys are refused as soon as the key is read, before
  // missing ones are looked for. In `{"agents":[],"agents":` column 21 is the closing quote of the
  // second key, so the cut-off value behind it is never reached.
  const Case text[] = {
      {"{}", "missing field `revision` at line 1 column 2"},
      {object_without({"settings", "devices"}), "missing field `settings`"},
      {object_without({"active_desktop"}), "missing field `active_desktop`"},
      {object_without({"devices"}), "missing field `devices`"},
      {object_without({"desktops", "devices"}), "missing field `desktops`"},
      {object_without({"active_desktop"}, R"(,"active_desktop":null)"),
       "invalid type: null, expected a formatted UUID string"},
      {object_without({}, R"(,"provider_updates":null)"), "invalid type: null, expected a sequence"},
      {object_without({}, R"(,"agent_memories":null)"), "invalid type: null, expected a map"},
      {object_without({}, R"(,"removed_device_ids":null)"), "invalid type: null, expected a sequence"},
      {object_without({}, R"(,"provider_accounts":null)"), "invalid type: null, expected struct ProviderAccountState"},
      {object_without({"tasks"}, R"(,"tasks":{})"), "invalid type: map, expected a sequence"},
      {object_without({}, R"(,"agent_memories":[])"), "invalid type: sequence, expected a map"},
      {object_without({}, R"(,"agent_memories":{"x":{}})"), "UUID parsing failed: invalid character: found `x` at 0"},
      {object_without({}, R"(,"Revision":1)"), "unknown field `Revision`, expected one of " + all_keys},
      {R"({"version":1})", "unknown field `version`, expected one of " + all_keys},
      {object_without({}, R"(,"tasks":[])"), "duplicate field `tasks`"},
      {R"({"agents":[],"agents":)", "duplicate field `agents` at line 1 column 21"},
      {R"("x")", "invalid type: string \"x\", expected struct AppState at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {object_without({}) + " {}", "trailing characters"},
  };
  testing::expect_text_refusals<AppState>(text);

  // A parsed value has no line or column, and some wordings differ from those for text: null is
  // called a unit value, and 31 elements are an invalid length where text reports trailing
  // characters. Three elements give length 4 because position 3, `provider_updates`, has a
  // default, which makes 4, `desktops`, the first one truly missing.
  const Case value[] = {
      {object_without({"settings", "devices"}), "missing field `settings`"},
      {object_without({}, R"(,"provider_updates":null)"), "invalid type: unit value, expected a sequence"},
      {object_without({}, R"(,"x":null)"), "unknown field `x`, expected one of " + all_keys},
      {array_of(31), "invalid length 31, expected fewer elements in array"},
      {array_of(3), "invalid length 4, expected struct AppState with 30 elements"},
      {"[]", "invalid length 0, expected struct AppState with 30 elements"},
  };
  testing::expect_value_failures<AppState>(value);
}

// A short array is refused at the first position without a default, not at the array's end.
// Positions 3, 7, 13, 14 and 17 have defaults and are skipped: 13 elements end before 13, pass
// over 13 and 14, and fail at 15, `forms`. Lengths 21 to 30 are accepted because the positions
// from 21 on have defaults.
TEST(AppStateJson, ArrayFormLengths) {
  // n elements -> the position named by the length message (0: accepted; -1: trailing characters).
  const int want[] = {0, 1, 2, 4, 4, 5, 6, 8, 8, 9, 10, 11, 12, 15, 15, 15, 16, 18, 18, 19, 20};
  for (int n = 0; n <= 31; ++n) {
    auto s = json::from_text<AppState>(array_of(n));
    // These lengths leave the loop body here, which also keeps `want` from being read past its 21
    // entries.
    if (n >= 21 && n <= 30) {
      EXPECT_TRUE(s) << n << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s) << n;
    std::string msg = s.error().message();
    // Cuts off the line and column, which vary with the length of the text. The message must
    // contain them: otherwise `rfind` returns npos and `resize` throws.
    msg.resize(msg.rfind(" at line "));
    if (n == 31) {
      EXPECT_EQ(msg, "trailing characters");
    } else {
      EXPECT_EQ(msg, "invalid length " + std::to_string(want[n]) + ", expected struct AppState with 30 elements")
          << n;
    }
  }
  // Position 21 may be null; position 1 may not.
  std::string one_null = array_of(22);
  auto ok = json::from_text<AppState>(one_null);
  EXPECT_TRUE(ok);
  // Searching from index 3 skips `[7,` and finds the comma behind the quoted id, as the id holds
  // no comma. What follows it is kept, so only position 1 changes, from the id to null.
  std::string bad = "[7,null" + array_of(21).substr(array_of(21).find(',', 3));
  auto refused = json::from_text<AppState>(bad);
  ASSERT_FALSE(refused);
  // The 54 characters end with the first letter of ` at line`, so the full type message is
  // compared and the position is not.
  EXPECT_EQ(refused.error().message().substr(0, 54), "invalid type: null, expected a formatted UUID string a");
}

// A state assigned over another ends equal to its source and writes its text,
// whether the other held the same memories' keys (copied entry by entry) or
// others, and whatever its memories' texts and observed revisions were.
TEST(AppState, AssignedOverAnotherStateEqualsItsSource) {
  // The memory tests below need at least one memory, with excerpts in the middle one, and both
  // conditions are asserted before they are relied on.
  auto source = json::from_text<AppState>(fixture::state_json({4, 30, 200, 20}));
  ASSERT_TRUE(source) << source.error().message();
  ASSERT_FALSE(source->agent_memories.empty());
  // Makes the first memory differ from the generated ones. It is also the entry erased from
  // `fewer_keys`, so that copy has to get back an entry with its own text.
  source->agent_memories.begin()->second.notes = "notes of the source";
  AppState same_keys = *source;
  // Each value differs while the keys stay the same: longer notes, no excerpts and another
  // revision. An assignment that reuses entries by key must still replace all three.
  for (auto& [agent, memory] : same_keys.agent_memories) {
    memory.notes = std::string(300, 'n');
    memory.recent.clear();
    memory.observed_revision += 7;
  }
  // The same but for the memories' observed revisions, as the spare state
  // a commit copies into mostly is, but for one memory's excerpt.
  AppState counters_only = *source;
  for (auto& [agent, memory] : counters_only.agent_memories) memory.observed_revision += 3;
  AppState counters_and_one = counters_only;
  // Takes the entry at half the size, for example index 15 of 30, so the one memory with a changed
  // excerpt has neighbours on both sides that differ only in their revision.
  auto middle = std::next(counters_and_one.agent_memories.begin(),
                          static_cast<std::ptrdiff_t>(counters_and_one.agent_memories.size() / 2));
  ASSERT_FALSE(middle->second.recent.empty());
  middle->second.recent.back().text += " and more";
  AppState other_keys = AppState::initial();
  other_keys.agent_memories[new_id()].notes = "elsewhere";
  AppState fewer_keys = *source;
  fewer_keys.agent_memories.erase(fewer_keys.agent_memories.begin());
  // Taken before the first assignment. The last round assigns the source to itself, where
  // comparing it with itself proves nothing, and only this earlier text can show a loss.
  const std::string text = json::to_json(*source);
  for (AppState* spare : {&same_keys, &counters_only, &counters_and_one, &other_keys, &fewer_keys, &*source}) {
    *spare = *source;
    EXPECT_TRUE(*spare == *source);
    EXPECT_TRUE(json::to_json(*spare) == text);
  }
}

// A copy of a state shares its tasks: a task changed through the copy's
// lookup changes the copy alone, and a lookup that finds nothing, or a read,
// leaves the two sharing.
TEST(AppState, ATaskChangedThroughACopyChangesTheCopyAlone) {
  auto source = json::from_text<AppState>(fixture::state_json({4, 30, 200, 20}));
  ASSERT_TRUE(source) << source.error().message();
  ASSERT_GE(source->tasks.size(), 3u);
  // Kept from before the lookups, as the state the source is compared with at the end.
  const AppState original = *source;
  AppState copy = *source;
  EXPECT_TRUE(copy.tasks.shares(source->tasks));
  // This is the non-const lookup, the one that may separate the tasks. It must do so only when it
  // has found something, or a failed search would cost a copy of the list.
  EXPECT_EQ(copy.task(new_id()), nullptr);
  // `std::as_const` selects the const lookup. On the plain `copy` the other overload would run and
  // separate the tasks for a mere read.
  EXPECT_EQ(std::as_const(copy).task(source->tasks[1].id)->id, source->tasks[1].id);
  EXPECT_TRUE(copy.tasks.shares(source->tasks));
  // Not the first one, so that the element is found at its place in the
  // elements copied for the change.
  const Uuid changed = source->tasks[2].id;
  // The returned pointer leads into the copy's own elements, no longer the shared ones, so writing
  // through it cannot reach the source.
  Task* found = copy.task(changed);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, changed);
  found->goal = "changed in the copy";
  EXPECT_FALSE(copy.tasks.shares(source->tasks));
  EXPECT_EQ(copy.tasks[2].goal, "changed in the copy");
  EXPECT_TRUE(*source == original);
  EXPECT_EQ(json::to_json(*source), json::to_json(original));
}

// Takes one large text through each way of reading and writing: whole, in pieces, from text that
// vanishes behind the reader, and from a parsed value. The fixture's text is already in the
// writer's own form, which is what allows a comparison byte for byte.
TEST(AppStateJson, LargeStateWritesBackByteForByte) {
  const std::string text = fixture::state_json({10, 100, 2000, 200});
  auto s = json::from_text<AppState>(text);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->messages.size(), 2000u);
  EXPECT_EQ(s->agent_memories.size(), 100u);
  const std::string written = json::to_json(*s);
  // Sizes come first, and the texts are compared inside EXPECT_TRUE, so a failure does not print
  // two very large strings.
  ASSERT_EQ(written.size(), text.size());
  EXPECT_TRUE(written == text);
  // In pieces: the same bytes, each piece ending after a record member once
  // it reached its size; a refused piece stops the handing on.
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}}) {
    std::string joined;
    std::vector<std::size_t> pieces;
    EXPECT_TRUE(json::write_in_pieces(*s, size, [&](std::string_view piece) {
      joined.append(piece);
      pieces.push_back(piece.size());
      return true;
    }));
    EXPECT_TRUE(joined == text) << size;
    // Bounds the piece count from below: on average a piece may exceed the wanted size by less
    // than 4096 bytes. With size 4096, a text of 819200 bytes must give more than 100 pieces. A
    // text of at least size + 4096 bytes also gives two or more, so one is left after the
    // `pop_back` below.
    ASSERT_GT(pieces.size(), text.size() / (size + 4096)) << size;
    // The last piece holds whatever remains and may be shorter than the wanted size, so it is
    // taken out before the minimum is checked.
    pieces.pop_back();
    EXPECT_GE(*std::min_element(pieces.begin(), pieces.end()), size);
  }
  // Read while the text behind the reader is wiped, as a store gives its
  // memory back: the reading never looks back.
  std::string wiped = text;
  std::vector<std::size_t> offsets;
  std::optional<AppState> read;
  {
    // Has to be alive while `from_text` runs, and the block ends it right after. The callback
    // overwrites the bytes before `offset` without resizing the string, so the reader's view of
    // the rest stays valid.
    const json::ReadProgress progress(wiped, 64 * 1024, [&](std::size_t offset) {
      std::fill(wiped.begin(), wiped.begin() + static_cast<std::ptrdiff_t>(offset), '\0');
      offsets.push_back(offset);
    });
    auto r = json::from_text<AppState>(wiped);
    ASSERT_TRUE(r) << r.error().message();
    read = std::move(*r);
  }
  EXPECT_EQ(*read, *s);
  // Without this the test could pass with the callback hardly ever run. More than one call per 128
  // KiB of text is required, while the loop below demands at least 64 KiB between two calls.
  ASSERT_GT(offsets.size(), text.size() / (128 * 1024));
  for (std::size_t k = 1; k < offsets.size(); ++k) EXPECT_GE(offsets[k], offsets[k - 1] + 64 * 1024);
  std::size_t taken = 0;
  // Accepts the first and second piece and refuses the third. `taken` staying at 3 shows that
  // nothing was handed on after the refusal, and the false result reports it to the caller.
  EXPECT_FALSE(json::write_in_pieces(*s, 4096, [&taken](std::string_view) { return ++taken < 3; }));
  EXPECT_EQ(taken, 3u);
  auto again = json::from_text<AppState>(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
  auto v = json::parse_value(text);
  auto b = json::from_value<AppState>(std::move(*v));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(json::to_json(*b) == text);
}

// Deletion records skip keys they do not know, whatever is nested in them and even when such a key
// is repeated. A repeated known key, a missing one or a short array is still refused.
TEST(DeletionJson, UnknownKeysAreSkippedKnownOnesStillChecked) {
  const std::string id = "\"" + kD + "\"";
  // The agent id is given twice and written once, so `agents` keeps no duplicates.
  testing::read_both<AgentDeletion>(
      R"({"x":{"deep":[1,[2,{"y":null}]]},"desktop":)" + id + R"(,"name":"a","x":1,"agents":[)" + id + "," + id + "]}",
      R"({"desktop":)" + id + R"(,"name":"a","agents":[)" + id + "]}");
  testing::read_both<DesktopDeletion>(R"({"name":"d","agents":[],"connectors":[],"later":true})",
                                      R"({"name":"d","agents":[],"connectors":[]})");
  const Case agent[] = {
      {R"({"desktop":)" + id + R"(,"name":"a","name":"b","agents":[]})", "duplicate field `name`"},
      {R"({"desktop":)" + id + R"(,"name":"a"})", "missing field `agents`"},
      {"[" + id + R"(,"a"])", "invalid length 2, expected struct AgentDeletion with 3 elements"},
  };
  testing::expect_text_refusals<AgentDeletion>(agent);
  // Skipping a key still parses its value: `[1,}` is broken JSON and fails although `x` itself
  // would be ignored.
  const Case desktop[] = {
      {R"({"name":"d","agents":[],"connectors":[],"x":[1,})", "expected value"},
  };
  testing::expect_text_refusals<DesktopDeletion>(desktop);
}

// A small state for the lookups: two desktops, spaces, people and agents.
struct LookupState {
  Uuid d1 = new_id(), d2 = new_id();
  Uuid main1 = new_id(), own = new_id(), gone = new_id(), lost = new_id();
  Uuid default1a = new_id(), default1b = new_id(), shared = new_id(), removed = new_id();
  Uuid host = new_id(), guest = new_id(), device = new_id(), phone = new_id();
  Uuid account = new_id(), shared_account = new_id(), window = new_id(), task_open = new_id();
  AppState s;

  LookupState() {
    s.desktops = {Desktop{.id = d1}, Desktop{.id = d2}};
    // The agents cover the ways to a space: `main1` names none, `own` names an existing one,
    // `lost` names one that does not exist, and `gone` is on the desktop that has no spaces.
    s.agents = {Agent{.id = main1, .desktop = d1}, Agent{.id = own, .desktop = d1, .space = shared},
                Agent{.id = lost, .desktop = d1, .space = removed}, Agent{.id = gone, .desktop = d2}};
    // The unflagged space comes first and two flagged ones follow, so a lookup that took the
    // desktop's first space, or its last flagged one, would be noticed.
    s.spaces = {Space{.id = shared, .desktop = d1}, Space{.id = default1a, .desktop = d1, .default_ = true},
                Space{.id = default1b, .desktop = d1, .default_ = true}};
    // `phone` belongs to both people, and the guest is listed first. The host comes second, so the
    // host can be found only by the flag and not by position.
    s.people = {Person{.id = guest, .devices = {phone}}, Person{.id = host, .host = true, .devices = {device, phone}}};
    s.windows = {Window{.id = window, .desktop = d1, .owner = own}};
    s.account_sharing[shared_account] = AccountSharing{guest, {}};
  }
};

// Comparing addresses shows that a lookup returns the element inside the state and not a copy of
// it. Where several elements match, the first one counts.
TEST(AppStateLookups, FindsFirstMatchesAndNeverCreates) {
  LookupState t;
  const AppState& s = t.s;
  EXPECT_EQ(s.desktop(t.d2), &s.desktops[1]);
  EXPECT_EQ(s.agent(t.own), &s.agents[1]);
  EXPECT_EQ(s.space(t.removed), nullptr);
  EXPECT_EQ(s.person(t.host), &s.people[1]);
  EXPECT_EQ(s.task(t.task_open), nullptr);
  EXPECT_EQ(s.agent_memory(t.main1), nullptr);
  EXPECT_EQ(s.host_person(), &s.people[1]);
  EXPECT_EQ(s.person_with_device(t.phone), &s.people[0]);
  EXPECT_EQ(s.principal_person(Principal::user()), &s.people[1]);
  EXPECT_EQ(s.principal_person(Principal::device(t.device)), &s.people[1]);
  EXPECT_EQ(s.principal_person(Principal::agent(t.main1)), nullptr);

  // Default space: the first flagged one of the desktop; agents fall back to it
  // only when they name no space of their own.
  EXPECT_EQ(s.default_space(t.d1), &s.spaces[1]);
  EXPECT_EQ(s.default_space(t.d2), nullptr);
  EXPECT_EQ(s.agent_space_id(t.main1), t.default1a);
  EXPECT_EQ(s.agent_space_id(t.own), t.shared);
  EXPECT_EQ(s.agent_space(t.lost), nullptr);
  // An agent that names a space which does not exist is in no space at all: it neither falls back
  // to the default nor counts as being in the one it names.
  EXPECT_FALSE(s.agent_in_space(t.lost, t.default1a));
  EXPECT_FALSE(s.agent_in_space(t.lost, t.removed));
  EXPECT_TRUE(s.agent_in_space(t.own, t.shared));
  EXPECT_EQ(s.agent_space(t.gone), nullptr);
  EXPECT_EQ(s.agent_space(new_id()), nullptr);
  // A window takes the space of its owner: this one belongs to `own`, whose space is at index 0.
  EXPECT_EQ(s.window_space(t.window), &s.spaces[0]);
  EXPECT_EQ(s.window_space(new_id()), nullptr);

  EXPECT_EQ(s.account_owner(t.shared_account), t.guest);
  // An account without a sharing entry belongs to the host, and once no person is flagged as host
  // it has no owner.
  EXPECT_EQ(s.account_owner(t.account), t.host);
  AppState no_host = s;
  no_host.people[1].host = false;
  EXPECT_EQ(no_host.account_owner(t.account), std::nullopt);
  EXPECT_EQ(no_host.principal_person(Principal::user()), nullptr);
  EXPECT_EQ(s, t.s);
}

// A job's outcome is marked by an id that depends on the phase of its task: the delivering or
// blocking run, or the job's own command when the work was cancelled. Open and returning work, a
// task without work and an unknown task have no marker yet.
TEST(AppStateLookups, ManagedTaskAndJobOutcomeMarker) {
  LookupState t;
  AppState& s = t.s;
  const Uuid run = new_id(), command = new_id();
  // Appends a task for each row, so the index in `s.tasks` equals the row index. The checks after
  // the loop rely on that: task 0 has no work and task 1 is open.
  auto task_with = [&](std::optional<WorkPhase> phase) {
    Task task{.id = new_id(), .desktop = t.d1};
    if (phase) task.work = TaskWork{{}, *phase};
    s.tasks.push_back(task);
    return task.id;
  };
  struct Row {
    const char* what;
    std::optional<WorkPhase> phase;
    std::optional<Uuid> want;
  };
  const Row rows[] = {
      {"no work", std::nullopt, std::nullopt},
      {"open", WorkPhase{WorkPhase::Open{}}, std::nullopt},
      {"returning", WorkPhase{WorkPhase::Returning{{run, "s"}}}, std::nullopt},
      {"delivered", WorkPhase{WorkPhase::Delivered{{run, "s"}}}, run},
      {"blocked", WorkPhase{WorkPhase::Blocked{{run, "s"}, "r"}}, run},
      {"cancelled", WorkPhase{WorkPhase::Cancelled{}}, command},
  };
  for (const Row& r : rows) {
    WorkflowJob job{.command = command, .task = task_with(r.phase)};
    EXPECT_EQ(s.job_outcome_marker(job), r.want) << r.what;
  }
  EXPECT_EQ(s.job_outcome_marker(WorkflowJob{.command = command, .task = new_id()}), std::nullopt);

  // Agents sit in a shared list, so changing one goes through `edit`. Index 0 is `main1`, the
  // agent looked up below.
  s.agents.edit(0).task = s.tasks[0].id;  // no work
  EXPECT_EQ(agent_managed_task(s, t.main1), nullptr);
  s.agents.edit(0).task = s.tasks[1].id;
  EXPECT_EQ(agent_managed_task(s, t.main1), &s.tasks[1]);
  s.agents.edit(0).task = new_id();
  EXPECT_EQ(agent_managed_task(s, t.main1), nullptr);
  EXPECT_EQ(agent_managed_task(s, new_id()), nullptr);
}

// Windows 2 and 3 show the same document on the same desktop, and the earlier one is returned.
// Window 0 shows it too but on another desktop, and window 1 has no document and must be passed
// over. Repository and path both have to match.
TEST(AppStateLookups, DocumentWindowOnTheSameDesktopOnly) {
  const Uuid d1 = new_id(), d2 = new_id();
  const SharedList<Window> windows = {
      Window{.id = new_id(), .desktop = d2, .document = DocumentReference{"repo", "a.cc"}},
      Window{.id = new_id(), .desktop = d1},
      Window{.id = new_id(), .desktop = d1, .document = DocumentReference{"repo", "a.cc"}},
      Window{.id = new_id(), .desktop = d1, .document = DocumentReference{"repo", "a.cc"}},
  };
  EXPECT_EQ(find_document_window(windows, d1, {"repo", "a.cc"}), &windows[2]);
  EXPECT_EQ(find_document_window(windows, d2, {"repo", "a.cc"}), &windows[0]);
  EXPECT_EQ(find_document_window(windows, d1, {"repo", "b.cc"}), nullptr);
  EXPECT_EQ(find_document_window(windows, d1, {"other", "a.cc"}), nullptr);
  EXPECT_EQ(find_document_window(windows, new_id(), {"repo", "a.cc"}), nullptr);
}

}  // namespace
}  // namespace zintu::domain::state_test

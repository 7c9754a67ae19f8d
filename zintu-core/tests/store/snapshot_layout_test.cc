#include "store/snapshot_layout.h"

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "domain/state_fixture.h"
#include "store/stored_text.h"
#include "zintu/json/codec.h"
#include "zintu/json/pretty.h"

namespace zintu::store {
namespace {

using domain::AppState;

AppState small_state() {
  return json::from_text<AppState>(domain::fixture::state_json({.desktops = 4, .agents = 12, .messages = 40, .tasks = 9}))
      .value();
}

std::string laid_out_text(const AppState& state, SnapshotLayout& layout, bool prints = false) {
  std::string text;
  write_with_layout(state, text, layout, 0, {}, prints);
  return text;
}

// The bytes the layout places at each member and element, read back out of
// the text, must be what the codec writes for them, and nothing but spaces
// lies in a member's room.
void expect_layout_matches(const AppState& state, const std::string& text, const SnapshotLayout& layout,
                           const std::string& where) {
  ASSERT_EQ(layout.size, text.size()) << where;
  EXPECT_EQ(without_room(text), json::to_json(state)) << where;
  ASSERT_FALSE(layout.members.empty()) << where;
  for (std::size_t m = 0; m < layout.members.size(); ++m) {
    const SnapshotLayout::Member& member = layout.members[m];
    if (!member.written) continue;
    ASSERT_LE(member.begin, member.end) << where << ", member " << m;
    ASSERT_LE(member.end, member.room_end) << where << ", member " << m;
    ASSERT_LE(member.room_end, text.size()) << where << ", member " << m;
    EXPECT_EQ(text[member.begin - 1], ':') << where << ", member " << m;
    EXPECT_EQ(text.find_first_not_of(' ', member.end), member.room_end) << where << ", member " << m;
  }
  const auto expect_items = [&](const SnapshotLayout::Member& laid, const auto& list, std::string_view name) {
    ASSERT_TRUE(laid.written) << where;
    ASSERT_EQ(laid.items.size(), list.size()) << where << ", " << name;
    for (std::size_t k = 0; k < list.size(); ++k) {
      const std::size_t end = k + 1 < laid.items.size() ? laid.items[k + 1] - 1 : laid.end - 1;
      EXPECT_EQ(text.substr(laid.items[k], end - laid.items[k]), json::to_json(list[k])) << where << ", " << name << k;
    }
  };
  expect_items(layout.members[4], state.desktops, "desktop ");
  if (!state.messages.empty()) expect_items(layout.members[12], state.messages, "message ");
  EXPECT_EQ(text.substr(layout.members[0].begin, layout.members[0].end - layout.members[0].begin),
            std::to_string(state.revision))
      << where;
}

TEST(SnapshotLayout, TheTextIsTheCodecsInPiecesOrWhole) {
  for (const AppState& state : {AppState::initial(), small_state(), AppState{}}) {
    SnapshotLayout whole;
    const std::string text = laid_out_text(state, whole);
    expect_layout_matches(state, text, whole, "whole");

    // Handed on in small pieces, the same text and the same layout.
    std::string joined;
    std::string buffer;
    SnapshotLayout pieced;
    int pieces = 0;
    EXPECT_TRUE(write_with_layout(state, buffer, pieced, 64, [&](std::string_view piece) {
      joined += piece;
      ++pieces;
      return true;
    }));
    EXPECT_EQ(joined, text);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(pieced.size, whole.size);
    ASSERT_EQ(pieced.members.size(), whole.members.size());
    for (std::size_t m = 0; m < whole.members.size(); ++m) {
      EXPECT_EQ(pieced.members[m].begin, whole.members[m].begin) << m;
      EXPECT_EQ(pieced.members[m].items, whole.members[m].items) << m;
    }
    if (text.size() > 1000) { EXPECT_GT(pieces, 3); }

    // A refused piece stops the handing on, not the layout.
    int taken = 0;
    SnapshotLayout stopped;
    buffer.clear();
    EXPECT_FALSE(write_with_layout(state, buffer, stopped, 64, [&](std::string_view) { return ++taken < 2; }));
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(stopped.size, whole.size);
  }
}

std::string apply_splices(std::string text, const std::vector<Splice>& splices) {
  std::string out;
  std::size_t at = 0;
  for (const Splice& s : splices) {
    EXPECT_LE(at, s.begin);
    EXPECT_LE(s.begin, s.end);
    out.append(text, at, s.begin - at);
    out += s.text;
    at = s.end;
  }
  out.append(text, at);
  return out;
}

TEST(SnapshotLayout, SplicesTurnTheStoredTextIntoTheNewOne) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
    //! Whether every member changed fits in its room.
    bool fits;
    std::size_t most_splices;
    StateMembers reach = {};  // the members the change touches, the revision aside
    //! The most bytes the splices write.
    std::size_t most_bytes = SIZE_MAX;
  };
  const auto only = [](auto... members) {
    StateMembers reach;
    (reach.add(members), ...);
    return reach;
  };
  const auto message_at = [](std::size_t k) {
    return [k](AppState& s) {
      domain::Message m = s.messages[k];
      m.id = new_id();
      m.body = "a new message \"quoted\"";
      s.messages.insert(s.messages.begin() + static_cast<std::ptrdiff_t>(k), m);
    };
  };
  const Case cases[] = {
      {"nothing", [](AppState&) {}, true, 0},
      {"the revision", [](AppState& s) { s.revision += 1; }, true, 1},
      {"one desktop renamed, same length",
       [](AppState& s) {
         s.revision += 1;
         s.desktops[2].name.back() ^= 1;
       },
       true, 2, only(&AppState::desktops)},
      {"a desktop renamed longer", [](AppState& s) { s.desktops[1].name += " and more"; }, true, 1,
       only(&AppState::desktops)},
      {"a task appended", [](AppState& s) {
         domain::Task t = s.tasks.back();
         t.id = new_id();
         s.tasks.push_back(t);
       }, true, 1, only(&AppState::tasks)},
      {"a message first", message_at(0), true, 1, only(&AppState::messages)},
      {"a message in the middle", message_at(20), true, 1, only(&AppState::messages)},
      {"the first message removed", [](AppState& s) { s.messages.erase(s.messages.begin()); }, true, 1,
       only(&AppState::messages)},
      {"a middle message removed", [](AppState& s) { s.messages.erase(s.messages.begin() + 7); }, true, 1,
       only(&AppState::messages)},
      {"the last message removed", [](AppState& s) { s.messages.pop_back(); }, true, 1, only(&AppState::messages)},
      // Left with more than twice the room it would be given afresh.
      {"every message removed", [](AppState& s) { s.messages.clear(); }, false, 1, only(&AppState::messages)},
      {"a message grown past its list's room",
       [](AppState& s) { s.messages.edit(3).body += std::string(64 * 1024, 'x'); }, false, 1, only(&AppState::messages)},
      {"two messages replaced by three",
       [](AppState& s) {
         domain::Message m = s.messages[4];
         s.messages.erase(s.messages.begin() + 3, s.messages.begin() + 5);
         for (int i = 0; i < 3; ++i) {
           m.id = new_id();
           s.messages.insert(s.messages.begin() + 3, m);
         }
       },
       true, 1, only(&AppState::messages)},
      {"every memory observed at a new revision",
       [](AppState& s) {
         for (auto& [agent, memory] : s.agent_memories) memory.observed_revision = 7;
       },
       true, 12, only(&AppState::agent_memories)},
      // Moved alone, a memory's observed revision is written over digit for
      // digit, found by values or by prints; another change of the memory
      // still writes it whole, and one that changes the text's length writes
      // the memories again from there, within their room.
      {"every memory's observed revision moved by one",
       [](AppState& s) {
         for (auto& [agent, memory] : s.agent_memories) memory.observed_revision ^= 1;
       },
       true, 12, only(&AppState::agent_memories), 12 * 20},
      {"every memory's observed revision grown by a digit",
       [](AppState& s) {
         for (auto& [agent, memory] : s.agent_memories) memory.observed_revision = memory.observed_revision * 10 + 9;
       },
       true, 1, only(&AppState::agent_memories)},
      {"one memory's notes and every observed revision",
       [](AppState& s) {
         for (auto& [agent, memory] : s.agent_memories) memory.observed_revision ^= 1;
         s.agent_memories.begin()->second.notes = "notes \"quoted\" and longer";
       },
       true, 12, only(&AppState::agent_memories)},
      {"a memory added", [](AppState& s) { s.agent_memories[new_id()] = s.agent_memories.begin()->second; }, true, 1,
       only(&AppState::agent_memories)},
      {"a memory removed", [](AppState& s) { s.agent_memories.erase(s.agent_memories.begin()); }, true, 1,
       only(&AppState::agent_memories)},
      // As many memories, one of them of another agent: by values, found
      // when the walk over both maps meets it, after the revisions before it
      // were spliced, and the map written again.
      {"the last memory replaced by another's, every observed revision moved",
       [](AppState& s) {
         for (auto& [agent, memory] : s.agent_memories) memory.observed_revision ^= 1;
         const domain::AgentMemory last = std::prev(s.agent_memories.end())->second;
         s.agent_memories.erase(std::prev(s.agent_memories.end()));
         s.agent_memories[new_id()] = last;
       },
       true, 12, only(&AppState::agent_memories)},
      {"an agent's session and every memory, as a launch's reports",
       [](AppState& s) {
         s.revision += 3;
         s.agents.edit(5).provider_session_scope = "a longer scope than it had";
         s.agents.edit(5).thread = "thread";
         for (auto& [agent, memory] : s.agent_memories) memory.observed_revision = s.revision;
       },
       true, 14, only(&AppState::agents, &AppState::agent_memories)},
      {"settings and a set",
       [](AppState& s) {
         s.settings.onboarding_complete = !s.settings.onboarding_complete;
         s.archived_agent_ids.insert(s.agents[0].id);
       },
       true, 2, only(&AppState::settings, &AppState::archived_agent_ids)},
  };
  const AppState before = small_state();
  // The old records known by the state the text was written from, or by
  // their fingerprints alone, found on one thread or in stretches of a few
  // records taken by several.
  // Either way, looking only at the members the change touches gives
  // the same.
  struct Way {
    const char* name;
    bool printed;
    PrintWork work;
    bool reached = false;
  };
  const Way ways[] = {
      {"by values", false, {}},
      {"by values, in the members reached", false, {}, true},
      {"by prints", true, {.helpers = 0, .stretch_bytes = std::size_t{1} << 30}},
      {"by prints in stretches", true, {.helpers = 3, .stretch_bytes = 600}},
      {"by prints in stretches, in the members reached", true, {.helpers = 3, .stretch_bytes = 600}, true},
  };
  for (const Way& way : ways) {
    const bool printed = way.printed;
    SnapshotLayout layout;
    const std::string text = laid_out_text(before, layout, printed);
    ASSERT_EQ(layout.printed, printed);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name);
      AppState after = before;
      c.change(after);
      const StateMembers* reach = way.reached ? &c.reach : nullptr;
      auto found = printed ? snapshot_splices(layout, after, way.work, reach)
                           : snapshot_splices(before, layout, after, reach);
      ASSERT_TRUE(found);
      EXPECT_LE(found->splices.size(), c.most_splices);
      EXPECT_EQ(found->fits, c.fits);
      EXPECT_EQ(found->layout.printed, printed);
      if (!found->fits) {
        // Written afresh: the layout tells only the size of that text.
        SnapshotLayout again;
        EXPECT_EQ(found->layout.size, laid_out_text(after, again, printed).size());
        continue;
      }
      std::size_t bytes = 0;
      for (const Splice& splice : found->splices) {
        bytes += splice.text.size();
        EXPECT_EQ(splice.text.size(), splice.end - splice.begin) << "a splice that moves the text after it";
      }
      EXPECT_LE(bytes, c.most_bytes);
      const std::string spliced = apply_splices(text, found->splices);
      // The new layout is the one the new text has, so that the next commit
      // splices it in turn: a desktop renamed after the change lands where
      // the layout says.
      expect_layout_matches(after, spliced, found->layout, "spliced");
      if (printed) {
        SnapshotLayout again;
        laid_out_text(after, again, printed);
        for (std::size_t m = 0; m < again.members.size(); ++m) {
          EXPECT_TRUE(found->layout.members[m].prints == again.members[m].prints) << m;
          EXPECT_EQ(found->layout.members[m].counters, again.members[m].counters) << m;
        }
      }
      AppState next = after;
      next.revision += 1;
      next.desktops[0].name += " renamed";
      auto then = printed ? snapshot_splices(found->layout, next, way.work) : snapshot_splices(after, found->layout, next);
      ASSERT_TRUE(then);
      if (then->fits) expect_layout_matches(next, apply_splices(spliced, then->splices), then->layout, "then");
    }
  }
}

// A text read back gives the layout its writer noted, also after commits
// spliced into it, so that the first commit after a start splices too; a
// text laid out otherwise gives none, and a layout of another state does
// not match.
TEST(SnapshotLayout, AStoredTextIsLaidOutAgainAsItWasWritten) {
  const auto expect_same = [](const SnapshotLayout& read, const SnapshotLayout& written, const std::string& where) {
    EXPECT_EQ(read.size, written.size) << where;
    ASSERT_EQ(read.members.size(), written.members.size()) << where;
    for (std::size_t m = 0; m < written.members.size(); ++m) {
      EXPECT_EQ(read.members[m].written, written.members[m].written) << where << ", member " << m;
      if (!written.members[m].written) continue;
      EXPECT_EQ(read.members[m].begin, written.members[m].begin) << where << ", member " << m;
      EXPECT_EQ(read.members[m].end, written.members[m].end) << where << ", member " << m;
      EXPECT_EQ(read.members[m].room_end, written.members[m].room_end) << where << ", member " << m;
      EXPECT_EQ(read.members[m].items, written.members[m].items) << where << ", member " << m;
    }
  };
  for (const AppState& state : {AppState::initial(), small_state(), AppState{}}) {
    SnapshotLayout written;
    const std::string text = laid_out_text(state, written);
    auto read = read_layout(text);
    ASSERT_TRUE(read);
    expect_same(*read, written, "as written");
    EXPECT_TRUE(layout_matches(*read, state));
  }
  // After splices: a memory, a message and an agent changed in their rooms.
  const AppState before = small_state();
  SnapshotLayout layout;
  const std::string text = laid_out_text(before, layout);
  AppState after = before;
  after.revision += 100;
  for (auto& [agent, memory] : after.agent_memories) memory.observed_revision = after.revision;
  after.messages.edit(2).body += " and a longer body";
  after.agents.edit(1).thread = "a thread";
  auto found = snapshot_splices(before, layout, after);
  ASSERT_TRUE(found && found->fits);
  const std::string spliced = apply_splices(text, found->splices);
  auto read = read_layout(spliced);
  ASSERT_TRUE(read);
  expect_same(*read, found->layout, "spliced");
  EXPECT_TRUE(layout_matches(*read, after));
  auto again = read_layout(spliced);
  ASSERT_TRUE(again);
  EXPECT_FALSE(layout_matches(*again, before)) << "the memories' revisions are another state's";
  // Laid out otherwise: the codec's text is, its members without room;
  // white space after a comma or in front of a memory's revision is not.
  EXPECT_TRUE(read_layout(json::to_json(before)));
  struct Case {
    const char* name;
    std::string text;
  };
  std::string spaced_element = text;
  spaced_element.insert(layout.members[12].items[1], " ");
  std::string spaced_counter = text;
  spaced_counter.insert(layout.members[13].items[0] + 38 + 2, " ");
  const Case refused[] = {
      {"pretty", json::to_pretty_text(json::to_value(before).value())},
      {"an element after a space", spaced_element},
      {"a memory's revision after a space", spaced_counter},
      {"cut short", text.substr(0, text.size() / 2)},
      {"followed by more", text + "x"},
  };
  for (const Case& c : refused) EXPECT_FALSE(read_layout(c.text)) << c.name;
}

TEST(SnapshotLayout, AMemberLeftOutOnOneSideHasNoSplices) {
  AppState before = small_state();
  before.workflow_jobs.clear();  // left out of the text when empty
  SnapshotLayout layout;
  laid_out_text(before, layout);
  AppState after = before;
  after.workflow_jobs.push_back(small_state().workflow_jobs.front());
  EXPECT_FALSE(snapshot_splices(before, layout, after));
  // Nor is a layout whose lists do not count the state's elements.
  EXPECT_FALSE(snapshot_splices(before, SnapshotLayout{}, after));
  SnapshotLayout other;
  laid_out_text(small_state(), other);
  EXPECT_FALSE(snapshot_splices(AppState::initial(), other, after));

  // By prints the same, and a layout without prints has none to go by.
  SnapshotLayout printed;
  laid_out_text(before, printed, true);
  EXPECT_FALSE(snapshot_splices(printed, after));
  EXPECT_TRUE(snapshot_splices(printed, before));
  EXPECT_FALSE(snapshot_splices(layout, before));
}

}  // namespace
}  // namespace zintu::store

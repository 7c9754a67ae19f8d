#include "zintu/domain/shared_list.h"

#include <algorithm>
#include <string>
#include <iterator>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zintu/domain/shared_list_json.h"
#include "zintu/domain/state.h"
#include "zintu/json/codec.h"

namespace zintu::domain {
namespace {

Message message(std::string body) {
  Message m;
  m.id = new_id();
  m.target = {MessageTarget::Agent{new_id()}};
  m.author = {MessageAuthor::User{}};
  m.body = std::move(body);
  return m;
}

// A copy shares the elements until one side changes; a change never shows
// on the other side, whichever side makes it.
TEST(SharedList, ACopySharesUntilEitherSideChanges) {
  SharedList<Message> list{message("a"), message("b")};
  const Message* first = &list[0];
  SharedList<Message> copy = list;
  EXPECT_TRUE(copy.shares(list));
  EXPECT_EQ(&copy[0], first);

  copy.push_back(message("c"));
  EXPECT_FALSE(copy.shares(list));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(&list[0], first);  // the original kept its elements

  SharedList<Message> other = list;
  list.edit(1).body = "changed";
  EXPECT_EQ(other[1].body, "b");
  EXPECT_EQ(list[1].body, "changed");

  // An element no other list shares changes in place.
  const Message* own = &list[1];
  list.edit(1).body = "again";
  EXPECT_EQ(&list[1], own);
  EXPECT_EQ(other[1].body, "b");
}

// The front two lists share is the run of elements, from the first, that
// both hold as the very same objects: it ends where a copy changed, removed
// or gave up a chunk, and elements appended on either side are not in it.
TEST(SharedList, TheSharedFrontEndsAtTheFirstChunkEitherSideChanged) {
  constexpr std::size_t kChunk = SharedList<Message>::kChunk;
  constexpr std::size_t kSize = 3 * kChunk + 2;
  struct Row {
    const char* name;
    void (*change)(SharedList<Message>& copy, SharedList<Message>& original);
    std::size_t front;
  };
  const Row rows[] = {
      {"a plain copy", [](SharedList<Message>&, SharedList<Message>&) {}, kSize},
      {"the copy appended to", [](SharedList<Message>& c, SharedList<Message>&) { c.push_back(message("new")); }, kSize},
      {"the original appended to",
       [](SharedList<Message>&, SharedList<Message>& o) { o.push_back(message("new")); }, kSize},
      {"both appended to",
       [](SharedList<Message>& c, SharedList<Message>& o) {
         o.push_back(message("one"));
         c.push_back(message("other"));
       },
       3 * kChunk},  // the copy's last chunk became its own
      {"the copy's last element removed", [](SharedList<Message>& c, SharedList<Message>&) { c.pop_back(); }, kSize - 1},
      {"an element of the second chunk changed",
       [](SharedList<Message>& c, SharedList<Message>&) { c.edit(kChunk + 1).body = "changed"; }, kChunk},
      {"the first element removed", [](SharedList<Message>& c, SharedList<Message>&) { c.erase(c.begin()); }, 0},
      {"the copy emptied", [](SharedList<Message>& c, SharedList<Message>&) { c.clear(); }, 0},
      {"the copy refilled with equal elements",
       [](SharedList<Message>& c, SharedList<Message>&) { c = std::vector<Message>(c.begin(), c.end()); }, 0},
  };
  for (const Row& row : rows) {
    std::vector<Message> items;
    for (std::size_t i = 0; i < kSize; ++i) items.push_back(message("m" + std::to_string(i)));
    SharedList<Message> original(std::move(items));
    SharedList<Message> copy = original;
    row.change(copy, original);
    EXPECT_EQ(copy.shared_front(original), row.front) << row.name;
    EXPECT_EQ(original.shared_front(copy), row.front) << row.name;
    for (std::size_t i = 0; i < row.front; ++i) ASSERT_EQ(&copy[i], &original[i]) << row.name << " at " << i;
  }
}

// Elements are shared in chunks: whatever a copy changes, adds or removes,
// every element outside the chunks it touched is the very object the other
// list holds, the elements of a touched chunk are copies of its own, and the
// list reads as a plain vector changed alike would, by position, iterator
// and in reverse (positions are found by search once chunks are not full).
TEST(SharedList, AChangeCopiesOnlyTheChunksItTouches) {
  constexpr std::size_t kChunk = SharedList<Message>::kChunk;
  static_assert(kChunk == 32, "the places below count chunks of 32");
  constexpr std::size_t kCount = 2 * kChunk + 8;  // two full chunks and one of 8
  std::vector<Message> items;
  for (std::size_t i = 0; i < kCount; ++i) items.push_back(message(std::to_string(i)));
  const SharedList<Message> kept = items;
  std::vector<std::string> bodies;
  for (const Message& m : items) bodies.push_back(m.body);
  using List = SharedList<Message>;
  using Model = std::vector<std::string>;
  struct Case {
    const char* what;
    void (*change)(List&);
    void (*model)(Model&);
    // Positions of the changed list whose elements must be its own copies.
    std::vector<std::pair<std::size_t, std::size_t>> own;
  };
  const Case cases[] = {
      {"one changed", [](List& l) { l.edit(40).body = "x"; }, [](Model& m) { m[40] = "x"; }, {{32, 64}}},
      {"the last changed", [](List& l) { l.edit_back().body = "x"; }, [](Model& m) { m.back() = "x"; }, {{64, 72}}},
      {"one appended in place", [](List& l) { l.push_back(message("a")); }, [](Model& m) { m.push_back("a"); }, {{72, 73}}},
      {"one inserted into a full chunk", [](List& l) { l.insert(l.begin() + 2, message("n")); },
       [](Model& m) { m.insert(m.begin() + 2, "n"); }, {{0, 33}}},
      {"one removed", [](List& l) { l.erase(l.begin() + 1); }, [](Model& m) { m.erase(m.begin() + 1); }, {{0, 31}}},
      {"a range across two chunks removed", [](List& l) { l.erase(l.begin() + 30, l.begin() + 34); },
       [](Model& m) { m.erase(m.begin() + 30, m.begin() + 34); }, {{0, 60}}},
      {"a whole chunk removed", [](List& l) { l.erase(l.begin() + 32, l.begin() + 64); },
       [](Model& m) { m.erase(m.begin() + 32, m.begin() + 64); }, {}},
      {"removed by a test",
       [](List& l) { EXPECT_EQ(l.erase_if([](const Message& m) { return m.body == "0" || m.body == "70"; }), 2u); },
       [](Model& m) { std::erase_if(m, [](const std::string& b) { return b == "0" || b == "70"; }); },
       {{0, 31}, {63, 70}}},
      {"the last dropped", [](List& l) { l.pop_back(); }, [](Model& m) { m.pop_back(); }, {}},
      {"two swapped", [](List& l) { l.swap_elements(1, 70); }, [](Model& m) { std::swap(m[1], m[70]); },
       {{0, 32}, {64, 72}}},
      {"everything removed", [](List& l) { l.erase(l.begin(), l.end()); }, [](Model& m) { m.clear(); }, {}},
  };
  for (const Case& c : cases) {
    List copy = kept;
    c.change(copy);
    Model want = bodies;
    c.model(want);
    EXPECT_FALSE(copy.shares(kept)) << c.what;
    EXPECT_EQ(kept, items) << c.what;  // the kept list unchanged
    ASSERT_EQ(copy.size(), want.size()) << c.what;
    EXPECT_EQ(copy.empty(), want.empty()) << c.what;
    EXPECT_EQ(static_cast<std::size_t>(copy.end() - copy.begin()), want.size()) << c.what;
    std::size_t i = 0;
    for (auto it = copy.begin(); it != copy.end(); ++it, ++i) {
      ASSERT_EQ(it->body, want[i]) << c.what << " at " << i;
      EXPECT_EQ(&copy[i], &*it) << c.what << " at " << i;
      EXPECT_EQ(&*(copy.begin() + static_cast<std::ptrdiff_t>(i)), &*it) << c.what << " at " << i;
      const bool own = std::any_of(c.own.begin(), c.own.end(), [i](auto r) { return r.first <= i && i < r.second; });
      const Message* same = nullptr;
      for (const Message& m : kept) same = m.body == it->body ? &m : same;
      if (own) {
        for (const Message& m : kept) EXPECT_NE(&*it, &m) << c.what << " at " << i;
      } else {
        EXPECT_EQ(&*it, same) << c.what << " at " << i;
      }
    }
    EXPECT_TRUE(std::equal(copy.rbegin(), copy.rend(), want.rbegin(), want.rend(),
                           [](const Message& m, const std::string& b) { return m.body == b; }))
        << c.what;
  }
}

// Lists sharing a chunk append apart: the first to append after the shared
// part builds in place, every other one appends to a copy of its part, and
// none sees what another appended.
TEST(SharedList, CopiesAppendApart) {
  std::vector<Message> items;
  for (int i = 0; i < 5; ++i) items.push_back(message(std::to_string(i)));
  SharedList<Message> kept = items;
  const Message* original = &kept[0];
  SharedList<Message> first = kept;
  SharedList<Message> second = kept;
  first.push_back(message("first"));
  second.push_back(message("second"));
  kept.push_back(message("kept"));
  const auto bodies = [](const SharedList<Message>& l) {
    std::vector<std::string> out;
    for (const Message& m : l) out.push_back(m.body);
    return out;
  };
  using Bodies = std::vector<std::string>;
  EXPECT_EQ(bodies(first), (Bodies{"0", "1", "2", "3", "4", "first"}));
  EXPECT_EQ(bodies(second), (Bodies{"0", "1", "2", "3", "4", "second"}));
  EXPECT_EQ(bodies(kept), (Bodies{"0", "1", "2", "3", "4", "kept"}));
  EXPECT_EQ(&first[0], original);  // appended in place
  EXPECT_NE(&second[0], original);  // appended to copies of their part
  EXPECT_NE(&kept[0], original);
  // Its last element dropped, the one list holding the chunk appends in its place.
  first.pop_back();
  first.push_back(message("again"));
  EXPECT_EQ(bodies(first).back(), "again");
  EXPECT_EQ(bodies(second).back(), "second");
}

// A test that removes nothing, and an element edited twice, copy nothing more.
TEST(SharedList, OnlyWhatChangesIsCopied) {
  std::vector<Message> items;
  for (std::size_t i = 0; i <= SharedList<Message>::kChunk; ++i) items.push_back(message(std::to_string(i)));
  const SharedList<Message> kept = items;
  SharedList<Message> copy = kept;
  EXPECT_EQ(copy.erase_if([](const Message&) { return false; }), 0u);
  EXPECT_TRUE(copy.shares(kept));
  const std::size_t last = items.size() - 1;  // alone in the second chunk
  Message& own = copy.edit(last);
  EXPECT_EQ(&copy.edit(last), &own);  // already its own: changed in place
  EXPECT_EQ(&copy[0], &kept[0]);
}

// Appending keeps every element where it was, so a reference read before
// stays valid, an element of the list itself appended again included.
TEST(SharedList, AppendingMovesNoElement) {
  SharedList<Message> list{message("0")};
  std::vector<const Message*> seen;
  for (std::size_t i = 1; i < 3 * SharedList<Message>::kChunk; ++i) {
    seen.push_back(&list.back());
    list.push_back(list.back());  // from an element of the list itself
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(&list[i], seen[i]) << i;
}

// Elements are reached for change only through edit(): reading never
// hands out a writable element that a copy could share.
static_assert(std::is_same_v<decltype(*std::declval<SharedList<Message>&>().begin()), const Message&>);
static_assert(std::is_same_v<decltype(std::declval<SharedList<Message>&>()[0]), const Message&>);
static_assert(std::is_same_v<decltype(std::declval<SharedList<Message>&>().back()), const Message&>);
static_assert(std::random_access_iterator<SharedList<Message>::const_iterator>);

TEST(SharedList, EqualityIsByValueWhateverIsShared) {
  const std::vector<Message> items{message("a"), message("b")};
  const SharedList<Message> a = items;
  const SharedList<Message> b = items;  // equal, not shared
  EXPECT_FALSE(a.shares(b));
  EXPECT_EQ(a, b);
  SharedList<Message> c = a;
  c.edit(0).body = "x";
  EXPECT_NE(a, c);
  EXPECT_EQ(SharedList<Message>{}, SharedList<Message>(std::vector<Message>{}));
  EXPECT_TRUE(SharedList<Message>{}.shares(SharedList<Message>{}));
}

// A state's messages read and write as the vector did, and a state read
// back holds a list of its own.
TEST(SharedList, StateMessagesKeepTheirJson) {
  AppState state;
  state.messages = {message("one \"quoted\""), message("two")};
  const std::vector<Message> plain(state.messages.begin(), state.messages.end());
  const std::string text = json::to_json(state);
  EXPECT_NE(text.find(json::to_json(plain)), std::string::npos);
  auto back = json::from_text<AppState>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messages, state.messages);
  EXPECT_FALSE(back->messages.shares(state.messages));
  EXPECT_EQ(json::to_value(*back).value(), json::to_value(state).value());
  EXPECT_EQ(json::fingerprint(back->messages), json::fingerprint(plain));
}

// Readers of a shared list on other threads see it unchanged while its
// holder changes its own copy.
TEST(SharedList, ReadersOfTheSharedElementsSeeThemUnchanged) {
  std::vector<Message> items;
  for (int i = 0; i < 200; ++i) items.push_back(message(std::to_string(i)));
  SharedList<Message> writer = items;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([seen = writer, items] { EXPECT_EQ(seen, items); });
  }
  for (int i = 0; i < 50; ++i) writer.edit(static_cast<std::size_t>(i)).body = "changed";
  writer.push_back(message("more"));
  writer.erase(writer.begin() + 60);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(writer[0].body, "changed");
}

}  // namespace
}  // namespace zintu::domain

#include "zintu/domain/shared_list.h"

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

// Elements are shared one by one: whatever a copy changes, adds or removes,
// every element it leaves alone is the very object the other list holds, and
// the changed one is a copy of its own.
TEST(SharedList, AChangeCopiesOnlyTheElementItChanges) {
  std::vector<Message> items;
  for (int i = 0; i < 8; ++i) items.push_back(message(std::to_string(i)));
  const SharedList<Message> kept = items;
  struct Case {
    const char* what;
    void (*change)(SharedList<Message>&);
    // For each element of the changed list, the place of the kept element
    // it must be (the same object), or -1 for one of its own.
    std::vector<int> same_as;
  };
  const Case cases[] = {
      {"one changed", [](SharedList<Message>& l) { l.edit(3).body = "x"; }, {0, 1, 2, -1, 4, 5, 6, 7}},
      {"the last changed", [](SharedList<Message>& l) { l.edit_back().body = "x"; }, {0, 1, 2, 3, 4, 5, 6, -1}},
      {"one appended", [](SharedList<Message>& l) { l.push_back(message("8")); }, {0, 1, 2, 3, 4, 5, 6, 7, -1}},
      {"one inserted", [](SharedList<Message>& l) { l.insert(l.begin() + 2, message("n")); }, {0, 1, -1, 2, 3, 4, 5, 6, 7}},
      {"one removed", [](SharedList<Message>& l) { l.erase(l.begin() + 1); }, {0, 2, 3, 4, 5, 6, 7}},
      {"two removed", [](SharedList<Message>& l) { l.erase(l.begin() + 5, l.begin() + 7); }, {0, 1, 2, 3, 4, 7}},
      {"removed by a test", [](SharedList<Message>& l) {
         EXPECT_EQ(l.erase_if([](const Message& m) { return m.body == "0" || m.body == "6"; }), 2u);
       }, {1, 2, 3, 4, 5, 7}},
      {"the last dropped", [](SharedList<Message>& l) { l.pop_back(); }, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SharedList<Message> copy = kept;
    c.change(copy);
    EXPECT_FALSE(copy.shares(kept)) << c.what;
    EXPECT_EQ(kept, items) << c.what;  // the kept list unchanged
    ASSERT_EQ(copy.size(), c.same_as.size()) << c.what;
    for (std::size_t i = 0; i < copy.size(); ++i) {
      if (c.same_as[i] >= 0) {
        EXPECT_EQ(&copy[i], &kept[static_cast<std::size_t>(c.same_as[i])]) << c.what << " at " << i;
      } else {
        for (const Message& m : kept) EXPECT_NE(&copy[i], &m) << c.what << " at " << i;
      }
    }
  }
}

// A test that removes nothing, and an element edited twice, copy nothing more.
TEST(SharedList, OnlyWhatChangesIsCopied) {
  const SharedList<Message> kept{message("a"), message("b")};
  SharedList<Message> copy = kept;
  EXPECT_EQ(copy.erase_if([](const Message&) { return false; }), 0u);
  EXPECT_TRUE(copy.shares(kept));
  Message& own = copy.edit(1);
  EXPECT_EQ(&copy.edit(1), &own);  // already its own: changed in place
  EXPECT_EQ(&copy[0], &kept[0]);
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

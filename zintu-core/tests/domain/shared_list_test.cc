#include "zintu/domain/shared_list.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  list.edit()[1].body = "changed";
  EXPECT_EQ(other[1].body, "b");
  EXPECT_EQ(list[1].body, "changed");

  // A list no other shares changes in place.
  const Message* own = &list[0];
  list.edit()[0].body = "again";
  EXPECT_EQ(&list[0], own);
}

TEST(SharedList, EqualityIsByValueWhateverIsShared) {
  const std::vector<Message> items{message("a"), message("b")};
  const SharedList<Message> a = items;
  const SharedList<Message> b = items;  // equal, not shared
  EXPECT_FALSE(a.shares(b));
  EXPECT_EQ(a, b);
  SharedList<Message> c = a;
  c.edit()[0].body = "x";
  EXPECT_NE(a, c);
  EXPECT_EQ(SharedList<Message>{}, SharedList<Message>(std::vector<Message>{}));
  EXPECT_TRUE(SharedList<Message>{}.shares(SharedList<Message>{}));
}

// A state's messages read and write as the vector did, and a state read
// back holds a list of its own.
TEST(SharedList, StateMessagesKeepTheirJson) {
  AppState state;
  state.messages = {message("one \"quoted\""), message("two")};
  std::vector<Message> plain = state.messages;
  const std::string text = json::to_json(state);
  EXPECT_NE(text.find(json::to_json(plain)), std::string::npos);
  auto back = json::from_text<AppState>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messages, state.messages);
  EXPECT_FALSE(back->messages.shares(state.messages));
  EXPECT_EQ(json::to_value(*back).value(), json::to_value(state).value());
  EXPECT_EQ(json::fingerprint(back->messages.items()), json::fingerprint(plain));
}

// Readers of a shared list on other threads see it unchanged while its
// holder changes its own copy.
TEST(SharedList, ReadersOfTheSharedElementsSeeThemUnchanged) {
  std::vector<Message> items;
  for (int i = 0; i < 200; ++i) items.push_back(message(std::to_string(i)));
  SharedList<Message> writer = items;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([seen = writer, items] { EXPECT_EQ(seen.items(), items); });
  }
  for (int i = 0; i < 50; ++i) writer.edit()[static_cast<std::size_t>(i)].body = "changed";
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(writer[0].body, "changed");
}

}  // namespace
}  // namespace zintu::domain

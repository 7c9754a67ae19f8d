// The repeat check of runtime reports answers as the journal query does,
// whoever wrote the journal and whatever a rollback brought back.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/repeat_filter.h"
#include "store_fixture.h"
#include "zintu/json/codec.h"
#include "zintu/store/rows.h"
#include "zintu/store/store.h"

namespace zintu::store::repeat_filter_test {
namespace {

using commands::RunOutcome;
using commands::RuntimeEvent;
using testing::FakeRules;

std::string body_of(RuntimeEvent event) { return json::to_json(event); }

std::string prepared(std::uint64_t prompt_bytes) {
  return body_of(RuntimeEvent{RuntimeEvent::AgentContextPrepared{
      Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value(),
      Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value(), false, prompt_bytes}});
}

class RepeatFilterTest : public testing::StoreFixture {
 protected:
  // Appends a journal row through `conn`, past the latest.
  void append(Connection& conn, std::string_view kind, std::string_view body, bool as_text = false) {
    const std::int64_t next = scalar("SELECT max(revision) FROM events") + 1;
    const Param value = as_text ? Param{Text{body}} : Param{Blob{body}};
    ASSERT_TRUE(execute(conn, "INSERT INTO events(revision, kind, body) VALUES(?1, ?2, ?3)",
                        {next, Text{kind}, value}));
  }

  // Every probe gets the journal query's own answer.
  void expect_journal_answers(std::string_view when) {
    for (const std::string& probe : probes_) {
      auto expected = runtime_body_exists(db(), probe);
      auto answered = store().repeats().holds(db(), probe);
      ASSERT_TRUE(expected && answered) << when;
      EXPECT_EQ(*answered, *expected) << when << ": " << probe;
    }
  }

  const std::vector<std::string> probes_ = {
      prepared(1),                       // a runtime row
      prepared(2),                       // a runtime row kept as text, which the query never matches
      prepared(3),                       // the same body under another kind
      prepared(4),                       // written and rolled back
      prepared(5),                       // scrubbed, then the scrub undone
      prepared(6),                       // written by another connection
      prepared(7),                       // written behind the back, then scrubbed and the scrub undone
      prepared(8),                       // never written
      prepared(1) + " ",                 // near repeats of the first
      prepared(1).substr(0, 40),
      R"({"AgentStarted":{"x":1}})",     // a report that is never dropped, journaled
      prepared(9),                       // written into a row in place
  };
};

TEST_F(RepeatFilterTest, AnswersAsTheJournalDoes) {
  const std::size_t first_queries = store().repeats().journal_queries();
  expect_journal_answers("empty journal");

  append(db(), "runtime", probes_[0]);
  append(db(), "runtime", probes_[1], true);
  append(db(), "command", probes_[2]);
  append(db(), "runtime", probes_[10]);
  expect_journal_answers("own rows");

  {
    auto tx = Transaction::begin_immediate(db());
    ASSERT_TRUE(tx);
    append(db(), "runtime", probes_[3]);
    expect_journal_answers("inside the transaction");
  }
  expect_journal_answers("rolled back");

  append(db(), "runtime", probes_[4]);
  const std::int64_t scrubbed = scalar("SELECT max(revision) FROM events");
  {
    auto tx = Transaction::begin_immediate(db());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(execute(db(), "UPDATE events SET kind = 'deleted-runtime', body = ?1 WHERE revision = ?2",
                        {Blob{"{}"}, scrubbed}));
    expect_journal_answers("scrubbed");
  }
  expect_journal_answers("scrub undone");

  // Another connection's rows: seen at once, and a scrub of them undone too.
  auto other = Connection::open(dir_.path("zintu.sqlite3"));
  ASSERT_TRUE(other);
  append(*other, "runtime", probes_[5]);
  expect_journal_answers("another connection's row");
  append(*other, "runtime", probes_[6]);
  const std::int64_t theirs = scalar("SELECT max(revision) FROM events");
  {
    auto tx = Transaction::begin_immediate(db());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(execute(db(), "UPDATE events SET kind = 'deleted-runtime', body = ?1 WHERE revision = ?2",
                        {Blob{"{}"}, theirs}));
    expect_journal_answers("their row scrubbed before it was seen");
  }
  expect_journal_answers("their row back");

  // The filter answers itself for a body no row can hold.
  const std::size_t before = store().repeats().journal_queries();
  EXPECT_FALSE(store().repeats().holds(db(), probes_[7]).value());
  EXPECT_EQ(store().repeats().journal_queries(), before);
  EXPECT_GT(before - first_queries, 0u);

  // A body written in place is not seen as it is written: the journal answers.
  const std::int64_t in_place = scalar("SELECT max(revision) FROM events") + 1;
  ASSERT_TRUE(execute(db(), "INSERT INTO events(revision, kind, body) VALUES(?1, 'runtime', zeroblob(?2))",
                      {in_place, static_cast<std::int64_t>(probes_[11].size())}));
  ASSERT_TRUE(write_blob_in_place(db(), "events", "body", in_place, probes_[11]));
  expect_journal_answers("written in place");
}

// A report undone with its whole transaction (a commit group given back to a
// command) and made again must not read the journal; a body that may still
// be in the journal keeps its hash, whatever undid the row that wrote it.
TEST_F(RepeatFilterTest, ATransactionRolledBackWholeLeavesNoHashBehind) {
  auto other = Connection::open(dir_.path("zintu.sqlite3"));
  ASSERT_TRUE(other);
  expect_journal_answers("before");  // the committed journal gathered once
  struct Case {
    std::string_view name;
    std::string body;
    std::function<void(const std::string&)> write;
    bool in_journal;
    bool asks_journal;
  };
  const auto within = [this](std::string_view begin, std::string_view end) {
    return [this, begin, end](const std::string& body) {
      ASSERT_TRUE(run_script(db(), begin));
      append(db(), "runtime", body);
      ASSERT_TRUE(run_script(db(), end));
    };
  };
  const Case cases[] = {
      {"rolled back whole", prepared(20), within("BEGIN IMMEDIATE", "ROLLBACK"), false, false},
      {"committed", prepared(21), within("BEGIN IMMEDIATE", "COMMIT"), true, true},
      {"undone to a savepoint, the rest committed", prepared(22),
       within("BEGIN IMMEDIATE; SAVEPOINT s", "ROLLBACK TO s; RELEASE s; COMMIT"), false, true},
      {"rolled back twice over", prepared(23),
       [&](const std::string& body) {
         within("BEGIN IMMEDIATE", "ROLLBACK")(body);
         within("BEGIN IMMEDIATE", "ROLLBACK")(body);
       },
       false, false},
      {"committed by another connection, then written here and rolled back", prepared(24),
       [&](const std::string& body) {
         append(*other, "runtime", body);
         within("BEGIN IMMEDIATE", "ROLLBACK")(body);
       },
       true, true},
      // The committed journal read again while the row written here was open.
      {"committed by another connection, written here, seen committed, rolled back", prepared(25),
       [&](const std::string& body) {
         append(*other, "runtime", body);
         ASSERT_TRUE(run_script(db(), "BEGIN IMMEDIATE"));
         append(db(), "runtime", body);
         ASSERT_TRUE(store().repeats().holds(db(), prepared(26)));
         ASSERT_TRUE(run_script(db(), "ROLLBACK"));
       },
       true, true},
  };
  for (const Case& c : cases) {
    c.write(c.body);
    const std::uint64_t before = store().repeats().journal_queries();
    auto held = store().repeats().holds(db(), c.body);
    ASSERT_TRUE(held) << c.name;
    EXPECT_EQ(*held, c.in_journal) << c.name;
    EXPECT_EQ(store().repeats().journal_queries() > before, c.asks_journal) << c.name;
  }
  expect_journal_answers("after");
}

TEST_F(RepeatFilterTest, RepeatsAreDroppedAcrossAReopen) {
  const commands::CommandEnvelope envelope{
      new_id(), commands::Action{commands::Action::SendMessage{FakeRules::agent_id(), "go"}}};
  ASSERT_TRUE(commit_command(store(), domain::Principal::user(), envelope));
  const RuntimeEvent done{RuntimeEvent::AgentFinished{FakeRules::agent_id(), envelope.id, RunOutcome::Completed, "ok"}};
  ASSERT_TRUE(commit_runtime_event(store(), done));
  const std::uint64_t after = revision();
  for (bool reopened : {false, true}) {
    if (reopened) reopen();
    ASSERT_TRUE(commit_runtime_event(store(), done)) << reopened;
    EXPECT_EQ(revision(), after) << reopened;
    // A near repeat is another report: the run has ended, so it is refused.
    RuntimeEvent other = done;
    std::get<RuntimeEvent::AgentFinished>(other.v).result = "ok ";
    auto refused = commit_runtime_event(store(), other);
    ASSERT_FALSE(refused) << reopened;
    EXPECT_EQ(refused.error().text(), "stale or inactive agent run");
  }
}

TEST_F(RepeatFilterTest, EveryDroppedReportIsWatched) {
  const Uuid a = new_id();
  const RuntimeEvent dropped[] = {
      RuntimeEvent{RuntimeEvent::AgentContextPrepared{a, a, true, 1}},
      RuntimeEvent{RuntimeEvent::AgentFinished{a, a, RunOutcome::Failed, std::nullopt}},
      RuntimeEvent{RuntimeEvent::WorkDelivered{a, a}},
      RuntimeEvent{RuntimeEvent::WorkDeliveryBlocked{a, a, "why"}},
  };
  for (const RuntimeEvent& event : dropped) {
    const std::string body = body_of(event);
    EXPECT_EQ(std::ranges::count_if(kRepeatedReportPrefixes, [&](std::string_view p) { return body.starts_with(p); }),
              1)
        << body;
  }
}

}  // namespace
}  // namespace zintu::store::repeat_filter_test

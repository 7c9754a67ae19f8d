// The table of sign-ins in progress and their cancellation, alone and through
// a committed RemoveAccount on a real host.
#include "sign_ins/sign_ins.h"

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "host/execute.h"
#include "test_support.h"
#include "zintu/store/command_rules.h"

namespace zintu::sign_ins::sign_ins_test {

using executor::open_host;

namespace {

using commands::Action;
using commands::CommandEnvelope;
using domain::Principal;

// Differs from kOther only in its first digit, so the two accounts are distinct keys in the table.
const Uuid kAccount = *Uuid::parse("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const Uuid kOther = *Uuid::parse("8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

// status and message of an entry
std::string seen(PendingSignIn& entry) {
  // Status and message are read under one hold of the entry's lock, so the text pairs values from
  // the same moment.
  std::lock_guard<std::mutex> held(entry.mu);
  return std::to_string(entry.status) + " " + entry.message;
}

TEST(SignInsTest, CancellationOfOneEntry) {
  PendingSignIn entry;
  entry.message = "Waiting for the browser";
  cancel_pending_sign_in(entry);
  EXPECT_EQ(seen(entry), "3 Sign-in cancelled.");
  // The exchange reads the flag and clears it, so the load after the second call can only see a
  // change made by that call.
  EXPECT_TRUE(entry.changed.exchange(false));
  cancel_pending_sign_in(entry);
  EXPECT_EQ(seen(entry), "3 Sign-in cancelled.");
  EXPECT_FALSE(entry.changed.load()) << "a second cancellation changes nothing";

  PendingSignIn ended;
  // A status of 1 marks an entry that has already ended; cancelling must leave its status, message
  // and flag as they are.
  ended.status = 1;
  ended.message = "Signed in";
  cancel_pending_sign_in(ended);
  EXPECT_EQ(seen(ended), "1 Signed in");
  EXPECT_FALSE(ended.changed.load());
}

TEST(SignInsTest, TheTableCancelsByAccountAndAtClose) {
  SignIns table;
  ASSERT_NE(table.transport(), nullptr);
  auto first = table.begin(kAccount, "one");
  // The result of each begin is kept, so an entry can still be read after another has replaced it.
  auto second = table.begin(kAccount, "two");
  EXPECT_EQ(seen(*first), "3 Sign-in cancelled.") << "a new sign-in of the account replaces the old";
  auto other = table.begin(kOther, "other");
  table.cancel(kAccount);
  EXPECT_EQ(seen(*second), "3 Sign-in cancelled.");
  EXPECT_EQ(seen(*other), "0 other");
  // Only the entry for kOther is still at status 0 here. After the close, begin still returns an
  // entry to read, but one already at status 3.
  table.close();
  EXPECT_EQ(seen(*other), "3 Sign-in cancelled.");
  auto late = table.begin(kAccount, "late");
  EXPECT_EQ(seen(*late), "3 Sign-in cancelled.") << "nothing starts once the table is closed";
}

TEST(SignInsTest, ACommittedRemoveAccountCancelsItsSignIn) {
  host::testing::TempDir tmp;
  // The rules pointer shares an empty owner, so it refers to the object from command_rules()
  // without ever deleting it.
  auto opened = executor::open_host(tmp.path() / "data",
                                std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
  ASSERT_TRUE(opened) << opened.error().report();
  host::Host& host = *opened->host;
  SignIns& sign_ins = *opened->sign_ins;
  domain::Account account;
  account.id = kAccount;
  account.label = "Work";
  const auto run = [&](const CommandEnvelope& envelope) {
    auto r = host::execute_command(host, Principal::user(), envelope);
    EXPECT_TRUE(r) << r.error().report();
    return r;
  };
  run(CommandEnvelope::create(Action{Action::UpsertAccount{account}}));
  auto pending = sign_ins.begin(kAccount, "Waiting for the browser");
  auto unrelated = sign_ins.begin(kOther, "Waiting");
  // The envelope is kept because sending this same one twice is what makes the second run a
  // replay.
  const CommandEnvelope remove = CommandEnvelope::create(Action{Action::RemoveAccount{kAccount}});
  run(remove);
  EXPECT_EQ(seen(*pending), "3 Sign-in cancelled.");
  EXPECT_EQ(seen(*unrelated), "0 Waiting");

  // Begun after the removal, so a replay that repeated the cancellation would turn this entry from
  // 0 to 3.
  auto again = sign_ins.begin(kAccount, "Signing in again");
  auto replayed = run(remove);
  ASSERT_TRUE(replayed && replayed->replayed);
  EXPECT_EQ(seen(*again), "0 Signing in again") << "a replayed command cancels nothing";
}

}  // namespace
}  // namespace zintu::sign_ins::sign_ins_test

// The automatic follow-up pass on a real store: snapshot handoffs, work
// deliveries, settling child notices and continuations, with a fake of the
// project folder services that gives each outcome; and the composition of
// the continuation prompt.
#include "agents/continuation.h"

#include <functional>

#include <gtest/gtest.h>

#include "agents/follow_ups.h"
#include "host_projects/lookups.h"
#include "host_projects/real_host.h"
#include "zintu/project_records/records.h"

namespace zintu::agents::continuation_test {
namespace {

using commands::Action;
using domain::Principal;
using domain::WorkSource;
using host_projects::HandBackOutcome;
using ContinuationOutcome = std::expected<HandBackOutcome, AppError>;

// ----- prompt composition -----

host::FollowUpNotice text_notice(std::string text, std::optional<std::uint64_t> peer_revision = std::nullopt) {
  // A fresh key for each notice keeps it from being taken for a repeat of another. The work member
  // stays unset, so the text is passed on as it is.
  return host::FollowUpNotice{.peer_revision = peer_revision, .text = std::move(text), .key = new_id()};
}

// Rebuilds the expected ending of a shortened prompt. The constant has no closing bracket, because
// the sentence about peer requests may still follow inside it; the bracket and line feed are added
// last.
std::string shortened_marker(std::optional<std::uint64_t> peer_after) {
  std::string marker(kShortenedFollowUp);
  if (peer_after) {
    marker += " Read every peer request with zintu_team after " + std::to_string(*peer_after) +
              ", following next_cursor while has_more; answer requests with MessageAgent, without acknowledgement "
              "loops.";
  }
  return marker + "]\n";
}

TEST(ContinuationPromptTest, ShortBatchesAreSentWholeAndLongOnesShortenedOnCharacterBoundaries) {
  // The cut positions depend on this length: with "]\n" the plain marker takes 159 bytes. A change
  // to its wording moves the cuts and is caught here first.
  EXPECT_EQ(kShortenedFollowUp.size(), 157u);
  EXPECT_EQ(compose_continuation_prompt({text_notice("0123456789")}), "0123456789\n");

  // Two texts that with their line feeds fill exactly 48,000 bytes.
  const std::string first(23999, 'a');
  // 23,999 bytes and a line feed are 24,000, so two texts fill the limit exactly and must go out
  // without a marker.
  std::string second(23999, 'b');
  EXPECT_EQ(compose_continuation_prompt({text_notice(first), text_notice(second)}), first + "\n" + second + "\n");

  // One byte more: each text gets an equal share, cut before a two-byte character.
  second = std::string(23998, 'b') + "\xc3\xa9";
  const std::string marker = shortened_marker(std::nullopt);
  // The texts now need 48,001 bytes. What the marker leaves is split evenly: (48,000 - 159) / 2 =
  // 23,920 bytes, one of which is the line feed, so 23,919 bytes of each text remain. The odd byte
  // of the division is left unused, and the prompt comes to 47,999.
  const std::size_t share = (48000 - marker.size()) / 2;
  std::string expected_second = second.substr(0, share - 1);
  if (static_cast<unsigned char>(expected_second.back()) == 0xc3) expected_second.pop_back();
  const std::string shortened = compose_continuation_prompt({text_notice(first), text_notice(second)});
  EXPECT_EQ(shortened, first.substr(0, share - 1) + "\n" + expected_second + "\n" + marker);
  EXPECT_LE(shortened.size(), 48000u);
  EXPECT_TRUE(shortened.ends_with("]\n"));

  // Multi-byte texts throughout: no character is split.
  std::string accents;
  while (accents.size() < 30000) accents += "\xc3\xa9";
  // Both texts have 30,000 bytes, so each is shortened to at most 23,919. That odd number falls
  // inside a two-byte character, and the cut has to move back to 23,918.
  const std::string cut = compose_continuation_prompt({text_notice(accents), text_notice(accents)});
  const std::size_t line = cut.find('\n');
  // Each character takes two bytes, so an odd position of the line feed would mean half a
  // character before it.
  EXPECT_EQ(line % 2, 0u) << "the first text ends on a character boundary";
  EXPECT_LE(cut.size(), 48000u);
}

TEST(ContinuationPromptTest, ThePeerSentenceNamesTheRevisionBeforeTheEarliestPeerMessage) {
  // Two of these already need 60,002 bytes, so each row below is shortened and gets the marker.
  const std::string big(30000, 'x');
  struct Case {
    std::vector<std::optional<std::uint64_t>> revisions;
    std::optional<std::uint64_t> named;
  };
  // The marker names the revision before the lowest one: with 12, none and 7 the lowest is 7, so
  // reading starts after 6. Revision 0 stays 0, since subtracting from an unsigned zero would wrap
  // round to a huge number. Without any peer revision the sentence is left out.
  const Case cases[] = {
      {{12, std::nullopt, 7}, 6},
      {{0, 5}, 0},
      {{std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<host::FollowUpNotice> batch;
    for (const auto& revision : c.revisions) batch.push_back(text_notice(big, revision));
    const std::string prompt = compose_continuation_prompt(batch);
    EXPECT_TRUE(prompt.ends_with(shortened_marker(c.named))) << c.revisions.size();
    EXPECT_LE(prompt.size(), 48000u);
  }

  // More notices than bytes of room: the marker alone.
  const std::vector<host::FollowUpNotice> crowd(48000, text_notice("n"));
  // The 47,841 bytes of room divided by 48,000 notices give a share of 0, not enough even for a
  // line feed, so no text is included at all.
  EXPECT_EQ(compose_continuation_prompt(crowd), shortened_marker(std::nullopt));
}

// ----- the pass -----

// Gives each outcome the pass acts on; `before_*` run inside a call, as a
// concurrent change would.
class FakeFollowUpProjects final : public FollowUpProjects {
 public:
  bool allowed = true;
  // Three answers are possible: a path, an empty optional for a workspace that is not available,
  // and an error.
  std::expected<std::optional<std::string>, AppError> copy = std::optional<std::string>("/copy");
  // The default outcome stands for nothing collected, which the pass treats as success.
  ContinuationOutcome hand_back = HandBackOutcome{};
  ContinuationOutcome collect = HandBackOutcome{};
  std::function<void()> before_copy;
  std::function<void()> before_hand_back;
  int hand_backs = 0;
  int collects = 0;

  // Held constant, so that a difference in the values compared by the worker's start must come
  // from the runtime or the host.
  std::uint64_t change_counter() override { return 0; }
  bool workspace_change_allowed(host::Host&, const Uuid&) override { return allowed; }
  std::expected<std::optional<std::string>, AppError> private_copy_path(host::Host&, const Uuid&) override {
    // The hook runs before the answer is read, so it can change the host's state, or the answer
    // itself, in the middle of a pass.
    if (before_copy) before_copy();
    return copy;
  }
  ContinuationOutcome hand_back_work(host::Host&, const Uuid&, const Uuid&) override {
    // Counted on entry, so calls that end in waiting or in an error are included.
    ++hand_backs;
    if (before_hand_back) before_hand_back();
    return hand_back;
  }
  ContinuationOutcome collect_child_work(host::Host&, const Uuid&) override {
    ++collects;
    return collect;
  }
};

// Builds a report that agrees with its outcome: conflicts are listed only for Conflict and an
// error is given only for Partial, while one file is applied in each case.
HandBackOutcome merged(projects::ApplyOutcome outcome) {
  projects::MergeReport report;
  report.outcome = outcome;
  report.applied = {"main.c"};
  if (outcome == projects::ApplyOutcome::Conflict) report.conflicts = {"lib.c"};
  if (outcome == projects::ApplyOutcome::Partial) report.error = "disk full";
  return HandBackOutcome{HandBackOutcome::Collected{std::move(report)}};
}

// Takes the summary from the production formatter, so that the expectations fix the sentences
// around it and not its own wording. The outcome must hold a collected report, or std::get throws.
std::string summary_of(const HandBackOutcome& outcome) {
  return projects::format_apply_summary(std::get<HandBackOutcome::Collected>(outcome.v).report);
}

class ContinuationTest : public host_projects::testing::RealHostTest {
 protected:
  host::AgentRuntime& runtime() { return *host_->agents; }
  // Runs a single pass on the test's own thread with the fake, so its effects are complete when
  // the call returns and no worker is needed.
  std::expected<void, AppError> pass() { return process_follow_ups(host_->agents, *host_, fake_); }
  void pass_ok() {
    auto passed = pass();
    // A fatal assertion leaves this helper only; the calling test goes on to its own checks.
    ASSERT_TRUE(passed) << passed.error().report();
  }
  std::vector<host::FollowUpNotice> pending_of(const Uuid& agent) {
    // The list is copied out while the lock is held, so the caller can inspect it after the lock
    // is released. An agent without an entry gives an empty list.
    auto held = runtime().lock_follow_ups();
    auto it = held->state.pending.find(agent);
    return it == held->state.pending.end() ? std::vector<host::FollowUpNotice>{} : it->second;
  }
  // The temporary lock lasts until the copy is made. Callers thus hold no lock and can run another
  // pass without blocking it.
  host::FollowUpState follow_ups() { return runtime().lock_follow_ups()->state; }
  std::optional<std::string> notice_of(const Uuid& agent) {
    // An agent without a live status and one whose status has no notice both give an empty
    // optional.
    auto status = runtime().live_run_status(agent);
    return status ? status->notice : std::nullopt;
  }
  std::deque<std::string> log_of(const Uuid& agent) {
    auto status = runtime().live_run_status(agent);
    return status ? status->log : std::deque<std::string>{};
  }
  //! The body of the agent's last message, when its run was started by one.
  std::string last_message(const Uuid& agent) {
    const domain::AppState s = state();
    // Searches from the newest message back, since an agent may have received several. No message
    // gives an empty string.
    for (auto it = s.messages.rbegin(); it != s.messages.rend(); ++it) {
      if (it->target == domain::MessageTarget{domain::MessageTarget::Agent{agent}}) return it->body;
    }
    return "";
  }
  //! A child of `parent` whose run ended; its parent holds a work notice for it.
  host_projects::testing::StartedWork finished_child(const Uuid& parent, host::WorkNotice::Outcome outcome) {
    const auto child = delegate(parent, "Child");
    // The run is ended before the notice is queued, as a parent waits for a child that is still
    // running.
    finish_run(child);
    // The key is the child's run, so a second notice for the same run is refused once this one has
    // been delivered.
    EXPECT_TRUE(host::queue_notice(
        runtime(), parent,
        host::FollowUpNotice{.key = child.run, .work = host::WorkNotice{outcome, child.lead, child.run}}));
    return child;
  }
  //! An idle lead of fresh work with a started run that ended.
  host_projects::testing::StartedWork idle_lead() {
    const auto work = start_work(main_, WorkSource{WorkSource::Fresh{}});
    finish_run(work);
    return work;
  }
  //! Work whose lead returned it and whose run ended.
  host_projects::testing::StartedWork returned_work() {
    const auto work = start_work(main_, WorkSource{WorkSource::Fresh{}});
    // Unlike a run that merely ends, this leaves the work in the Returning phase, where the pass
    // picks it up for hand-back.
    finish(work);
    return work;
  }
  domain::WorkPhase phase_of(const Uuid& task) {
    const domain::AppState s = state();
    // The phase is returned by value because the state is a local copy that ends with this method.
    return s.task(task)->work->phase;
  }
  std::optional<host::RunSlot> slot_of(const Uuid& agent) { return host_->runs->slot(agent); }

  //! A lead of work on a registered folder, idle, with a job on a snapshot of
  //! its copy that waits for activation.
  std::pair<host_projects::testing::StartedWork, host_projects::testing::StartedWork> snapshot_job() {
    const host_projects::FolderRecord folder = register_folder(tmp_.path() / "src");
    const auto lead = start_work(main_, WorkSource{WorkSource::Folder{folder.id}});
    // The lead's private copy must exist before its current snapshot can be taken below. A failed
    // call throws from value(), and an absent path fails the expectation.
    EXPECT_TRUE(host_projects::private_copy_path(projects(), *host_, lead.lead).value());
    enable_workflows();
    // The job names the lead as its source and the snapshot taken at this moment, and then waits
    // for activation.
    const auto job = start_job(lead.lead, WorkSource{WorkSource::Snapshot{lead.lead}},
                               host_projects::current_copy_snapshot(projects(), *host_, lead.lead).value());
    // The lead's run ends last, since the job is started in the lead's name; from here on nothing
    // of the lead's own holds the activation back.
    finish_run(lead);
    return {lead, job};
  }
  domain::WorkflowJob job_of(const Uuid& task) {
    const domain::AppState s = state();
    // The job must exist, as the search result is dereferenced without a check. It is returned by
    // value because the state is a local copy.
    return *std::ranges::find_if(s.workflow_jobs, [&](const domain::WorkflowJob& j) { return j.task == task; });
  }

  FakeFollowUpProjects fake_;
};

TEST_F(ContinuationTest, ASnapshotJobIsActivatedOnceItsParentHasStopped) {
  const auto [lead, job] = snapshot_job();
  // Read before the pass, because this identifier, fixed when the job was created, is expected to
  // become the job agent's run.
  const Uuid activation = job_of(job.task).activation;
  {
    // The reservation makes the parent look busy for as long as the guard lives. The end of this
    // block frees the slot for the second pass.
    auto parent_running = host_->runs->reserve(lead.lead, host::RunSlot{});
    ASSERT_TRUE(parent_running);
    // Uses the real project services instead of the fake, since the job agent's folder is to be
    // prepared from the parent's copy.
    auto passed = process_follow_ups(host_->agents, *host_, *host_follow_up_projects(service_.projects));
    ASSERT_TRUE(passed) << passed.error().report();
    // Waiting for the parent is no failure: the job stays pending, no notice is shown and no slot
    // is taken.
    EXPECT_TRUE(job_of(job.task).snapshot_pending);
    EXPECT_EQ(notice_of(job.lead), std::nullopt);
    EXPECT_FALSE(slot_of(job.lead));
  }
  auto passed = process_follow_ups(host_->agents, *host_, *host_follow_up_projects(service_.projects));
  ASSERT_TRUE(passed) << passed.error().report();
  EXPECT_FALSE(job_of(job.task).snapshot_pending);
  const domain::AppState s = state();
  EXPECT_EQ(s.agent(job.lead)->run, activation);
  EXPECT_TRUE(s.task(job.task)->workspace) << "the job agent's copy was prepared from the parent's";
  // The slot is reserved for exactly the activated run, so that only its start can take it over.
  EXPECT_EQ(slot_of(job.lead), (host::RunSlot{host::RunSlotKind::ReservedRun, activation}));
  EXPECT_FALSE(slot_of(lead.lead)) << "the parent's claim was released";
}

TEST_F(ContinuationTest, AStoppedOrReplayedActivationReservesNothing) {
  const auto [lead, job] = snapshot_job();
  // An empty optional without an error: the call works, but there is no folder to hand over.
  fake_.copy = std::optional<std::string>();
  pass_ok();
  EXPECT_EQ(notice_of(job.lead), "Snapshot handoff needs attention: Snapshot workspace is unavailable");
  // The job stays pending, so a later pass can try again, and neither the job's slot nor the
  // parent's is left claimed after the failure.
  EXPECT_TRUE(job_of(job.task).snapshot_pending);
  EXPECT_FALSE(slot_of(job.lead));
  EXPECT_FALSE(slot_of(lead.lead));

  // The activation commits elsewhere first; the pass's own commit is a replay.
  ASSERT_TRUE(host_projects::private_copy_path(projects(), *host_, job.lead).value());
  const Uuid activation = job_of(job.task).activation;
  fake_.copy = std::optional<std::string>("/copy");
  // The hook fires inside the pass, after it has chosen the job and before it commits. Its
  // envelope carries the activation identifier, so the pass's own commit under that identifier is
  // answered as a replay.
  fake_.before_copy = [&] {
    auto first = host::execute_command(
        *host_, Principal::agent(lead.lead),
        commands::CommandEnvelope{activation, Action{Action::ActivateWorkflowJob{.parent = lead.lead, .task = job.task}}});
    ASSERT_TRUE(first) << first.error().report();
  };
  pass_ok();
  EXPECT_FALSE(job_of(job.task).snapshot_pending);
  // Reserving on a replay would claim a slot for a run that another caller has already activated.
  EXPECT_FALSE(slot_of(job.lead)) << "a replay reserves nothing";
}

TEST_F(ContinuationTest, PendingNoticesBecomeOneSelfIssuedMessageWithItsRunReserved) {
  const auto lead = idle_lead();
  const Uuid first = new_id();
  // One notice is coordination only and the next is not. The batch must then count as ordinary
  // work, which the run mark below shows by its false.
  ASSERT_TRUE(host::queue_notice(runtime(), lead.lead,
                                 host::FollowUpNotice{.text = "first", .key = first, .coordination_only = true}));
  host::queue_host_notice(runtime(), lead.lead, new_id(), "second");
  // An older note stands here so that its removal by a successful continuation can be seen.
  runtime().set_status_note(lead.lead, "old note");

  pass_ok();
  const domain::AppState s = state();
  const domain::Agent* agent = s.agent(lead.lead);
  ASSERT_TRUE(agent->run);
  EXPECT_EQ(agent->status, domain::AgentStatus::Running);
  // The texts are joined in the order they were queued, each ended by a line feed.
  EXPECT_EQ(last_message(lead.lead), "first\nsecond\n");
  // The slot and the agent's state must name the same run, or the run could not take over its
  // reservation.
  EXPECT_EQ(slot_of(lead.lead), (host::RunSlot{host::RunSlotKind::ReservedRun, *agent->run}));
  const host::FollowUpState follow = follow_ups();
  EXPECT_FALSE(follow.pending.contains(lead.lead));
  EXPECT_FALSE(follow.wake.contains(lead.lead));
  EXPECT_EQ(follow.run_marks.at(lead.lead), (host::RunMark{false, *agent->run})) << "not every notice was coordination";
  // Both keys are remembered after the pending list is cleared; this is what refuses a repeat of
  // the first notice below.
  EXPECT_EQ(follow.delivered_keys.at(lead.lead).size(), 2u);
  EXPECT_EQ(notice_of(lead.lead), std::nullopt);
  EXPECT_FALSE(host::queue_notice(runtime(), lead.lead, host::FollowUpNotice{.text = "again", .key = first}))
      << "a delivered key is not queued again";
}

TEST_F(ContinuationTest, AClosingRuntimeChangesNothing) {
  const auto lead = idle_lead();
  ASSERT_TRUE(host::queue_notice(runtime(), lead.lead, host::FollowUpNotice{.text = "go on", .key = new_id()}));
  // Any committed command would move the revision, so an unchanged one shows that the pass wrote
  // nothing to the store.
  const std::uint64_t revision = state().revision;
  // Closing the run table before the pass means that no slot can be reserved, so the notice must
  // stay where it is.
  host_->runs->close();
  pass_ok();
  EXPECT_EQ(state().revision, revision);
  EXPECT_EQ(pending_of(lead.lead).size(), 1u);
  EXPECT_FALSE(slot_of(lead.lead));
}

TEST_F(ContinuationTest, AFullRunTableLeavesTheNoticesForThePassAfterARunEnds) {
  const auto lead = idle_lead();
  ASSERT_TRUE(host::queue_notice(runtime(), lead.lead, host::FollowUpNotice{.text = "go on", .key = new_id()}));
  std::vector<host::RunGuard> busy;
  // Sixteen reservations for unrelated agents fill the table. The guards are kept in the vector
  // because destroying one gives its slot back.
  for (int i = 0; i < 16; ++i) busy.push_back(host_->runs->reserve(new_id(), host::RunSlot{}).value());
  pass_ok();
  EXPECT_EQ(pending_of(lead.lead).size(), 1u);
  // A run that ends moves a value the worker's start compares.
  const host::FollowUpValues recorded = runtime().recorded_follow_up_values();
  // Dropping the last guard frees one slot, as the end of a run does.
  busy.pop_back();
  // The fake's counter is constant, so the difference comes from the freed slot. Without it the
  // retained notice would wait for some unrelated change.
  EXPECT_NE(current_follow_up_values(runtime(), *host_, fake_.change_counter()), recorded);
  pass_ok();
  EXPECT_TRUE(pending_of(lead.lead).empty());
  EXPECT_EQ(last_message(lead.lead), "go on\n");
}

TEST_F(ContinuationTest, AFailedCommitKeepsTheBatchAndSaysWhy) {
  const auto lead = idle_lead();
  ASSERT_TRUE(host::queue_notice(runtime(), lead.lead, host::FollowUpNotice{.text = "go on", .key = new_id()}));
  // No run may start while the agent's provider updates.
  commit(Principal::user(), Action{Action::UpdateProvider{state().agent(lead.lead)->config.provider}});
  // Taken after the provider update was committed, so that only a commit by the pass itself could
  // move it.
  const std::uint64_t revision = state().revision;

  pass_ok();
  EXPECT_EQ(state().revision, revision);
  EXPECT_EQ(pending_of(lead.lead).size(), 1u);
  // The slot is reserved before the message is committed, so a refused commit has to give it back.
  EXPECT_FALSE(slot_of(lead.lead));
  EXPECT_EQ(notice_of(lead.lead),
            "Could not queue automatic follow-up: This provider is updating; wait for it to finish before starting "
            "work; the wake is retained");
}

TEST_F(ContinuationTest, ALeadWaitsForItsRunningChildEvenWithOtherNotices) {
  const auto lead = idle_lead();
  const auto child = delegate(lead.lead, "Child");
  // The notice already says Completed while the child's slot is still taken below. The live slot
  // counts, not the notice.
  ASSERT_TRUE(host::queue_notice(
      runtime(), lead.lead,
      host::FollowUpNotice{.key = child.run,
                           .work = host::WorkNotice{host::WorkNotice::Outcome::Completed, child.lead, child.run}}));
  ASSERT_TRUE(host::queue_notice(runtime(), lead.lead, host::FollowUpNotice{.text = "unrelated", .key = new_id()}));
  {
    // The child's run is still live.
    auto running = host_->runs->reserve(child.lead, host::RunSlot{});
    ASSERT_TRUE(running);
    pass_ok();
    // The unrelated notice is held back as well: sending it alone would start the lead before its
    // child's files are collected.
    EXPECT_EQ(pending_of(lead.lead).size(), 2u);
    EXPECT_EQ(fake_.collects, 0);
    EXPECT_FALSE(slot_of(lead.lead));
  }
  finish_run(child);
  pass_ok();
  // One collection in total, made after the child had stopped; the earlier pass did not even ask.
  EXPECT_EQ(fake_.collects, 1);
  EXPECT_EQ(last_message(lead.lead),
            "Worker " + child.lead.to_string() + " finished run " + child.run.to_string() +
                " with Completed. Its attributed result is in your context.\nContinue the user's task using the "
                "attributed result.\nunrelated\n");
}

TEST_F(ContinuationTest, EachCollectionOutcomeOfAFinishedChild) {
  // Computed once from the same helper that builds the outcomes, so that the expected text cannot
  // drift from the report in the table.
  const std::string conflict_summary = summary_of(merged(projects::ApplyOutcome::Conflict));
  const std::string partial_summary = summary_of(merged(projects::ApplyOutcome::Partial));
  struct Case {
    std::string name;
    ContinuationOutcome outcome;
    // With {child} in place of the child's identifier; empty: nothing sent.
    std::string message_tail;
    // The same text is expected twice: as the notice shown for the lead and as the one left
    // pending in place of the work notice.
    std::string failure;
  };
  // A conflict still continues the lead, who is told to preserve it. A partial application or an
  // error stops the continuation. The wrapped error prints its context before its cause: "The work
  // has no managed private folder: disk full".
  const std::vector<Case> cases = {
      {"conflict", merged(projects::ApplyOutcome::Conflict),
       conflict_summary +
           "\nContinue in your private folder. Preserve unresolved conflicts; original-source application still "
           "requires local reviewed approval.\n",
       ""},
      {"partial", merged(projects::ApplyOutcome::Partial), "",
       "Automatic continuation stopped after child {child}. " + partial_summary},
      {"error", std::unexpected(AppError::wrap(AppError::from_text("disk full"), "The work has no managed private folder")),
       "",
       "Could not collect child {child}: The work has no managed private folder: disk full. Automatic continuation "
       "stopped; inspect the child's task and folder result."},
  };
  for (const Case& c : cases) {
    // A new lead for each row, so that a block or leftover notice from the row before cannot
    // affect it.
    const auto lead = idle_lead();
    // The child's run failed, yet its files are collected as for a completed one; the outcome only
    // changes the word in the message.
    const auto child = finished_child(lead.lead, host::WorkNotice::Outcome::Failed);
    fake_.collect = c.outcome;
    pass_ok();
    const auto fill = [&](std::string text) {
      const std::string id = child.lead.to_string();
      // Replaces the 7 characters of the placeholder until none is left. The loop ends because an
      // identifier contains no braces.
      for (std::size_t at; (at = text.find("{child}")) != std::string::npos;) text.replace(at, 7, id);
      return text;
    };
    if (!c.message_tail.empty()) {
      EXPECT_EQ(last_message(lead.lead), "Worker " + child.lead.to_string() + " finished run " +
                                             child.run.to_string() +
                                             " with Failed. Its attributed result is in your context.\n" +
                                             c.message_tail)
          << c.name;
      continue;
    }
    const std::vector<host::FollowUpNotice> left = pending_of(lead.lead);
    ASSERT_EQ(left.size(), 1u) << c.name;
    EXPECT_EQ(left[0].text, fill(c.failure)) << c.name;
    // The notice has lost its work part and is now plain text, so a later pass does not try the
    // same collection again.
    EXPECT_FALSE(left[0].work) << c.name;
    EXPECT_EQ(notice_of(lead.lead), fill(c.failure)) << c.name;
    // Blocked, because a batch made up only of the failure text would otherwise wake the lead
    // again with nothing to act on.
    EXPECT_TRUE(follow_ups().blocked.contains(lead.lead)) << c.name << ": its only notice failed";
    EXPECT_FALSE(slot_of(lead.lead)) << c.name;
  }

  // Waiting: one log line however often it is asked, and no continuation.
  const auto lead = idle_lead();
  const auto child = finished_child(lead.lead, host::WorkNotice::Outcome::Completed);
  // Waiting is neither success nor failure: the work notice is kept as it is, so that the
  // collection can be tried again.
  fake_.collect = HandBackOutcome{HandBackOutcome::Waiting{"Waiting for parent and child to stop"}};
  pass_ok();
  pass_ok();
  const std::string line =
      "Waiting to collect child " + child.lead.to_string() + ": Waiting for parent and child to stop";
  // Two passes met the same wait, but the line is logged once; repeating it on each pass would
  // crowd out the rest of the log.
  EXPECT_EQ(std::ranges::count(log_of(lead.lead), line), 1);
  ASSERT_EQ(pending_of(lead.lead).size(), 1u);
  EXPECT_TRUE(pending_of(lead.lead)[0].work);
}

TEST_F(ContinuationTest, ACancelledChildsNoticeSaysSoOnceTheChildHasStopped) {
  const auto lead = idle_lead();
  // The outcome of the notice decides here: the fake would report a successful collection if it
  // were asked.
  const auto child = finished_child(lead.lead, host::WorkNotice::Outcome::Cancelled);
  pass_ok();
  // Files of cancelled work are left where they are, so the collection must not be started at all.
  EXPECT_EQ(fake_.collects, 0);
  EXPECT_EQ(last_message(lead.lead), "Work by agent " + child.lead.to_string() +
                                         " was cancelled. Its files were not handed back. Continue the remaining "
                                         "work or report the cancellation.\n");
}

TEST_F(ContinuationTest, ReturnedWorkIsDeliveredOrBlockedAndItsLeadTold) {
  struct Case {
    std::string name;
    ContinuationOutcome outcome;
    // False means that the work ends up Blocked instead, and the tail then serves as the recorded
    // reason.
    bool delivered;
    // The lead's report after "Work {task} (Fix the parser) returned its result.\ndone\n".
    std::string report_tail;
  };
  const HandBackOutcome conflict = merged(projects::ApplyOutcome::Conflict);
  const HandBackOutcome partial = merged(projects::ApplyOutcome::Partial);
  // A conflict counts as delivered, since the files did arrive and the starter is told what to
  // preserve. A partial application does not, as some files may be missing.
  const std::vector<Case> cases = {
      {"nothing collected", HandBackOutcome{}, true,
       "Its files remain in its own work folder. Follow up with the work lead when more detail or changes are "
       "needed.\n"},
      {"conflict", conflict, true,
       summary_of(conflict) +
           "\nThe subtask files have been collected into your private work folder. Preserve any reported conflicts.\n"},
      {"partial", partial, false, summary_of(partial)},
  };
  for (const Case& c : cases) {
    const auto work = returned_work();
    // The outcome is set after the work has returned and before the pass, so each row is handled
    // by exactly one hand-back.
    fake_.hand_back = c.outcome;
    pass_ok();
    const domain::AppState after = state();
    const domain::Task* task = after.task(work.task);
    ASSERT_TRUE(task) << c.name;
    const std::string head = "Work " + work.task.to_string() + " (Fix the parser) ";
    if (c.delivered) {
      EXPECT_TRUE(std::holds_alternative<domain::WorkPhase::Delivered>(task->work->phase.v)) << c.name;
      EXPECT_EQ(log_of(work.lead).back(), "Work handed back") << c.name;
      // The message has the title, the lead's result "done" and the tail, closed by one more line
      // feed from joining the batch.
      EXPECT_EQ(last_message(main_), head + "returned its result.\ndone\n" + c.report_tail + "\n") << c.name;
    } else {
      const auto* blocked = std::get_if<domain::WorkPhase::Blocked>(&task->work->phase.v);
      ASSERT_TRUE(blocked) << c.name;
      EXPECT_EQ(blocked->reason, c.report_tail) << c.name;
      EXPECT_EQ(notice_of(work.lead), "Work handoff stopped. " + c.report_tail) << c.name;
      // The starter is told of the failure too, in words that do not claim a delivery, so that it
      // does not wait for a result that is not coming.
      EXPECT_EQ(last_message(main_), head + "needs inspection. Its handoff stopped: " + c.report_tail +
                                         ". No successful delivery is recorded. Other work can continue.\n")
          << c.name;
    }
    // The key is the work's run in both branches, so the starter is told once about it, whether it
    // was delivered or stopped.
    EXPECT_TRUE(follow_ups().delivered_keys.at(main_).contains(work.run)) << c.name;
    // The main agent's continuation run ends before the next case.
    const domain::AppState continued = state();
    const domain::Agent* main = continued.agent(main_);
    // The message just sent made the main agent run. Without this event it would still be running,
    // and the next row's message could not be sent.
    report(commands::RuntimeEvent::AgentFinished{.agent = main_, .run = *main->run, .result = "ok"});
    // The pass left a slot reserved for that run, and no real run starts here. Taking it over and
    // letting it go at once frees the main agent's slot for the next row.
    ASSERT_TRUE(host_->runs->take_reserved_run(main_, *main->run).value()) << c.name;
  }
}

TEST_F(ContinuationTest, AWaitingOrChangedHandBackRecordsNothing) {
  const auto work = returned_work();
  fake_.hand_back = HandBackOutcome{HandBackOutcome::Waiting{"Waiting for the work lead to stop"}};
  pass_ok();
  pass_ok();
  // The hand-back is asked for again on each pass, because the condition it waits for may have
  // ended meanwhile; only the log line is kept from repeating.
  EXPECT_EQ(fake_.hand_backs, 2);
  EXPECT_EQ(std::ranges::count(log_of(work.lead), "Waiting to hand back work: Waiting for the work lead to stop"), 1);
  // The work stays in Returning, which is what makes the next pass find it again.
  EXPECT_TRUE(std::holds_alternative<domain::WorkPhase::Returning>(phase_of(work.task).v));
  EXPECT_FALSE(host_->runs->slot(work.lead)) << "the launch claim was released";

  // The work is delivered by someone else between the hand-back and the reload.
  fake_.hand_back = merged(projects::ApplyOutcome::Partial);
  // The work is recorded as delivered during the hand-back call, so the state the pass chose it
  // from is out of date when the call returns.
  fake_.before_hand_back = [&] {
    report(commands::RuntimeEvent::WorkDelivered{.task = work.task, .run = work.run});
  };
  // Counted just before the pass, so that any notice it queues would show as a difference.
  const std::uint64_t queued = runtime().queued_notices();
  pass_ok();
  // The partial outcome would have blocked the work. It must not overwrite the delivery recorded
  // meanwhile, so the pass has to look at the phase again before it reports.
  EXPECT_TRUE(std::holds_alternative<domain::WorkPhase::Delivered>(phase_of(work.task).v));
  EXPECT_EQ(runtime().queued_notices(), queued) << "nobody is notified";
  EXPECT_EQ(notice_of(work.lead), std::nullopt);
}

TEST_F(ContinuationTest, WorkOfATerminalJobIsRecordedWithoutTellingItsStarter) {
  // Workflows are switched on before the job is started, as in the snapshot tests.
  enable_workflows();
  // Started by the main agent on fresh work, so that the terminal flag is what sets this apart
  // from the returned work above, whose starter is told.
  const auto job = started(commit(Principal::agent(main_),
                                  Action{Action::StartWorkflowJob{.parent = main_,
                                                                  .workflow = "Zintu mode",
                                                                  .name = "Job",
                                                                  .goal = "Fix the parser",
                                                                  .source = WorkSource{WorkSource::Fresh{}},
                                                                  .terminal = true}}));
  finish(job);
  // The baseline is taken after the job has finished, so notices from setting it up do not count.
  const std::uint64_t queued = runtime().queued_notices();
  pass_ok();
  // The fake's default outcome collects nothing, which still completes the delivery; being
  // terminal silences the notice, not the record.
  EXPECT_TRUE(std::holds_alternative<domain::WorkPhase::Delivered>(phase_of(job.task).v));
  EXPECT_EQ(runtime().queued_notices(), queued);
}

}  // namespace
}  // namespace zintu::agents::continuation_test

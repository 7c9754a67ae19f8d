// Forms and permission requests, through the commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "apply/desktops_fixture.h"

namespace zintu::apply::testing::form_actions_test {
namespace {

using A = commands::Action;
using commands::Effect;
using domain::AgentStatus;
using domain::EntityId;
using domain::Form;
using domain::FormAnswer;
using domain::FormField;
using domain::FormFieldKind;
using domain::FormPurpose;
using domain::FormStatus;
using domain::Permission;
using domain::Principal;

// A required text field and a number bounded to 0 through 10. Leaving out the name is refused even
// when the count is given; a count of "3" passes and "11" does not.
std::vector<FormField> questions() {
  FormField name{.name = "name", .label = "Name", .kind = FormFieldKind::Text, .required = true};
  FormField count{.name = "count", .label = "How many", .kind = FormFieldKind::Number};
  count.bounds.min = 0;
  count.bounds.max = 10;
  return {name, count};
}

// Desks whose worker asks through forms.
struct Asking : Desks {
  //! The worker asks for a form (or, with `permission`, for that level) and
  //! the new form's identifier is returned.
  Uuid ask(std::optional<Permission> permission = std::nullopt) {
    AnyAction action = permission ? AnyAction{A::RequestPermission{worker, *permission, "Needs the network"}}
                                  : AnyAction{A::RequestForm{worker, "Details", questions()}};
    auto receipt = run(Principal::agent(worker), std::move(action));
    EXPECT_TRUE(receipt) << receipt.error().report();
    return state.forms.back().id;
  }
  // The identifier must belong to a stored form, because the search result is dereferenced
  // directly. The reference points into the vector, so a later request that adds a form may
  // invalidate it.
  Form& form(Uuid id) { return *std::ranges::find(state.forms, id, &Form::id); }

};

const std::map<std::string, std::string> kAnswers{{"name", "Ada"}, {"count", "3"}};

// Follows one form through its life: created at revision 1, edited to 2, answered to 3. Each
// accepted change names the current revision and moves it on by one, so a caller who acts on an
// outdated view is refused.
TEST(Forms, RevisionsGuardEveryChange) {
  Asking d;
  auto receipt = d.run(Principal::agent(d.worker), A::RequestForm{d.worker, "Details", questions()});
  ASSERT_TRUE(receipt) << receipt.error().report();
  const Uuid id = d.state.forms.back().id;
  EXPECT_EQ(receipt->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Form, id)});
  EXPECT_TRUE(receipt->effects.empty());
  Form asked = d.form(id);
  EXPECT_EQ(asked.desktop, d.home);
  EXPECT_EQ(asked.requester, d.worker);
  EXPECT_EQ(asked.title, "Details");
  EXPECT_TRUE(domain::form_fields_eq(asked.fields, questions()));
  EXPECT_EQ(asked.purpose, FormPurpose{FormPurpose::Input{}});
  EXPECT_EQ(asked.revision, 1u);
  EXPECT_EQ(asked.status, FormStatus::Pending);
  EXPECT_FALSE(asked.answer);

  std::vector<FormField> fewer = questions();
  fewer.pop_back();
  auto updated = d.run(Principal::agent(d.worker), A::UpdateForm{id, 1, "Who?", fewer});
  ASSERT_TRUE(updated) << updated.error().report();
  EXPECT_TRUE(updated->created.empty() && updated->effects.empty());
  EXPECT_EQ(d.form(id).revision, 2u);
  EXPECT_EQ(d.form(id).title, "Who?");
  EXPECT_EQ(d.form(id).fields.size(), 1u);
  EXPECT_EQ(d.form(id).status, FormStatus::Pending);

  const std::map<std::string, std::string> answers{{"name", "Ada"}};
  // The form is now at revision 2, so naming 1 stands for someone who has not seen the edit.
  // Answer and update are both held to this rule.
  expect_refused(d, Principal::user(), A::AnswerForm{id, 1, answers}, "stale form revision", "answer at revision 1");
  expect_refused(d, Principal::agent(d.worker), A::UpdateForm{id, 1, "Again", fewer}, "stale form revision",
                 "update at revision 1");
  auto answered = d.run(Principal::user(), A::AnswerForm{id, 2, answers});
  ASSERT_TRUE(answered) << answered.error().report();
  const FormAnswer answer{FormAnswer::Fields{answers}};
  EXPECT_EQ(answered->effects, only(Effect::FormAnswered{id, d.worker, answer}));
  EXPECT_EQ(d.form(id).revision, 3u);
  EXPECT_EQ(d.form(id).status, FormStatus::Answered);
  EXPECT_EQ(d.form(id).answer, answer);

  // An answered form is final, whatever revision is named.
  expect_refused(d, Principal::user(), A::AnswerForm{id, 3, answers}, "form is already answered", "answer again");
  // Revision 3 is the current one, so these refusals come from the answered status and not from a
  // stale number.
  expect_refused(d, Principal::agent(d.worker), A::UpdateForm{id, 3, "Late", fewer}, "form is already answered",
                 "update after the answer");
  expect_refused(d, Principal::user(), A::AnswerForm{new_id(), 1, answers}, "form missing", "unknown form");
}

// Each row is one bad command against the same starting state: a pending input form and a pending
// permission request, both at revision 1 and both asked for by the worker.
TEST(Forms, Refusals) {
  Asking shape;
  const Uuid input = shape.ask();
  const Uuid permission = shape.ask(Permission::FullAccess);
  const Principal worker = Principal::agent(shape.worker);
  struct Row {
    const char* name;
    Principal who;
    AnyAction action;
    std::string message;
  };
  // Apart from the fault it names, an answer row is kept valid. With count "3" alone, for example,
  // the revision is current and the count lies within bounds, so what is left to refuse is the
  // missing name.
  const Row rows[] = {
      {"parent asks for its child", Principal::agent(shape.home_main), A::RequestForm{shape.worker, "t", questions()},
       "agent ownership denied"},
      {"unknown agent", Principal::user(), A::RequestForm{new_id(), "t", questions()}, "agent does not exist"},
      {"no fields", worker, A::RequestForm{shape.worker, "t", {}}, "forms require 1..=64 fields"},
      {"update by another agent", Principal::agent(shape.home_main), A::UpdateForm{input, 1, "t", questions()},
       "agent ownership denied"},
      {"update without fields", worker, A::UpdateForm{input, 1, "t", {}}, "forms require 1..=64 fields"},
      {"update a permission request", worker, A::UpdateForm{permission, 1, "t", questions()},
       "permission requests cannot be edited"},
      {"the requester answers", worker, A::AnswerForm{input, 1, kAnswers}, "requires user or authorized device"},
      {"answer a permission request", Principal::user(), A::AnswerForm{permission, 1, {}},
       "permission requests need explicit approval"},
      {"unknown field", Principal::user(), A::AnswerForm{input, 1, {{"name", "Ada"}, {"colour", "red"}}},
       "unknown answer field"},
      {"required field left out", Principal::user(), A::AnswerForm{input, 1, {{"count", "3"}}},
       "missing required answer"},
      {"number out of bounds", Principal::user(), A::AnswerForm{input, 1, {{"name", "Ada"}, {"count", "11"}}},
       "numeric answer outside bounds"},
  };
  for (const Row& row : rows) {
    // A copy keeps the rows independent of each other and retains the identifiers they refer to; a
    // newly constructed fixture would have different ones.
    Asking d = shape;
    expect_refused(d, row.who, row.action, row.message, row.name);
  }
  // A device that controls the desktop answers for its person.
  Asking d = shape;
  // The same answer was refused when the requesting worker gave it, so what makes the difference
  // here is who answers.
  auto receipt = d.run(Principal::device(d.manager), A::AnswerForm{input, 1, kAnswers});
  EXPECT_TRUE(receipt) << receipt.error().report();
}

// The limit counts what is still pending, with plain forms and permission requests in one total.
// Traced: 32 are asked, a 33rd of either kind is refused, one answer leaves 31, one more makes 32,
// and the next is refused again.
TEST(Forms, AtMost32PendingPerAgent) {
  Asking d;
  std::vector<Uuid> forms;
  for (int i = 0; i < 32; ++i) forms.push_back(d.ask());
  const std::string kLimit = "pending form limit reached";
  expect_refused(d, Principal::agent(d.worker), A::RequestForm{d.worker, "33rd", questions()}, kLimit, "33rd form");
  expect_refused(d, Principal::agent(d.worker), A::RequestPermission{d.worker, Permission::FullAccess, "33rd"},
                 kLimit, "33rd request");
  // Another agent's forms are counted apart.
  EXPECT_TRUE(d.run(Principal::agent(d.home_main), A::RequestForm{d.home_main, "mine", questions()}));
  // Answering one makes room again.
  ASSERT_TRUE(d.run(Principal::user(), A::AnswerForm{forms.front(), 1, kAnswers}));
  EXPECT_TRUE(d.run(Principal::agent(d.worker), A::RequestForm{d.worker, "33rd", questions()}));
  expect_refused(d, Principal::agent(d.worker), A::RequestForm{d.worker, "34th", questions()}, kLimit, "34th form");
}

// An agent whose assigned work is blocked, returning or delivered may not ask for input or for
// more permission. Both kinds of request follow the same rule, so each phase is tried with each
// kind.
TEST(Forms, RequestsUnderClosedWorkAreRefused) {
  struct Row {
    const char* name;
    domain::WorkPhase phase;
    std::string message;
  };
  const Row rows[] = {
      {"blocked", {domain::WorkPhase::Blocked{{new_id(), "s"}, "waiting"}}, "work is blocked and accepts no new starts"},
      {"returning", {domain::WorkPhase::Returning{{new_id(), "s"}}}, "work is returning and accepts no new starts"},
      {"delivered", {domain::WorkPhase::Delivered{{new_id(), "s"}}}, "work is delivered and accepts no new starts"},
  };
  for (const Row& row : rows) {
    Asking d;
    d.give_work(d.worker, row.phase);
    // The first half of each pair is both a label and the expected error text, since the refusal
    // comes in two layers: the kind of request as the context, and the work rule as its one cause.
    for (auto [context, action] :
         {std::pair{"form request", AnyAction{A::RequestForm{d.worker, "t", questions()}}},
          std::pair{"permission request", AnyAction{A::RequestPermission{d.worker, Permission::FullAccess, "r"}}}}) {
      // Compared by hand because expect_refused looks at the error text and not at the causes
      // beneath it.
      const domain::AppState before = d.state;
      auto result = d.run(Principal::agent(d.worker), action);
      ASSERT_FALSE(result) << row.name << " " << context;
      EXPECT_EQ(result.error().text(), context) << row.name;
      EXPECT_EQ(result.error().causes(), std::vector<std::string>{row.message}) << row.name;
      EXPECT_TRUE(d.state == before) << row.name;
    }
  }
  // Open work passes; the work rule binds the agent, not the user asking for it.
  Asking open;
  open.give_work(open.worker, {domain::WorkPhase::Open{}});
  EXPECT_TRUE(open.run(Principal::agent(open.worker), A::RequestForm{open.worker, "t", questions()}));
  Asking blocked;
  blocked.give_work(blocked.worker, {domain::WorkPhase::Blocked{{new_id(), "s"}, "waiting"}});
  EXPECT_TRUE(blocked.run(Principal::user(), A::RequestForm{blocked.worker, "t", questions()}));
}

// ----- permission requests -----

TEST(Permissions, ARequestMustRaiseThePermission) {
  Asking d;  // the worker has Workspace
  // An equal level is no increase either. From Workspace, requests for Workspace and ReadOnly are
  // refused, while FullAccess is accepted below.
  const char* kRaise = "permission request must increase permission";
  expect_refused(d, Principal::agent(d.worker), A::RequestPermission{d.worker, Permission::Workspace, "same"}, kRaise,
                 "same level");
  expect_refused(d, Principal::agent(d.worker), A::RequestPermission{d.worker, Permission::ReadOnly, "lower"}, kRaise,
                 "lower level");
  expect_refused(d, Principal::agent(d.home_main), A::RequestPermission{d.worker, Permission::FullAccess, "r"},
                 "agent ownership denied", "for another agent");

  // Changed before the request, so the later comparison with the form's purpose shows that the
  // request records the agent's configuration at that moment and not just the level wanted.
  d.agent(d.worker).config.model = "large";
  auto receipt = d.run(Principal::agent(d.worker), A::RequestPermission{d.worker, Permission::FullAccess, "Deploy"});
  ASSERT_TRUE(receipt) << receipt.error().report();
  const Form& form = d.state.forms.back();
  EXPECT_EQ(receipt->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Form, form.id)});
  EXPECT_TRUE(receipt->effects.empty());
  EXPECT_EQ(form.title, "Deploy");
  EXPECT_TRUE(form.fields.empty());
  EXPECT_EQ(form.purpose, (FormPurpose{FormPurpose::Permission{Permission::FullAccess, d.agent(d.worker).config}}));
  EXPECT_EQ(form.revision, 1u);
  EXPECT_EQ(form.status, FormStatus::Pending);
}

// Approval sets the new level in the agent's configuration and drops its thread and provider
// session, so no session begun under the old level is left to resume.
TEST(Permissions, ApprovalRaisesAndStartsAFreshSession) {
  Asking d;
  const Uuid id = d.ask(Permission::FullAccess);
  // Filled in first, as an empty field would prove nothing about clearing. Both lie outside the
  // configuration, so setting them after the request does not make it stale.
  d.agent(d.worker).thread = "thread-1";
  d.agent(d.worker).provider_session = "session-1";
  auto receipt = d.run(Principal::device(d.approver), A::ApprovePermission{id, 1, true});
  ASSERT_TRUE(receipt) << receipt.error().report();
  EXPECT_EQ(receipt->effects, only(Effect::PermissionResolved{d.worker, Permission::FullAccess, true}));
  EXPECT_EQ(d.agent(d.worker).config.permission, Permission::FullAccess);
  EXPECT_FALSE(d.agent(d.worker).thread);
  EXPECT_FALSE(d.agent(d.worker).provider_session);
  EXPECT_EQ(d.form(id).answer, FormAnswer{FormAnswer::Permission{true}});
  EXPECT_EQ(d.form(id).status, FormStatus::Answered);
  EXPECT_EQ(d.form(id).revision, 2u);
  // Approving moved the form from revision 1 to 2, so the second attempt names the current
  // revision and is refused for being answered.
  expect_refused(d, Principal::user(), A::ApprovePermission{id, 2, true}, "form is already answered", "twice");
}

// A denial grants nothing, so it is accepted even while the agent runs, and its status, run and
// thread stay as they were. Approval in the same state is refused until the agent is stopped.
TEST(Permissions, DenialLeavesTheAgentAlone) {
  Asking d;
  const Uuid id = d.ask(Permission::FullAccess);
  d.agent(d.worker).status = AgentStatus::Running;
  d.agent(d.worker).run = new_id();
  d.agent(d.worker).thread = "thread-1";
  expect_refused(d, Principal::user(), A::ApprovePermission{id, 1, true},
                 "stop agent before approving permission expansion", "approve while running");
  const domain::Agent before = d.agent(d.worker);
  // The refused approval must not have used up the request: the denial still names revision 1 and
  // is accepted.
  auto receipt = d.run(Principal::user(), A::ApprovePermission{id, 1, false});
  ASSERT_TRUE(receipt) << receipt.error().report();
  EXPECT_EQ(receipt->effects, only(Effect::PermissionResolved{d.worker, Permission::FullAccess, false}));
  EXPECT_EQ(d.agent(d.worker), before);
  EXPECT_EQ(d.form(id).answer, FormAnswer{FormAnswer::Permission{false}});
}

// A request is tied to the agent configuration it was made under. Once the model or the permission
// changes, the user can neither approve nor deny it, because it no longer describes the agent.
TEST(Permissions, ApprovalRefusals) {
  Asking shape;
  const Uuid input = shape.ask();
  const Uuid request = shape.ask(Permission::FullAccess);
  struct Row {
    const char* name;
    Principal who;
    Uuid form;
    bool approve;
    std::string message;
    // Optional change to the row's copy before the command; null leaves the state as it is. A
    // plain function pointer is enough because the lambdas capture nothing.
    void (*setup)(Asking&) = nullptr;
  };
  const char* kStale = "stale permission request config";
  const Row rows[] = {
      {"an input form", Principal::user(), input, true, "not a permission request"},
      {"the requester", Principal::agent(shape.worker), request, true, "requires user or authorized device"},
      {"model changed, approve", Principal::user(), request, true, kStale,
       [](Asking& a) { a.agent(a.worker).config.model = "other"; }},
      {"model changed, deny", Principal::user(), request, false, kStale,
       [](Asking& a) { a.agent(a.worker).config.model = "other"; }},
      {"permission changed, deny", Principal::user(), request, false, kStale,
       [](Asking& a) { a.agent(a.worker).config.permission = Permission::ReadOnly; }},
  };
  for (const Row& row : rows) {
    Asking d = shape;
    // Runs before expect_refused takes its own copy, so the change counts as part of the starting
    // state and not as something the refused command did.
    if (row.setup != nullptr) row.setup(d);
    expect_refused(d, row.who, A::ApprovePermission{row.form, 1, row.approve}, row.message, row.name);
  }
}

}  // namespace
}  // namespace zintu::apply::testing::form_actions_test

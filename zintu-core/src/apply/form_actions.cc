// The reducer's cases for forms and permission requests. A form is asked by an
// agent and answered once by a person; every change names the form revision
// it saw, so an answer never lands on a form that changed under the person.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "apply/cases.h"
#include "zintu/access/access.h"
#include "zintu/validation/validation.h"

namespace zintu::apply {

using commands::Action;
using domain::Form;
using domain::FormAnswer;
using domain::FormPurpose;
using domain::Principal;

namespace {

// More pending forms than this from one agent would flood the person it asks.
constexpr std::size_t kMaxPendingForms = 32;

// The pointer aims into the vector, so it must not be used after a form is added or removed.
Form* find_form(std::vector<Form>& forms, Uuid id) {
  auto it = std::ranges::find(forms, id, &Form::id);
  return it == forms.end() ? nullptr : &*it;
}

// The order of the tests decides which error a late caller sees. A form at revision 1 that gets
// answered moves to 2; a second answer still naming 1 is told that the form is already answered,
// not that its revision is stale.
[[nodiscard]] std::expected<Form*, AppError> find_pending_form(std::vector<Form>& forms, Uuid id, std::uint64_t expected_revision) {
  Form* form = find_form(forms, id);
  if (form == nullptr) return fail("form missing");
  if (form->status != domain::FormStatus::Pending) return fail("form is already answered");
  if (form->revision != expected_revision) return fail("stale form revision");
  return form;
}

// Shared by form and permission requests. It doesn't check the principal's access or the fields,
// so callers must have done what applies to them. The desktop is taken from the requesting agent,
// so a form can't be filed under another one.
[[nodiscard]] Outcome create_form(Case& c, Uuid requester, std::string title, std::vector<domain::FormField> fields,
                    FormPurpose purpose) {
  const domain::Agent* agent = c.state.agent(requester);
  if (agent == nullptr) return fail("requester missing");
  const auto pending = std::ranges::count_if(c.state.forms, [&](const Form& f) {
    return f.requester == requester && f.status == domain::FormStatus::Pending;
  });
  // Counted before the new form is added: with 31 pending the request makes the 32nd, and with 32
  // it is refused. Answered forms don't count, so each answer frees a place.
  if (static_cast<std::size_t>(pending) >= kMaxPendingForms) return fail("pending form limit reached");
  Form form{
      .id = new_id(),
      .desktop = agent->desktop,
      .requester = requester,
      .title = std::move(title),
      .fields = std::move(fields),
      .purpose = std::move(purpose),
      .revision = 1,
      .status = domain::FormStatus::Pending,
      .answer = std::nullopt,
  };
  // The identifier is reported before the form is moved into the list.
  c.created(domain::EntityId::Kind::Form, form.id);
  c.state.forms.push_back(std::move(form));
  return {};
}

// Expects a form already found to be pending. Raising the revision makes the answer a change like
// any other, so whoever still holds the earlier number no longer matches.
void set_form_answer(Form& form, FormAnswer answer) {
  form.answer = std::move(answer);
  form.status = domain::FormStatus::Answered;
  form.revision += 1;
}

// An agent asking for something opens a new request under its own work.
[[nodiscard]] Outcome check_requester_work(const Case& c, std::string_view context) {
  // Principals of other kinds have no work of their own to test, so they pass.
  if (c.principal.kind != Principal::Kind::Agent) return {};
  return check_starts(c.state, c.principal.id, false, context);
}

}  // namespace

[[nodiscard]] Outcome apply_case(Case& c, const Action::RequestForm& a) {
  if (auto ok = access::authorize_agent_access(c.state, c.principal, a.agent, false); !ok) return ok;
  if (auto ok = check_requester_work(c, "form request"); !ok) return ok;
  // Only input forms need this; a permission request is created with no fields at all.
  if (auto valid = validation::validate_form_fields(a.fields); !valid) return valid;
  return create_form(c, a.agent, a.title, a.fields, {FormPurpose::Input{}});
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::UpdateForm& a) {
  // The form is found before access is checked because the agent whose access matters is named in
  // the form itself.
  auto form = find_pending_form(c.state.forms, a.form, a.expected_revision);
  if (!form) return std::unexpected(std::move(form.error()));
  if (auto ok = access::authorize_agent_access(c.state, c.principal, (*form)->requester, false); !ok) return ok;
  // A permission request is tied to the permission and configuration recorded when it was made, so
  // it is answered as it stands or not at all.
  if (!std::holds_alternative<FormPurpose::Input>((*form)->purpose.v)) {
    return fail("permission requests cannot be edited");
  }
  // Checked before the first assignment, so a refused edit leaves title, fields and revision
  // alone. An accepted one moves the revision, say from 1 to 2, and an answer written against 1 is
  // then refused as stale.
  if (auto valid = validation::validate_form_fields(a.fields); !valid) return valid;
  (*form)->title = a.title;
  (*form)->fields = a.fields;
  (*form)->revision += 1;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::AnswerForm& a) {
  auto form = find_pending_form(c.state.forms, a.form, a.expected_revision);
  if (!form) return std::unexpected(std::move(form.error()));
  Form& f = **form;
  if (auto ok = access::authorize_user_or_device(c.state, c.principal, f.desktop); !ok) return ok;
  // Keeps permission requests on the ApprovePermission path, which has its own access check and
  // compares the agent's configuration.
  if (!std::holds_alternative<FormPurpose::Input>(f.purpose.v)) {
    return fail("permission requests need explicit approval");
  }
  // These are the fields the person saw, because the revision has already matched.
  if (auto valid = validation::validate_form_answers(f.fields, a.answers); !valid) return valid;
  // One value goes into both the form and the effect, so what is stored and what the agent is told
  // can't differ.
  const FormAnswer answer{FormAnswer::Fields{a.answers}};
  set_form_answer(f, answer);
  c.yield(commands::Effect::FormAnswered{.form = f.id, .agent = f.requester, .answer = answer});
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RequestPermission& a) {
  if (auto ok = access::authorize_agent_access(c.state, c.principal, a.agent, false); !ok) return ok;
  if (auto ok = check_requester_work(c, "permission request"); !ok) return ok;
  const domain::Agent* agent = c.state.agent(a.agent);
  if (agent == nullptr) return fail("agent missing");
  // ReadOnly < Workspace < FullAccess: only a wider permission is worth asking for.
  if (a.permission <= agent->config.permission) return fail("permission request must increase permission");
  // The whole configuration is kept, not just the permission, so that any change to it before the
  // decision makes the request stale.
  return create_form(c, a.agent, a.reason, {},
                     {FormPurpose::Permission{.permission = a.permission, .config_at_request = agent->config}});
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::ApprovePermission& a) {
  auto form = find_pending_form(c.state.forms, a.form, a.expected_revision);
  if (!form) return std::unexpected(std::move(form.error()));
  Form& f = **form;
  if (auto ok = access::authorize_permission_approval(c.state, c.principal, f.desktop); !ok) return ok;
  const auto* request = std::get_if<FormPurpose::Permission>(&f.purpose.v);
  if (request == nullptr) return fail("not a permission request");
  domain::Agent* agent = c.state.agent(f.requester);
  if (agent == nullptr) return fail("agent missing");
  // A decision is about the configuration the agent asked from, for denial too.
  if (agent->config != request->config_at_request) return fail("stale permission request config");
  if (a.approve) {
    // Only approval is refused for a busy agent, since it changes the configuration and drops the
    // provider session. A denial touches neither and goes through while the agent works.
    if (domain::is_busy(agent->status)) return fail("stop agent before approving permission expansion");
    agent->config.permission = request->permission;
    // The next run starts a fresh provider session under the new permission.
    agent->thread.reset();
    agent->provider_session.reset();
  }
  const domain::Permission permission = request->permission;
  // A denied request becomes Answered as well; the flag in the answer is what tells the two
  // outcomes apart.
  set_form_answer(f, {FormAnswer::Permission{a.approve}});
  c.yield(commands::Effect::PermissionResolved{.agent = f.requester, .permission = permission, .approved = a.approve});
  return {};
}

}  // namespace zintu::apply

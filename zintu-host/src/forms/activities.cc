#include "forms/activities.h"

#include "zintu/json/codec.h"

namespace zintu::forms {

[[nodiscard]] std::expected<commands::CommandEnvelope, AppError> form_activity_command(const Uuid& agent,
                                                                         const agui::Event& event) {
  const auto* snapshot = std::get_if<agui::Event::ActivitySnapshot>(&event.v);
  if (snapshot == nullptr) return fail(kExpectedSnapshot);
  if (snapshot->activity_type != "zintu.form.v1" || !snapshot->replace || snapshot->subagent_run_id) {
    return fail(kUnsupportedSchema);
  }
  auto id = Uuid::parse(snapshot->message_id);
  if (!id) return fail(kMessageIdNotUuid);
  auto content = json::from_value<host_projects::FormContent>(snapshot->content);
  if (!content) return std::unexpected(std::move(content.error()));
  return commands::CommandEnvelope{
      *id, commands::Action{commands::Action::RequestForm{
               .agent = agent, .title = std::move(content->title), .fields = std::move(content->fields)}}};
}

}  // namespace zintu::forms

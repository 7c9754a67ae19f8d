/*
 * Maps the form records to and from JSON through constant key tables, and turns a typed form
 * activity into a general event by a round trip. decode_form_presentation writes the activity with
 * one table, then read_ag_ui_event checks the tag and reads the same JSON back with the snapshot's
 * table. The connector listing is built by hand instead, without a table.
 */
#include "projects/host_forms.h"

#include "zintu/json/reader.h"

namespace zintu::host_projects {

// The table is static because callers receive a reference to it; its one name sits at index 0, the
// value of ActivitySnapshot.
const json::Enum& json_description(json::Tag<ActivityEventType>) {
  static constexpr json::Variant kNames[] = {{"ACTIVITY_SNAPSHOT"}};
  static constexpr json::Enum kEnum = json::unit_enum<ActivityEventType>("ActivityEventType", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<ActivityType>) {
  static constexpr json::Variant kNames[] = {{"zintu.form.v1"}};
  static constexpr json::Enum kEnum = json::unit_enum<ActivityType>("ActivityType", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<FormContent>) {
  static constexpr json::Field kFields[] = {
      json::field<&FormContent::title>("title"),
      json::field<&FormContent::fields>("fields"),
  };
  static constexpr json::Record kRecord = json::record("FormContent", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<FormActivity>) {
  static constexpr json::Field kFields[] = {
      json::field<&FormActivity::type>("type"),
      json::field<&FormActivity::message_id>("messageId"),
      json::field<&FormActivity::activity_type>("activityType"),
      json::field<&FormActivity::replace>("replace", json::kDefault),
      json::field<&FormActivity::content>("content"),
  };
  static constexpr json::Record kRecord = json::record("FormActivity", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<PresentationRequest>) {
  static constexpr json::Field kFields[] = {json::field<&PresentationRequest::event>("event")};
  static constexpr json::Record kRecord = json::record("PresentationRequest", kFields);
  return kRecord;
}

// The keys messageId, activityType, content and replace must match those of FormActivity, whose
// written JSON is read back through this table. `type` is missing here because read_ag_ui_event
// takes it out first.
const json::Record& json_description(json::Tag<AgUiEvent::ActivitySnapshot>) {
  using S = AgUiEvent::ActivitySnapshot;
  static constexpr json::Field kFields[] = {
      json::field<&S::message_id>("messageId"),
      json::field<&S::activity_type>("activityType"),
      json::field<&S::content>("content"),
      json::field<&S::replace>("replace", json::kDefault),
      json::field<&S::subagent_run_id>("subagentRunId"),
  };
  static constexpr json::Record kRecord =
      json::struct_variant_record("AgUiEvent::ActivitySnapshot", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

std::expected<AgUiEvent, AppError> read_ag_ui_event(const json::Value& value) {
  // The event's tag names its variant; only a form's snapshot is known yet.
  const json::Value* type = value.is_object() ? value.as_object().find("type") : nullptr;
  // A value that is no object ends here too, so as_object() below is reached only for an object.
  if (type == nullptr) return std::unexpected(AppError::from_text("missing field `type`"));
  // The tag is only checked, not branched on, since one variant exists; a second event type needs
  // a choice here.
  auto tag = json::from_value<ActivityEventType>(*type);
  if (!tag) return std::unexpected(std::move(tag.error()));
  json::Object fields;
  for (const json::Member& m : value.as_object()) {
    if (m.key != "type") fields.push_back(m.key, m.value);
  }
  auto snapshot = json::from_value<AgUiEvent::ActivitySnapshot>(json::Value(std::move(fields)));
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return AgUiEvent{std::move(*snapshot)};
}

std::expected<AgUiEvent, AppError> decode_form_presentation(const FormActivity& activity) {
  // Checked before anything is written: an activity with replace=false gets this refusal, though
  // read_ag_ui_event itself would accept such a snapshot.
  if (!activity.replace) return std::unexpected(AppError::from_text(std::string(kIncompleteForm)));
  auto value = json::to_value(activity);
  if (!value) return std::unexpected(std::move(value.error()));
  // The activity type is now the plain string "zintu.form.v1" and the content a bare JSON value.
  return read_ag_ui_event(*value);
}

// Copies the strings and tools, leaving the argument untouched; a connector without tools yields
// an empty array.
json::Value connector_tools_value(const ConnectorTools& tools) {
  json::Object object;
  object.push_back("connector", json::Value(tools.connector.to_string()));
  object.push_back("name", json::Value(tools.name));
  object.push_back("server", json::Value(tools.server));
  object.push_back("tools", json::Value(json::Array(tools.tools.begin(), tools.tools.end())));
  return json::Value(std::move(object));
}

}  // namespace zintu::host_projects

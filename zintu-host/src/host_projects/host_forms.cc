/*
 * Gives the JSON codec one static description per record or enum, chosen by overload on json::Tag.
 * A presentation request is described through nested records, each by its own function here, so a
 * change to a nested form reaches every record that holds it. The connector listing has no
 * description and is assembled by hand as an object.
 */
#include "host_projects/host_forms.h"

#include "zintu/json/reader.h"

namespace zintu::host_projects {

const json::Enum& json_description(json::Tag<ActivityEventType>) {
  // The single name stands at index 0, the value of the one enumerator.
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

// Keys come out in the order they are pushed. A connector without tools yields an empty array, not
// a missing key.
json::Value connector_tools_value(const ConnectorTools& tools) {
  json::Object object;
  object.push_back("connector", json::Value(tools.connector.to_string()));
  object.push_back("name", json::Value(tools.name));
  object.push_back("server", json::Value(tools.server));
  object.push_back("tools", json::Value(json::Array(tools.tools.begin(), tools.tools.end())));
  return json::Value(std::move(object));
}

}  // namespace zintu::host_projects

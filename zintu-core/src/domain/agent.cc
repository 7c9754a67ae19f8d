/*
 * Describes agents, tasks and the work attached to a task to the JSON codec. Plain enums are
 * tables of names in enumerator order, while WorkSource and WorkPhase wrap a std::variant in their
 * member v and are described by alternative index. Task nests TaskWork, which in turn nests those
 * two, so a change to either shape also changes the JSON of tasks.
 */
#include "zintu/domain/agent.h"

#include "zintu/json/codec.h"

namespace zintu::domain {

const json::Enum& json_description(json::Tag<AgentRole>) {
  static constexpr json::Variant kNames[] = {{"Main"},     {"Planner"},    {"Builder"},
                                             {"Reviewer"}, {"Researcher"}, {"Worker"}};
  static constexpr json::Enum kEnum = json::unit_enum<AgentRole>("AgentRole", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<AgentStatus>) {
  // Names match values by position, and the list is not interchangeable with the one for
  // TaskStatus. Position 3 is Completed here but Failed there, so a status must be converted by
  // meaning and not by casting its number.
  static constexpr json::Variant kNames[] = {{"Idle"},   {"Running"},   {"Cancelling"}, {"Completed"},
                                             {"Failed"}, {"Cancelled"}, {"Interrupted"}};
  static constexpr json::Enum kEnum = json::unit_enum<AgentStatus>("AgentStatus", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<AgentActivity>) {
  static constexpr json::Field kFields[] = {
      json::field<&AgentActivity::summary>("summary"),
      json::field<&AgentActivity::revision>("revision"),
  };
  static constexpr json::Record kRecord = json::record("AgentActivity", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Agent>) {
  // Four members have kDefault. Of these workflow, space and activity also drop their key when
  // empty, while provider_session_scope keeps its key in the output even without a value. The
  // remaining keys are unflagged, parent, task and run among them.
  static constexpr json::Field kFields[] = {
      json::field<&Agent::id>("id"),
      json::field<&Agent::desktop>("desktop"),
      json::field<&Agent::parent>("parent"),
      json::field<&Agent::role>("role"),
      json::field<&Agent::name>("name"),
      json::field<&Agent::config>("config"),
      json::field<&Agent::workflow>("workflow", json::kDefault | json::kOmitEmpty),
      json::field<&Agent::space>("space", json::kDefault | json::kOmitEmpty),
      json::field<&Agent::thread>("thread"),
      json::field<&Agent::provider_session>("provider_session"),
      json::field<&Agent::provider_session_scope>("provider_session_scope", json::kDefault),
      json::field<&Agent::activity>("activity", json::kDefault | json::kOmitEmpty),
      json::field<&Agent::status>("status"),
      json::field<&Agent::task>("task"),
      json::field<&Agent::run>("run"),
  };
  static constexpr json::Record kRecord = json::record("Agent", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<TaskStatus>) {
  // Six names against the seven of AgentStatus: Pending stands where an agent has Idle, and there
  // is no Cancelling. That missing entry is what shifts the later names down by one.
  static constexpr json::Variant kNames[] = {{"Pending"},   {"Running"},  {"Completed"},
                                             {"Failed"},    {"Cancelled"}, {"Interrupted"}};
  static constexpr json::Enum kEnum = json::unit_enum<TaskStatus>("TaskStatus", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<WorkSource>) {
  // The number in each entry is the index of the alternative inside the std::variant
  // WorkSource::v. Inserting or reordering alternatives in the header means renumbering here.
  // Fresh carries no data; the other three carry a single id, which is named directly and so needs
  // no record of its own. What the id refers to depends on the variant: task_source_folder looks
  // up a Fork id as a task and a Snapshot id as an agent.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&WorkSource::v, 0>("Fresh"),
      json::newtype_variant<&WorkSource::v, 1, &WorkSource::Folder::id>("Folder"),
      json::newtype_variant<&WorkSource::v, 2, &WorkSource::Fork::id>("Fork"),
      json::newtype_variant<&WorkSource::v, 3, &WorkSource::Snapshot::id>("Snapshot"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&WorkSource::v>("WorkSource", kVariants)
                                          .describe(
                                              "Where a managed task's files come from. Folder grants are resolved by "
                                              "the host project service.");
  return kEnum;
}

const json::Record& json_description(json::Tag<WorkReturn>) {
  static constexpr json::Field kFields[] = {
      json::field<&WorkReturn::run>("run"),
      json::field<&WorkReturn::summary>("summary"),
  };
  static constexpr json::Record kRecord = json::record("WorkReturn", kFields);
  return kRecord;
}

// The one record of the core that skips keys it does not list.
const json::Record& json_description(json::Tag<WorkPhase::Blocked>) {
  static constexpr json::Field kFields[] = {
      json::field<&WorkPhase::Blocked::request>("request"),
      json::field<&WorkPhase::Blocked::reason>("reason"),
  };
  // UnknownKeys::Skip is passed for this record alone, so an object with request, reason and one
  // further key still reads, with the further key ignored. Dropping the argument would make such
  // input fail.
  static constexpr json::Record kRecord =
      json::struct_variant_record("WorkPhase::Blocked", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Enum& json_description(json::Tag<WorkPhase>) {
  // Blocked is the one phase with two members, so it is entered as a struct_variant and relies on
  // the record described above. Returning and Delivered each name one member, work, and are told
  // apart in the JSON only by the variant name.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&WorkPhase::v, 0>("Open"),
      json::newtype_variant<&WorkPhase::v, 1, &WorkPhase::Returning::work>("Returning"),
      json::newtype_variant<&WorkPhase::v, 2, &WorkPhase::Delivered::work>("Delivered"),
      json::struct_variant<&WorkPhase::v, 3>("Blocked"),
      json::unit_variant<&WorkPhase::v, 4>("Cancelled"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&WorkPhase::v>("WorkPhase", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<TaskWork>) {
  static constexpr json::Field kFields[] = {
      json::field<&TaskWork::source>("source"),
      json::field<&TaskWork::phase>("phase"),
  };
  static constexpr json::Record kRecord = json::record("TaskWork", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Task>) {
  // The work member may be unset, and code such as task_source_folder tests it before use. With
  // kDefault but no kOmitEmpty, its key is still written for a task that has no work.
  static constexpr json::Field kFields[] = {
      json::field<&Task::id>("id"),
      json::field<&Task::desktop>("desktop"),
      json::field<&Task::goal>("goal"),
      json::field<&Task::status>("status"),
      json::field<&Task::assigned_agent>("assigned_agent"),
      json::field<&Task::result>("result"),
      json::field<&Task::workspace>("workspace"),
      json::field<&Task::work>("work", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("Task", kFields);
  return kRecord;
}

}  // namespace zintu::domain

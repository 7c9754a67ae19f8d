/*
 * Describes channels, teams and messages to the JSON codec. A message refers to its target and
 * purpose, which have their own enum descriptions here, while channels and teams are plain records
 * with the same four keys.
 */
#include "zintu/domain/message.h"

#include "zintu/json/codec.h"

namespace zintu::domain {

const json::Record& json_description(json::Tag<Channel>) {
  static constexpr json::Field kFields[] = {
      json::field<&Channel::id>("id"),
      json::field<&Channel::desktop>("desktop"),
      json::field<&Channel::name>("name"),
      json::field<&Channel::members>("members"),
  };
  static constexpr json::Record kRecord = json::record("Channel", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Team>) {
  static constexpr json::Field kFields[] = {
      json::field<&Team::id>("id"),
      json::field<&Team::desktop>("desktop"),
      json::field<&Team::name>("name"),
      json::field<&Team::members>("members"),
  };
  static constexpr json::Record kRecord = json::record("Team", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<MessageTarget>) {
  // Both alternatives are written through their id member alone. MessageTarget::Channel is the
  // alternative that holds an id, not the Channel record above with its name and members. The
  // indexes 0 and 1 must keep matching the order of alternatives in v.
  static constexpr json::Variant kVariants[] = {
      json::newtype_variant<&MessageTarget::v, 0, &MessageTarget::Agent::id>("Agent"),
      json::newtype_variant<&MessageTarget::v, 1, &MessageTarget::Channel::id>("Channel"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&MessageTarget::v>("MessageTarget", kVariants);
  return kEnum;
}

const json::Enum& json_description(json::Tag<MessagePurpose>) {
  // Only position ties these names to the enumerators, so a new purpose needs its name at the same
  // place in this list.
  static constexpr json::Variant kNames[] = {{"Conversation"}, {"Coordination"}, {"Instruction"}};
  static constexpr json::Enum kEnum = json::unit_enum<MessagePurpose>("MessagePurpose", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<Message>) {
  static constexpr json::Field kFields[] = {
      json::field<&Message::id>("id"),
      json::field<&Message::desktop>("desktop"),
      json::field<&Message::target>("target"),
      json::field<&Message::author>("author"),
      json::field<&Message::purpose>("purpose", json::kDefault),
      json::field<&Message::body>("body"),
      json::field<&Message::revision>("revision"),
  };
  static constexpr json::Record kRecord = json::record("Message", kFields);
  return kRecord;
}

}  // namespace zintu::domain

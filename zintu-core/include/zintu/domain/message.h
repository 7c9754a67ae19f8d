#pragma once
// Group conversations, named groups of agents and messages: the `channels`,
// `teams` and `messages` members of the application state. Each type has one
// JSON description (json_description) that drives reading and writing.
//
// Plain values; any thread may use them on its own copies.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! A group conversation; `members` are agents in the order given.
struct Channel {
  Uuid id;
  Uuid desktop;
  std::string name;
  std::vector<Uuid> members;

  friend bool operator==(const Channel&, const Channel&) = default;
};

//! A named group of agents; the same shape as a channel.
struct Team {
  Uuid id;
  Uuid desktop;
  std::string name;
  std::vector<Uuid> members;

  friend bool operator==(const Team&, const Team&) = default;
};

//! Where a message goes: one agent or a channel.
struct MessageTarget {
  struct Agent {
    Uuid id;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct Channel {
    Uuid id;
    friend bool operator==(const Channel&, const Channel&) = default;
  };
  std::variant<Agent, Channel> v;

  friend bool operator==(const MessageTarget&, const MessageTarget&) = default;
};

enum class MessagePurpose : std::uint8_t { Conversation, Coordination, Instruction };

//! A message, kept in the order sent (ascending revision).
struct Message {
  Uuid id;
  Uuid desktop;
  MessageTarget target;
  MessageAuthor author;
  MessagePurpose purpose = MessagePurpose::Conversation;
  std::string body;
  //! The state revision at which it was sent.
  std::uint64_t revision = 0;

  friend bool operator==(const Message&, const Message&) = default;
};

const json::Record& json_description(json::Tag<Channel>);
const json::Record& json_description(json::Tag<Team>);
const json::Enum& json_description(json::Tag<MessageTarget>);
const json::Enum& json_description(json::Tag<MessagePurpose>);
const json::Record& json_description(json::Tag<Message>);

}  // namespace zintu::domain

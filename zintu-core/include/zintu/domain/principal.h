#pragma once
// Who a command or request acts for: the local user, an agent the host runs,
// or a paired viewing device.
//
// A plain value; any thread may use it.

#include <cstdint>

#include "zintu/json/uuid.h"

namespace zintu::domain {

struct Principal {
  enum class Kind : std::uint8_t { User, Agent, Device };

  Kind kind = Kind::User;
  //! The agent's or device's identifier; nil for the user.
  Uuid id;

  static Principal user() { return {}; }
  static Principal agent(Uuid agent) { return {Kind::Agent, agent}; }
  static Principal device(Uuid device) { return {Kind::Device, device}; }

  friend bool operator==(const Principal&, const Principal&) = default;
};

}  // namespace zintu::domain

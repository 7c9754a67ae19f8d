#pragma once
// An identifier tagged with its entity kind, for places where identifiers of
// several kinds travel together (the entities a command created). Written as
// a one-key object: {"Agent":"<uuid>"}.
//
// A plain value; any thread may use it.

#include <cstdint>
#include <variant>

#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

struct EntityId {
  //! The kinds, in declaration order (also the variant index).
  enum class Kind : std::uint8_t {
    Desktop, Agent, Task, Window, Profile, Channel, Team, Account,
    Device, Message, Form, Connector, Skill, Space, Person,
  };

  template <Kind K>
  struct Of {
    Uuid id;
    friend bool operator==(const Of&, const Of&) = default;
  };
  using Desktop = Of<Kind::Desktop>;
  using Agent = Of<Kind::Agent>;
  using Task = Of<Kind::Task>;
  using Window = Of<Kind::Window>;
  using Profile = Of<Kind::Profile>;
  using Channel = Of<Kind::Channel>;
  using Team = Of<Kind::Team>;
  using Account = Of<Kind::Account>;
  using Device = Of<Kind::Device>;
  using Message = Of<Kind::Message>;
  using Form = Of<Kind::Form>;
  using Connector = Of<Kind::Connector>;
  using Skill = Of<Kind::Skill>;
  using Space = Of<Kind::Space>;
  using Person = Of<Kind::Person>;

  std::variant<Desktop, Agent, Task, Window, Profile, Channel, Team, Account, Device, Message, Form, Connector,
               Skill, Space, Person>
      v;

  static EntityId of(Kind kind, Uuid id);
  Kind kind() const { return static_cast<Kind>(v.index()); }
  Uuid id() const;

  friend bool operator==(const EntityId&, const EntityId&) = default;
};

const json::Enum& json_description(json::Tag<EntityId>);

}  // namespace zintu::domain

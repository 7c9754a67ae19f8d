/*
 * Builds an EntityId from a kind known only at run time, reads the ID back, and describes the type
 * to the JSON codec. The three parts agree only while Kind, the alternatives of v and the table
 * indexes share one order.
 */
#include "zintu/domain/entity_id.h"

#include <utility>

#include "zintu/json/codec.h"

namespace zintu::domain {

namespace {

template <std::size_t... I>
EntityId make(std::size_t kind, Uuid id, std::index_sequence<I...>) {
  // The fold tests every index and emplaces the one that matches: kind 2 creates alternative 2,
  // Task, and sets its id. If nothing matched, e would stay as default-constructed.
  EntityId e;
  ((kind == I ? (void)(e.v.emplace<I>().id = id) : void()), ...);
  return e;
}

}  // namespace

EntityId EntityId::of(Kind kind, Uuid id) {
  return make(static_cast<std::size_t>(kind), id, std::make_index_sequence<std::variant_size_v<decltype(v)>>{});
}

// Every alternative must have a member named id for this visitor to compile. The result no longer
// tells which kind it came from.
Uuid EntityId::id() const {
  return std::visit([](const auto& x) { return x.id; }, v);
}

const json::Enum& json_description(json::Tag<EntityId>) {
  using E = EntityId;
  static constexpr json::Variant kVariants[] = {
      json::newtype_variant<&E::v, 0, &E::Desktop::id>("Desktop"),
      json::newtype_variant<&E::v, 1, &E::Agent::id>("Agent"),
      json::newtype_variant<&E::v, 2, &E::Task::id>("Task"),
      json::newtype_variant<&E::v, 3, &E::Window::id>("Window"),
      json::newtype_variant<&E::v, 4, &E::Profile::id>("Profile"),
      json::newtype_variant<&E::v, 5, &E::Channel::id>("Channel"),
      json::newtype_variant<&E::v, 6, &E::Team::id>("Team"),
      json::newtype_variant<&E::v, 7, &E::Account::id>("Account"),
      json::newtype_variant<&E::v, 8, &E::Device::id>("Device"),
      json::newtype_variant<&E::v, 9, &E::Message::id>("Message"),
      json::newtype_variant<&E::v, 10, &E::Form::id>("Form"),
      json::newtype_variant<&E::v, 11, &E::Connector::id>("Connector"),
      json::newtype_variant<&E::v, 12, &E::Skill::id>("Skill"),
      json::newtype_variant<&E::v, 13, &E::Space::id>("Space"),
      json::newtype_variant<&E::v, 14, &E::Person::id>("Person"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&E::v>("EntityId", kVariants);
  return kEnum;
}

}  // namespace zintu::domain

#pragma once
// Shorthands for the JSON descriptions of the command vocabulary, whose enums
// hold many struct variants. A struct variant's description is its list of
// fields; every key is the member's own name.
//
//   ZINTU_STRUCT_VARIANT(Effect, CancelAgent, FIELD(agent), FIELD(run))
//
// defines json_description(json::Tag<Effect::CancelAgent>) as the struct
// variant record "Effect::CancelAgent" with the keys `agent` and `run`.
// FIELD(member, flags) passes flags (json::kDefault, json::kOmitEmpty).

#include "zintu/json/codec.h"

#define ZINTU_STRUCT_VARIANT(Enum, Variant, ...)                                                          \
  const json::Record& json_description(json::Tag<Enum::Variant>) {                                        \
    using V = Enum::Variant;                                                                                \
    static constexpr json::Field kFields[] = {__VA_ARGS__};                                                 \
    static constexpr json::Record kRecord = json::struct_variant_record(#Enum "::" #Variant, kFields);     \
    return kRecord;                                                                                         \
  }

#define FIELD(member, ...) json::field<&V::member>(#member __VA_OPT__(, ) __VA_ARGS__)

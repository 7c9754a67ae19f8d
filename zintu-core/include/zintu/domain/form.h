#pragma once
// Forms that ask a person for input or for a permission decision: the `forms`
// member of the application state. Each type has one JSON description
// (json_description) that drives reading and writing.
//
// Plain values; any thread may use them on its own copies.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

enum class FormFieldKind : std::uint8_t { Text, Number, Toggle, Select, MultiSelect };

//! Limits of a field; which apply to which kind is a validation rule. A
//! non-finite `min` or `max` is written as null.
struct FormBounds {
  std::optional<double> min;
  std::optional<double> max;
  //! Longest text.
  std::optional<std::uint64_t> max_length;
  //! Most options a multi-select may take.
  std::optional<std::uint64_t> max_selections;

  friend bool operator==(const FormBounds&, const FormBounds&) = default;
};

//! One question. Equal fields have equal texts, kind, flag, the same choices in
//! the same order and equal bounds (an absent bound equals only an absent one;
//! `min` and `max` compare as numbers, so 0 equals -0).
struct FormField {
  //! The key under which the answer is stored.
  std::string name;
  std::string label;
  FormFieldKind kind = FormFieldKind::Text;
  bool required = false;
  //! The options of a select field.
  std::vector<std::string> choices;
  FormBounds bounds;

  friend bool operator==(const FormField&, const FormField&) = default;
};

//! Whether two field lists have the same length and equal fields at each position.
bool form_fields_eq(std::span<const FormField> a, std::span<const FormField> b);

//! Plain input, or a request for a permission.
struct FormPurpose {
  struct Input {
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Permission {
    domain::Permission permission = domain::Permission::ReadOnly;
    //! The requesting agent's configuration when it asked.
    AgentConfig config_at_request;
    friend bool operator==(const Permission&, const Permission&) = default;
  };
  std::variant<Input, Permission> v;

  friend bool operator==(const FormPurpose&, const FormPurpose&) = default;
};

enum class FormStatus : std::uint8_t { Pending, Answered };

//! The answer to a form: text per field name, or a permission decision.
struct FormAnswer {
  struct Fields {
    std::map<std::string, std::string> values;
    friend bool operator==(const Fields&, const Fields&) = default;
  };
  struct Permission {
    bool approved = false;
    friend bool operator==(const Permission&, const Permission&) = default;
  };
  std::variant<Fields, Permission> v;

  friend bool operator==(const FormAnswer&, const FormAnswer&) = default;
};

//! A form; a pending request while its status is `Pending`.
struct Form {
  Uuid id;
  Uuid desktop;
  //! The agent that asks.
  Uuid requester;
  std::string title;
  std::vector<FormField> fields;
  FormPurpose purpose;
  //! Raised whenever the form is updated; updates name the revision they expect.
  std::uint64_t revision = 0;
  FormStatus status = FormStatus::Pending;
  std::optional<FormAnswer> answer;

  friend bool operator==(const Form&, const Form&) = default;
};

const json::Enum& json_description(json::Tag<FormFieldKind>);
const json::Record& json_description(json::Tag<FormBounds>);
const json::Record& json_description(json::Tag<FormField>);
const json::Record& json_description(json::Tag<FormPurpose::Permission>);
const json::Enum& json_description(json::Tag<FormPurpose>);
const json::Enum& json_description(json::Tag<FormStatus>);
const json::Enum& json_description(json::Tag<FormAnswer>);
const json::Record& json_description(json::Tag<Form>);

}  // namespace zintu::domain

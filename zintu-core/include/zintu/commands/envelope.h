#pragma once
// The command envelope that carries one Action to the state, and the Receipt
// that answers a committed command.
//
// The envelope's `id` makes a command idempotent: the event store commits an
// identifier at most once and answers a repeat by the same principal with the
// receipt it stored, `replayed` set. Who issues a command travels beside the
// envelope, never inside it.
//
// JSON forms: {"id":…,"action":…} and {"id":…,"revision":…,"created":[…],
// "effects":[…],"replayed":…}, keys in that order, every key required, no other
// key; reading from text also takes the values as an array in that order.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/commands/action.h"
#include "zintu/commands/effect.h"
#include "zintu/domain/entity_id.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::commands {

struct CommandEnvelope {
  Uuid id;
  Action action;

  //! Wraps `action` in an envelope with a fresh random identifier: a new command.
  static CommandEnvelope create(Action action);
};

struct Receipt {
  //! The identifier of the command the receipt answers.
  Uuid id;
  //! The revision the commit produced.
  std::uint64_t revision = 0;
  //! The entities the action created, in the order the reducer created them.
  std::vector<domain::EntityId> created;
  //! The effects the command yields, in the order the host executes them.
  std::vector<Effect> effects;
  //! False as committed and stored; true when the store answers a repeat.
  bool replayed = false;

  bool operator==(const Receipt&) const = default;
};

//! Reads one whole document holding an envelope (only white space may follow).
[[nodiscard]] std::expected<CommandEnvelope, AppError> command_envelope_from_slice(std::string_view text);
//! Reads one whole document holding a receipt.
[[nodiscard]] std::expected<Receipt, AppError> receipt_from_slice(std::string_view text);
//! Reads an envelope from a parsed value (a journaled command's `envelope`).
[[nodiscard]] std::expected<CommandEnvelope, AppError> json_value_to_command_envelope(json::Value value);

//! Appends the compact JSON of the envelope or receipt to `out`.
void envelope_to_json(const CommandEnvelope& envelope, std::string& out);
void receipt_to_json(const Receipt& receipt, std::string& out);
//! The envelope or receipt as a JSON value, members in key order. Fails only
//! when a connector call's arguments nest deeper than a value may (127 levels).
[[nodiscard]] std::expected<json::Value, AppError> envelope_to_value(const CommandEnvelope& envelope);
[[nodiscard]] std::expected<json::Value, AppError> receipt_to_value(const Receipt& receipt);

const json::Record& json_description(json::Tag<CommandEnvelope>);
const json::Record& json_description(json::Tag<Receipt>);

}  // namespace zintu::commands

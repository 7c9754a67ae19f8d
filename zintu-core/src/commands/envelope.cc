/*
 * Puts an action under an id and converts envelopes and receipts to and from JSON, either as text
 * or as a json::Value. The converters only call the codec, which works from the field lists in the
 * two json_description functions, so a change to the keys belongs there.
 */
#include "zintu/commands/envelope.h"

#include <utility>

#include "zintu/json/codec.h"

namespace zintu::commands {

// Asks new_id for an id on each call, so to repeat a command under the same id, keep the envelope
// instead of calling this again.
CommandEnvelope CommandEnvelope::create(Action action) { return CommandEnvelope{new_id(), std::move(action)}; }

const json::Record& json_description(json::Tag<CommandEnvelope>) {
  static constexpr json::Field kFields[] = {
      json::field<&CommandEnvelope::id>("id"),
      json::field<&CommandEnvelope::action>("action"),
  };
  static constexpr json::Record kRecord = json::record("CommandEnvelope", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Receipt>) {
  static constexpr json::Field kFields[] = {
      json::field<&Receipt::id>("id"),           json::field<&Receipt::revision>("revision"),
      json::field<&Receipt::created>("created"), json::field<&Receipt::effects>("effects"),
      json::field<&Receipt::replayed>("replayed"),
  };
  static constexpr json::Record kRecord = json::record("Receipt", kFields);
  return kRecord;
}

[[nodiscard]] std::expected<CommandEnvelope, AppError> command_envelope_from_slice(std::string_view text) {
  return json::from_text<CommandEnvelope>(text);
}

[[nodiscard]] std::expected<Receipt, AppError> receipt_from_slice(std::string_view text) { return json::from_text<Receipt>(text); }

// Takes the value over and moves it into the codec; a caller who still needs it must pass a copy.
[[nodiscard]] std::expected<CommandEnvelope, AppError> json_value_to_command_envelope(json::Value value) {
  return json::from_value<CommandEnvelope>(std::move(value));
}

void envelope_to_json(const CommandEnvelope& envelope, std::string& out) { json::write(out, envelope); }

void receipt_to_json(const Receipt& receipt, std::string& out) { json::write(out, receipt); }

// The value keeps the members in the written order; only the nesting bound of
// a value read back can refuse it.
[[nodiscard]] std::expected<json::Value, AppError> envelope_to_value(const CommandEnvelope& envelope) {
  return json::to_value(envelope);
}

[[nodiscard]] std::expected<json::Value, AppError> receipt_to_value(const Receipt& receipt) { return json::to_value(receipt); }

}  // namespace zintu::commands

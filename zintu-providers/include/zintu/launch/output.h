#pragma once
// Lenient readers of provider JSON and text helpers for messages. A missing or
// mistyped value gives nothing; none of them fails. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/json/value.h"

namespace zintu::providers {

using Keys = std::initializer_list<std::string_view>;

//! The byte limit of a tool call's output in a run event.
inline constexpr std::size_t kToolOutputLimit = 16384;

//! The member `key` of an object; nullptr for a missing member or a value that
//! is not an object. Borrowed from `value`.
const json::Value* json_member(const json::Value& value, std::string_view key);
//! The same for a member that is a string; nullptr otherwise.
const json::String* json_string_member(const json::Value& value, std::string_view key);

//! Takes the member out; the object's last member moves into its place.
void json_remove_member(json::Object& object, std::string_view key);

//! Null: ""; a string: itself; an array: its elements' texts joined by "\n"
//! (a string itself, an object's "text" string, else compact JSON); an object
//! with a "text" string: that string; anything else: its compact JSON.
std::string content_to_text(const json::Value& value);

//! The first member of `keys`, in order, that is a string; members of another
//! type are passed over. Borrowed from `value`.
std::optional<std::string_view> first_string_field(const json::Value& value, Keys keys);
//! The same for a non-negative integer within 64 bits (no fraction, no exponent).
std::optional<std::uint64_t> first_u64_field(const json::Value& value, Keys keys);
//! The same for any number.
std::optional<double> first_f64_field(const json::Value& value, Keys keys);

//! The text when at most `limit` bytes; else its longest prefix of at most
//! `limit` bytes ending on a character boundary, as "{}… [truncated {} bytes]".
std::string truncate_for_display(std::string_view text, std::size_t limit);

//! A fresh random version-4 UUID in 36 lower-case characters.
std::string new_uuid_text();

}  // namespace zintu::providers

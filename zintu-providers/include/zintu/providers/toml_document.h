#pragma once
// A TOML document edited in place, for the tools' own preference files:
// setting a string at a key path rewrites the bytes of that one value, or
// inserts one line (or one new table) for it, and leaves every other key,
// table, comment, blank line and line ending as it was. A document is read by
// a TOML 1.0 reader before it is edited, and every edit is read back before
// it is kept, so an edit never leaves a document that does not parse or does
// not hold the new value.
//
// A plain value; distinct documents may be used on distinct threads.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zintu::providers {

class TomlDocument {
 public:
  //! None when the text is not one valid TOML document (UTF-8 included).
  static std::optional<TomlDocument> parse(std::string text);

  //! Sets the string value at `path` (at least one key), creating the tables
  //! on the way. Returns false, leaving the document unchanged, when a key on
  //! the way holds something other than a table (a value, an array, an array
  //! of tables), or the last key holds a table.
  [[nodiscard]] bool set_string(std::span<const std::string> path, std::string_view value);
  //! The same for a boolean value.
  [[nodiscard]] bool set_bool(std::span<const std::string> path, bool value);

  //! Whether `path` names a table (standard, inline, or made by dotted keys or
  //! sub-tables) or nothing, with only tables above it.
  bool holds_table_or_nothing(std::span<const std::string> path) const;

  const std::string& text() const { return text_; }

 private:
  explicit TomlDocument(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

//! The string at `path` of a TOML document; none when the text does not parse
//! or the path does not lead to a string.
std::optional<std::string> toml_string_at(std::string_view text, std::span<const std::string> path);

}  // namespace zintu::providers

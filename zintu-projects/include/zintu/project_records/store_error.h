#pragma once
// The one error value of the private project store and of its filesystem and
// git layers.
//
// A StoreError is one of eight kinds; each carries its detail as a value and
// displays as a fixed prefix followed by that detail. The display text is what
// the store records as a copy's last error and what the host shows. Errors of
// one kind are never wrapped into another: operations return the first failure
// they meet unchanged. Plain value; copy and move freely between threads.

#include <cstdint>
#include <optional>
#include <string>

namespace zintu::projects {

enum class StoreErrorKind : std::uint8_t {
  Io = 0,
  Metadata = 1,
  UnsafePath = 2,
  Limit = 3,
  State = 4,
  Locked = 5,
  Preparation = 6,
  Git = 7,
};

class [[nodiscard]] StoreError {
 public:
  //! A failed system call; keeps the error number (`os_error()`).
  static StoreError io(int err);
  //! An I/O failure that has no error number; shows its own description.
  static StoreError io_described(std::string description);
  //! A JSON reader or writer failure; the position, when known, is shown after it.
  static StoreError metadata(std::string message, std::optional<std::uint64_t> line = std::nullopt,
                             std::optional<std::uint64_t> column = std::nullopt);
  static StoreError unsafe_path(std::string text);
  static StoreError limit(std::string text);
  static StoreError state(std::string text);
  static StoreError locked();
  static StoreError preparation(std::string copy_id, std::string reason);
  static StoreError git(std::string text);

  StoreErrorKind kind() const { return kind_; }
  //! The carried text: the inner text of the text kinds, the JSON message, the
  //! OS description, or the preparation reason.
  const std::string& text() const { return text_; }
  //! The error number of an Io error; 0 when it has none.
  int os_error() const { return os_error_; }
  const std::optional<std::uint64_t>& line() const { return line_; }
  const std::optional<std::uint64_t>& column() const { return column_; }
  //! The copy id of a Preparation error.
  const std::string& copy_id() const { return copy_id_; }

  //! The display text: the kind's prefix and the carried value. Cannot fail.
  std::string display() const;
  //! The kind's name, for logs.
  const char* kind_name() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(StoreErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  StoreErrorKind kind_;
  std::string text_;
  int os_error_ = 0;
  std::optional<std::uint64_t> line_;
  std::optional<std::uint64_t> column_;
  std::string copy_id_;
};

}  // namespace zintu::projects

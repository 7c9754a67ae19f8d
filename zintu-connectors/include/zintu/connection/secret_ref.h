#pragma once
// The text of a secret reference, held in connector records in place of a
// secret. A plain immutable value; any thread may use it.

#include <string>
#include <utility>

namespace zintu::connection {

//! A secret reference that passed parse_secret_ref: the text unchanged.
class SecretRef {
 public:
  //! Use parse_secret_ref to make one from outside text.
  explicit SecretRef(std::string text) : text_(std::move(text)) {}
  //! The whole reference (its text form).
  const std::string& text() const { return text_; }
  //! "SecretRef(" the reference ")".
  std::string debug() const;
  friend bool operator==(const SecretRef&, const SecretRef&) = default;

 private:
  std::string text_;
};

}  // namespace zintu::connection

#pragma once
// The one error of command preparation, confinement and terminal sizes.
//
// A closed set of seven variants; message() is the user-visible text and is
// fixed to the byte, debug() the diagnostic form for logs. The error owns all
// its data and may be moved between threads.

#include <cstdint>
#include <string>
#include <string_view>

namespace zintu::terminal {

class TerminalError {
 public:
  enum class Kind : std::uint8_t {
    ConfinementUnavailable = 0,
    InvalidPath = 1,
    ProtectedRoot = 2,
    ProgramNotFound = 3,
    CwdOutsideRoots = 4,
    InvalidEnv = 5,
    ZeroSize = 6,
  };

  static TerminalError confinement_unavailable(std::string reason);
  //! `field` is a fixed label chosen by the raiser, never user input.
  static TerminalError invalid_path(std::string_view field, std::string path, std::string reason);
  static TerminalError protected_root(std::string_view field, std::string path);
  static TerminalError program_not_found(std::string program);
  static TerminalError cwd_outside_roots(std::string cwd);
  static TerminalError invalid_env(std::string name, std::string reason);
  static TerminalError zero_size();

  Kind kind() const { return kind_; }
  const std::string& field() const { return field_; }
  //! The path, program or cwd of the variants that carry one (bytes as given).
  const std::string& path() const { return path_; }
  //! The reason, or the variable name of InvalidEnv.
  const std::string& reason() const { return reason_; }
  const std::string& name() const { return name_; }

  //! The display text, e.g. "cwd `/x` is invalid: must be absolute".
  std::string message() const;
  //! The diagnostic form, e.g. InvalidEnv { name: "A=", reason: "…" }.
  std::string debug() const;

  friend bool operator==(const TerminalError&, const TerminalError&) = default;

 private:
  explicit TerminalError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string field_;
  std::string path_;
  std::string reason_;
  std::string name_;
};

//! Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string display_lossy(std::string_view bytes);

}  // namespace zintu::terminal

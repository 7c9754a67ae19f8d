/*
 * Builds the errors of the terminal code and renders each in two forms: a sentence for people and
 * a one-line structural dump. Each factory fills only the fields its kind uses, and message() and
 * debug() switch on the kind to read those same fields back, so a new kind needs a factory and a
 * case in both. One field, path_, is shared between kinds and holds a path, a program or a cwd.
 * Paths and names are stored as the raw bytes given and go through display_lossy() only when they
 * are rendered.
 */
#include "zintu/terminal/error.h"

#include <fmt/format.h>

#include "zintu/os/utf8.h"

namespace zintu::terminal {
namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : display_lossy(s)) {
    // Unsigned, because a plain char may be negative and would then count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string display_lossy(std::string_view bytes) { return os::utf8_lossy(bytes); }

TerminalError TerminalError::confinement_unavailable(std::string reason) {
  TerminalError e(Kind::ConfinementUnavailable);
  e.reason_ = std::move(reason);
  return e;
}

TerminalError TerminalError::invalid_path(std::string_view field, std::string path, std::string reason) {
  TerminalError e(Kind::InvalidPath);
  e.field_ = field;
  e.path_ = std::move(path);
  e.reason_ = std::move(reason);
  return e;
}

TerminalError TerminalError::protected_root(std::string_view field, std::string path) {
  TerminalError e(Kind::ProtectedRoot);
  e.field_ = field;
  e.path_ = std::move(path);
  return e;
}

TerminalError TerminalError::program_not_found(std::string program) {
  TerminalError e(Kind::ProgramNotFound);
  e.path_ = std::move(program);
  return e;
}

TerminalError TerminalError::cwd_outside_roots(std::string cwd) {
  TerminalError e(Kind::CwdOutsideRoots);
  e.path_ = std::move(cwd);
  return e;
}

TerminalError TerminalError::invalid_env(std::string name, std::string reason) {
  TerminalError e(Kind::InvalidEnv);
  e.name_ = std::move(name);
  e.reason_ = std::move(reason);
  return e;
}

TerminalError TerminalError::zero_size() { return TerminalError(Kind::ZeroSize); }

std::string TerminalError::message() const {
  switch (kind_) {
    case Kind::ConfinementUnavailable:
      return fmt::format("OS confinement is unavailable: {}", reason_);
    case Kind::InvalidPath:
      return fmt::format("{} `{}` is invalid: {}", field_, display_lossy(path_), reason_);
    case Kind::ProtectedRoot:
      return fmt::format("{} `{}` is a protected location and cannot be granted", field_, display_lossy(path_));
    case Kind::ProgramNotFound:
      return fmt::format("program `{}` was not found or is not executable", display_lossy(path_));
    case Kind::CwdOutsideRoots:
      return fmt::format("cwd `{}` is outside every granted root", display_lossy(path_));
    case Kind::InvalidEnv:
      return fmt::format("environment variable `{}` is invalid: {}", display_lossy(name_), reason_);
    case Kind::ZeroSize:
      return "terminal size must have non-zero rows and columns";
  }
  // Reached only when kind_ matches none of the cases above.
  return {};
}

std::string TerminalError::debug() const {
  switch (kind_) {
    case Kind::ConfinementUnavailable:
      // Doubled braces are fmt's escape for literal ones: a reason of x prints as
      // ConfinementUnavailable { reason: "x" }.
      return fmt::format("ConfinementUnavailable {{ reason: {} }}", quoted(reason_));
    case Kind::InvalidPath:
      return fmt::format("InvalidPath {{ field: {}, path: {}, reason: {} }}", quoted(field_), quoted(path_),
                         quoted(reason_));
    case Kind::ProtectedRoot:
      return fmt::format("ProtectedRoot {{ field: {}, path: {} }}", quoted(field_), quoted(path_));
    case Kind::ProgramNotFound:
      return fmt::format("ProgramNotFound {{ program: {} }}", quoted(path_));
    case Kind::CwdOutsideRoots:
      return fmt::format("CwdOutsideRoots {{ cwd: {} }}", quoted(path_));
    case Kind::InvalidEnv:
      return fmt::format("InvalidEnv {{ name: {}, reason: {} }}", quoted(name_), quoted(reason_));
    case Kind::ZeroSize:
      return "ZeroSize";
  }
  return {};
}

}  // namespace zintu::terminal

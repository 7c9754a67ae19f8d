#pragma once
// The one error of the provider runtime and the provider adapters, the
// providers' identifiers and command names, and the small path checks that
// produce most InvalidPath errors.
//
// A LaunchError is a closed set of fourteen variants; message() is the text the
// user finally sees and is fixed to the byte. The error owns all its data and
// may be moved between threads. The functions here are pure or touch only the
// file system; any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "zintu/domain/config.h"
#include "zintu/launch/effort.h"

namespace zintu {
class AppError;
}

namespace zintu::providers {

using domain::Provider;

//! The provider's identifier, used in every message that names it ("antigravity").
std::string_view provider_id(Provider provider);
//! The name of its executable and of its npm `bin` entry ("agy", "cursor-agent").
std::string_view provider_command_name(Provider provider);

//! The six providers in declaration order.
inline constexpr Provider kAllProviders[] = {Provider::Codex,       Provider::Claude,   Provider::Grok,
                                             Provider::Antigravity, Provider::OpenCode, Provider::Cursor};

class LaunchError {
 public:
  enum class Kind : std::uint8_t {
    NotInstalled = 0,
    AccountRequired = 1,
    LoginRequiresLabeledAccount = 2,
    Unsupported = 3,
    UnsupportedEffort = 4,
    InvalidModel = 5,
    InvalidEnvVar = 6,
    InvalidEndpoint = 7,
    InvalidPath = 8,
    SandboxUnavailable = 9,
    Protocol = 10,
    Timeout = 11,
    Io = 12,
    Json = 13,
  };

  static LaunchError not_installed(Provider provider, std::string hint);
  static LaunchError account_required();
  static LaunchError login_requires_labeled_account();
  static LaunchError unsupported(Provider provider, std::string capability);
  static LaunchError unsupported_effort(Provider provider, EffortLevel effort);
  static LaunchError invalid_model(std::string text);
  static LaunchError invalid_env_var(std::string text);
  static LaunchError invalid_endpoint(std::string text);
  static LaunchError invalid_path(std::string text);
  static LaunchError sandbox_unavailable();
  static LaunchError protocol(std::string text);
  static LaunchError timeout();
  //! An operating-system failure, shown as "{strerror} (os error {n})".
  static LaunchError io(int err);
  //! An input/output failure that is not one errno, with its own text
  //! (a stream that is not UTF-8, a write that wrote nothing).
  static LaunchError io_other(std::string text);
  //! A JSON parse or serialisation failure; shown with the parser's message.
  static LaunchError json(const AppError& error);

  Kind kind() const { return kind_; }
  //! The provider of NotInstalled, Unsupported and UnsupportedEffort.
  Provider provider() const { return provider_; }
  EffortLevel effort() const { return effort_; }
  //! The text of the variants that carry one: the hint, the capability, the
  //! detail, the system's or the parser's message.
  const std::string& text() const { return text_; }
  //! The errno of Io, 0 for io_other().
  int os_error() const { return os_error_; }

  //! The display text, e.g. "grok does not accept effort `minimal`".
  std::string message() const;

  friend bool operator==(const LaunchError&, const LaunchError&) = default;

 private:
  explicit LaunchError(Kind kind) : kind_(kind) {}
  static LaunchError with_text(Kind kind, std::string text);

  Kind kind_;
  Provider provider_ = Provider::Codex;
  EffortLevel effort_ = EffortLevel::Minimal;
  int os_error_ = 0;
  std::string text_;
};

template <class T>
using LaunchResult = std::expected<T, LaunchError>;

//! The path when it is absolute and names an existing directory (links
//! followed), as the caller wrote it; else InvalidPath "{label} must be
//! absolute: {path}" or "{label} is not a directory: {path}".
LaunchResult<std::string> require_directory(std::string_view path, std::string_view label);

//! Creates the absolute directory `path` with its missing parents (an existing
//! one is accepted) and returns the path; InvalidPath for a relative path, Io
//! when it cannot be created.
LaunchResult<std::string> ensure_state_dir(std::string_view path, std::string_view label);

//! The bytes as text when they are valid UTF-8; else InvalidPath "{} is not
//! UTF-8" with the bytes shown with U+FFFD in place of invalid sequences.
LaunchResult<std::string> os_str_to_utf8(std::string_view bytes);

}  // namespace zintu::providers

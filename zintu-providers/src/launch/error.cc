/*
 * Builds LaunchError values, renders them as text, and checks the paths a launch uses. Each
 * factory fills the fields its kind needs, and message() picks the fields to read by kind, so the
 * two must be changed together. The path helpers report failure through these factories and return
 * an owned string on success.
 */
#include "zintu/launch/error.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "zintu/error/app_error.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/terminal/error.h"

namespace zintu::providers {

std::string_view provider_id(Provider provider) { return provider_facts(provider).id; }

std::string_view provider_command_name(Provider provider) { return provider_facts(provider).command; }

LaunchError LaunchError::not_installed(Provider provider, std::string hint) {
  LaunchError e(Kind::NotInstalled);
  e.provider_ = provider;
  e.text_ = std::move(hint);
  return e;
}
LaunchError LaunchError::with_text(Kind kind, std::string text) {
  LaunchError e(kind);
  e.text_ = std::move(text);
  return e;
}

LaunchError LaunchError::account_required() { return LaunchError(Kind::AccountRequired); }
LaunchError LaunchError::login_requires_labeled_account() { return LaunchError(Kind::LoginRequiresLabeledAccount); }
// capability completes a sentence in message(), so pass a noun phrase: "a custom API endpoint"
// ends up as "does not support a custom API endpoint".
LaunchError LaunchError::unsupported(Provider provider, std::string capability) {
  LaunchError e(Kind::Unsupported);
  e.provider_ = provider;
  e.text_ = std::move(capability);
  return e;
}
LaunchError LaunchError::unsupported_effort(Provider provider, EffortLevel effort) {
  LaunchError e(Kind::UnsupportedEffort);
  e.provider_ = provider;
  e.effort_ = effort;
  return e;
}


LaunchError LaunchError::invalid_model(std::string text) { return with_text(Kind::InvalidModel, std::move(text)); }
LaunchError LaunchError::invalid_env_var(std::string text) { return with_text(Kind::InvalidEnvVar, std::move(text)); }
LaunchError LaunchError::invalid_endpoint(std::string text) { return with_text(Kind::InvalidEndpoint, std::move(text)); }
LaunchError LaunchError::invalid_path(std::string text) { return with_text(Kind::InvalidPath, std::move(text)); }
LaunchError LaunchError::sandbox_unavailable() { return LaunchError(Kind::SandboxUnavailable); }
LaunchError LaunchError::protocol(std::string text) { return with_text(Kind::Protocol, std::move(text)); }
LaunchError LaunchError::timeout() { return LaunchError(Kind::Timeout); }
// err is an errno value. Its text is looked up now and stored, so message() does not depend on the
// code later.
LaunchError LaunchError::io(int err) {
  LaunchError e(Kind::Io);
  e.os_error_ = err;
  e.text_ = os_failure(err).text;
  return e;
}
// Shares the Io kind with io() but leaves os_error_ at its initial value, for failures that have
// no errno.
LaunchError LaunchError::io_other(std::string text) { return with_text(Kind::Io, std::move(text)); }
LaunchError LaunchError::json(const AppError& error) {
  LaunchError e(Kind::Json);
  e.text_ = error.text();
  return e;
}

std::string LaunchError::message() const {
  // provider_ is read for NotInstalled, Unsupported and UnsupportedEffort, whose factories set it;
  // a new kind that names a provider must set it as well.
  switch (kind_) {
    case Kind::NotInstalled: return fmt::format("{} is not installed: {}", provider_id(provider_), text_);
    case Kind::AccountRequired: return "an account must be selected before launching a provider";
    case Kind::LoginRequiresLabeledAccount:
      return "login requires a labeled Zintu-owned account home, never the user's default account";
    case Kind::Unsupported: return fmt::format("{} does not support {}", provider_id(provider_), text_);
    case Kind::UnsupportedEffort:
      return fmt::format("{} does not accept effort `{}`", provider_id(provider_), effort_name(effort_));
    case Kind::InvalidModel: return "invalid model: " + text_;
    case Kind::InvalidEnvVar: return "invalid environment variable: " + text_;
    case Kind::InvalidEndpoint: return "invalid endpoint: " + text_;
    case Kind::InvalidPath: return "invalid path: " + text_;
    case Kind::SandboxUnavailable: return "a confined launch was requested but no sandbox is available";
    case Kind::Protocol: return "provider protocol error: " + text_;
    case Kind::Timeout: return "timed out waiting for the provider";
    case Kind::Io: return "io error: " + text_;
    case Kind::Json: return "json error: " + text_;
  }
  return {};
}

// Requires the directory to exist already and creates nothing, unlike ensure_state_dir. label
// names the path's role at the start of the error message.
LaunchResult<std::string> require_directory(std::string_view path, std::string_view label) {
  if (!path.starts_with('/')) {
    return std::unexpected(
        LaunchError::invalid_path(fmt::format("{} must be absolute: {}", label, terminal::display_lossy(path))));
  }
  struct stat st {};
  // The copy into std::string supplies the terminating NUL that a string_view lacks. stat follows
  // symbolic links, so a link to a directory passes. A missing path or a denied lookup gives the
  // same "not a directory" error as a plain file.
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(
        LaunchError::invalid_path(fmt::format("{} is not a directory: {}", label, terminal::display_lossy(path))));
  }
  return std::string(path);
}

LaunchResult<std::string> ensure_state_dir(std::string_view path, std::string_view label) {
  if (!path.starts_with('/')) {
    return std::unexpected(
        LaunchError::invalid_path(fmt::format("{} must be absolute: {}", label, terminal::display_lossy(path))));
  }
  std::error_code ec;
  // Creates missing parents too, and an existing directory is not an error, so repeated calls
  // succeed. The ec overload reports failure without throwing; its value is passed on as the errno
  // for LaunchError::io.
  std::filesystem::create_directories(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::unexpected(LaunchError::io(ec.value()));
  return std::string(path);
}

LaunchResult<std::string> os_str_to_utf8(std::string_view bytes) {
  std::string lossy = terminal::display_lossy(bytes);
  // Equality shows that the conversion replaced nothing. A path holding the stray byte 0xFF comes
  // back changed and is refused, with the converted form in the message so that it can be printed.
  if (lossy == bytes) return lossy;
  return std::unexpected(LaunchError::invalid_path(fmt::format("{} is not UTF-8", lossy)));
}

}  // namespace zintu::providers

#pragma once
// The private environment of the processes the host starts for a desktop: the
// command of a desktop terminal's shell (a confined zsh in the terminal's
// folder, prepared in the desktop's profile), the trusted certificates file
// written from the machine's trusted certificate authorities, and the final
// preparation of every provider process.
//
// Each call runs on its caller's thread and holds no lock of its own.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "environment/profile.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/launch/error.h"
#include "zintu/terminal/command.h"

namespace zintu::environment {

inline constexpr std::string_view kDesktopShell = "/bin/zsh";
inline constexpr std::string_view kDesktopShellPrompt = "%F{cyan}%1~%f %F{green}>%f ";
inline constexpr std::string_view kTrustedCertificatesFile = "trusted-certificates.pem";
//! The variables that name the trusted certificates file, in the order they are set.
inline constexpr std::string_view kCertificateVariables[] = {"SSL_CERT_FILE", "NODE_EXTRA_CA_CERTS",
                                                             "REQUESTS_CA_BUNDLE"};

//! The shell of a desktop terminal in `folder` (created `.tmp` inside it),
//! confined to write the folder, with network, prepared in the desktop's
//! profile. Starts nothing.
[[nodiscard]] std::expected<TerminalCommand, AppError> desktop_shell_command(const std::filesystem::path& folder,
                                                               const std::filesystem::path& data_dir,
                                                               const Uuid& desktop);

//! Writes `directory/trusted-certificates.pem` from the machine's trusted
//! certificates (SSL_CERT_FILE and SSL_CERT_DIR first when set) and returns
//! its path; "The operating system did not provide trusted TLS certificates"
//! when none could be loaded, with nothing written.
[[nodiscard]] std::expected<std::filesystem::path, AppError> write_trusted_certificates(const std::filesystem::path& directory);

//! The certificates of a provider run whose folder is `directory`, at
//! `directory/trusted-certificates.pem` (its path is returned), with the
//! content and failures of write_trusted_certificates. A confined run
//! (`grant` set) is shown there, read-only, the one file the host keeps in
//! `shared_folder` (made 0700 when missing), written again only when the
//! machine's certificates changed; nothing is copied for the run, which can
//! change no other run's file, and an empty file holds the place outside
//! the sandbox. An unconfined run could write through to a shared file: it
//! gets its own copy.
[[nodiscard]] std::expected<std::filesystem::path, AppError> place_trusted_certificates(
    const std::filesystem::path& directory, const std::filesystem::path& shared_folder,
    std::optional<terminal::ConfinementGrant>& grant);

//! What a provider run captures for the preparation of its process.
struct ProviderCommandPreparer {
  //! The run's trusted certificates file.
  std::string certificates;
  //! The private home the run's launch context gives the provider tool.
  std::optional<std::filesystem::path> private_home;
  //! The profile of the agent's desktop.
  std::optional<DesktopProfile> profile;
};

//! The provider runtime's prepare hook: private home, desktop profile,
//! confinement (prepare_provider_command), then the three certificate
//! variables, which nothing before can override.
providers::LaunchResult<terminal::ProcessCommand> prepare_provider_environment(const ProviderCommandPreparer& preparer,
                                                                              const terminal::CommandSpec& spec);

}  // namespace zintu::environment

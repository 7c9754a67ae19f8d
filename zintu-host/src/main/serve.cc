#include "main/serve.h"

#include <signal.h>

#include "host/host.h"
#include "host/host_loop.h"
#include "main/activation.h"
#include "main/logging.h"
#include "main/recovery.h"
#include "zintu/terminal/grant.h"

namespace zintu::host {
namespace {

// The event store is not part of this build yet, so no state revision can be
// reported to an installer waiting for an activation.
std::expected<std::uint64_t, AppError> no_state_revision() {
  return std::unexpected(AppError::from_text("Loading the application state is not built yet"));
}

}  // namespace

std::expected<void, AppError> serve(std::span<const std::string> args, const std::filesystem::path& data_dir,
                                    const EnvLookup& env) {
  // A peer that hangs up must give a write error, not end the host.
  ::signal(SIGPIPE, SIG_IGN);
  if (auto ok = install_logging(env); !ok) return ok;
  const auto log = log_target("zintu_host::serve");

  const std::optional<std::string> activation = find_option(args, "--activation");
  auto gate = recovery_gate(data_dir, activation);
  if (!gate) return std::unexpected(std::move(gate.error()));

  auto opened = open_host(data_dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<Host> host = std::move(*opened);
  // Confined children may never be granted the data directory, wherever it is.
  terminal::protect_data_directory(host->data_dir.native());

  if (gate->handshake) {
    auto admitted = run_activation_handshake(host->data_dir, *gate->handshake, no_state_revision);
    if (!admitted) return admitted;
  }

  auto result = run_host_effect_loop(std::move(host));
  if (result) log->info("Zintu host stopped");
  return result;
}

}  // namespace zintu::host

#include "main/serve.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "account/account_worker.h"
#include "account/service.h"
#include "agents/continuation.h"
#include "agents/provider_run.h"
#include "browser/worker.h"
#include "computer/driver_state.h"
#include "control/endpoint.h"
#include "control/host_binding.h"
#include "executor/host_loop.h"
#include "executor/remote_service_link.h"
#include "executor/startup.h"
#include "executor/wiring.h"
#include "host/host.h"
#include "host/state.h"
#include "host_skills/reconcile.h"
#include "main/activation.h"
#include "process/logging.h"
#include "remote_service/remote.h"
#include "remote_service_task/service_task.h"
#include "zintu/session/session.h"
#include "main/recovery.h"
#include "owner/credential_store.h"
#include "owner/server.h"
#include "zintu/skills/github.h"
#include "zintu/store/command_rules.h"
#include "zintu/terminal/grant.h"

namespace zintu::main {

using executor::install_stop_handlers;
using executor::make_remote_link;
using executor::open_host;
using executor::control_components;
using executor::owner_components;
using executor::run_components;
using executor::run_host_effect_loop;
using executor::RuntimeHooksMaker;
using executor::Service;
using host::Host;
using host::shared_app_state;
using process::EnvLookup;
using process::find_option;
using process::install_logging;
using process::log_target;

namespace {

constexpr int kArenas = 8;
constexpr int kMappedFrom = 256 * 1024;
constexpr int kTrimFrom = 128 * 1024;

sigset_t stop_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  ::sigaddset(&set, SIGQUIT);
  return set;
}

// The owner socket lives in the data directory, and a Unix socket's address
// is short: a directory too long for it is refused before anything is made,
// rather than after the directory and the store, at the socket's bind.
[[nodiscard]] std::expected<void, AppError> refuse_long_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(data_dir, ec), ec);
  if (ec) return {};  // what is wrong with it, start-up's own steps say
  if (!resolved.has_filename() && resolved.has_parent_path()) resolved = resolved.parent_path();
  return owner::fits_owner_socket(resolved);
}

// A data directory that is a file, or that cannot be reached (a folder on
// the way this user may not pass through, a file in a folder's place), is
// named before the start's first step looks beside it. A link that loops
// is left to the start, which names where it points.
[[nodiscard]] std::expected<void, AppError> refuse_unusable_data_dir(const std::filesystem::path& data_dir) {
  // As written but for a trailing slash, with which lstat would follow it.
  std::filesystem::path link = data_dir.lexically_normal();
  if (!link.has_filename() && link.has_parent_path()) link = link.parent_path();
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(link.c_str(), &st) != 0 && errno == ELOOP) {
    return {};
  }
  if (std::optional<AppError> fault = process::data_directory_fault(data_dir)) return std::unexpected(std::move(*fault));
  return {};
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

[[nodiscard]] std::expected<void, AppError> serve(std::span<const std::string> args, const std::filesystem::path& data_dir,
                                    const EnvLookup& env) {
  // A stop during start-up is kept and honoured once the host loop runs:
  // main holds the stop signals back until their handlers are in place, and
  // one that came meanwhile is delivered as they are let through.
  install_stop_handlers();
  release_stop_signals();
  // A peer that hangs up must give a write error, not end the host.
  ::signal(SIGPIPE, SIG_IGN);
  // A few allocator arenas. Every commit runs on the store lock's one thread,
  // so the state copies and snapshot-sized buffers it allocates come from
  // that thread's arena and are reused there, whoever sent the command; the
  // connection threads and the agents' output readers and run loops (two
  // threads a run) allocate beside it without all waiting for one lock (with
  // one arena for every thread, a commit during 16 streaming runs took twice
  // the processor time it takes alone; with four, 16 runs spent a fifth of
  // their time waiting for them). An arena per thread would let each keep
  // freed memory of its own resident: a bound keeps that in check, and the
  // last run to end gives back what the runs freed.
  ::mallopt(M_ARENA_MAX, kArenas);
  // Buffers of a quarter megabyte and more (snapshot text, the lists of a
  // large state, the whole-state check's tables) are mapped on their own and
  // given back when freed, and an arena gives back what it holds free past
  // 128 KiB at its end. Smaller ones stay in the arenas: mapped, each of a
  // commit's many buffers of 64-256 KiB would be faulted in afresh every
  // time (a third more processor time per command). Left to itself the
  // allocator raises the first bound to the largest buffer freed so far, and
  // every buffer below it then stays in the heap, resident, once freed; each
  // arena would keep such buffers.
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, kTrimFrom);
  if (auto ok = install_logging(env); !ok) return ok;
  const auto log = log_target("zintu_host::serve");

  // Where GitHub's hosts are, for every skills download of this process.
  skills::configure_github_hosts(skills::github_hosts_from_environment());

  if (auto fits = refuse_long_data_dir(data_dir); !fits) return fits;
  if (auto usable = refuse_unusable_data_dir(data_dir); !usable) return usable;
  const std::optional<std::string> activation = find_option(args, "--activation");
  auto gate = recovery_gate(data_dir, activation);
  if (!gate) return std::unexpected(std::move(gate.error()));

  // Supervised runs over the components, and delegated work moves on while
  // nobody runs it.
  const RuntimeHooksMaker make_hooks = [](const Service& components) {
    host::RuntimeHooks hooks = agents::supervised_run_hooks(run_components(components));
    hooks.follow_up_pass = agents::host_follow_up_pass(components.projects);
    return hooks;
  };
  // The production rules live for the whole program; the host shares them
  // without owning them.
  auto opened = open_host(data_dir, std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()),
                          make_hooks);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Service service = std::move(*opened);
  const std::shared_ptr<Host> host = service.host;
  // Confined children may never be granted the data directory, wherever it is.
  terminal::protect_data_directory(host->data_dir.native());
  if (auto workflows = host_skills::reconcile_builtin_workflows(*service.skills, *host); !workflows) {
    log->error("{}: {}", host_skills::kBuiltinWorkflowsFailed, workflows.error().report());
  }

  if (gate->handshake) {
    const auto revision = [&]() -> std::expected<std::uint64_t, AppError> {
      auto state = shared_app_state(*host);
      if (!state) return std::unexpected(std::move(state.error()));
      return (*state)->revision;
    };
    auto admitted = run_activation_handshake(host->data_dir, *gate->handshake, revision, executor::stop_requested);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    if (*admitted == ActivationEnd::Stopped) {
      log->info("Zintu host stopped before its activation was admitted");
      return {};
    }
  }

  // The account jobs run on their own worker, with the remote service as
  // their link (its thread starts below).
  auto remote_link = make_remote_link(
      service.remote, std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
  if (auto worker = account::start_account_worker(service.account, host, std::move(remote_link),
                                                  account::account_worker_body());
      !worker) {
    return worker;
  }

  if (auto secrets = owner::open_credential_store(host->data_dir); !secrets) return secrets;
  if (auto driver = computer::prepare_driver_directory(host->data_dir); !driver) return driver;

  // The endpoint reaches the host only through this binding, and only weakly:
  // once serve drops it, late requests are answered "Zintu is shutting down".
  auto control = std::make_shared<control::HostControl>(host, control_components(service));
  auto endpoint = control::start_control_server(control, host->data_dir);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  // The remote service's thread, then hosting on (the account worker runs
  // already). The switch may come before the thread's start-up reading of
  // config.json, which keeps it.
  remote::set_host_log(log_target("zintu_remote::host"));
  // A bootstrap that a stop or a kill cut short left its new machine name
  // in config.json; it is put back before the thread reads it.
  if (auto undone = owner::undo_unfinished_bootstrap(host->data_dir); !undone) {
    log->warn("An unfinished bootstrap's machine name could not be put back: {}", undone.error().report());
  }
  remote_service::start_remote_service(*service.remote, host, remote_service_task::remote_service_task);
  remote_service::set_hosting_enabled(*service.remote, true);

  // The browser worker runs before anyone can ask it for a hand-over; the
  // host loop and the owner socket reach it through the service.
  auto browser = browser::start_browser_worker(host, service.native_panes);
  if (!browser) return std::unexpected(std::move(browser.error()));
  service.browser = std::make_shared<browser::BrowserSender>(std::move(*browser));

  auto owner = owner::start_owner_socket(owner_components(service), host->data_dir);
  if (!owner) return std::unexpected(std::move(owner.error()));

  // As the loop begins its shutdown steps, the endpoints stop taking
  // requests: connections not executing one are shut down, and the requests
  // in hand get their grace from then on. The control requests in hand are
  // answered or cut before the tools that asked them are ended.
  const executor::ClientStop stopping{.begin = [&] {
                                        endpoint->begin_stop();
                                        owner->begin_stop();
                                      },
                                      .settle = [&] { return endpoint->settle(); }};
  auto result = run_host_effect_loop(service, stopping);
  // The loop has run its own shutdown steps (also after a failed reload).
  // The binding goes first, so that a request in hand that asks for the host
  // again is answered "Zintu is shutting down"; then the endpoints finish
  // their stops. Nothing that commits may still run once serve returns: the
  // process's static objects go next.
  control.reset();
  const bool endpoint_ended = endpoint->stop();
  const bool owner_ended = owner->stop();
  if (!owner_ended) log->warn("An owner request did not finish before shutdown");
  if (!endpoint_ended) log->warn("A control request did not finish before shutdown");
  if (result) log->info("Zintu host stopped");
  if (!endpoint_ended || !owner_ended) {
    // A request past its grace still runs and uses the host and the
    // process's static objects: the process ends here, without tearing down
    // anything under it. What it committed is in the store already.
    if (!result) std::fputs(fmt::format("Error: {}\n", result.error().report()).c_str(), stderr);
    spdlog::shutdown();
    std::fflush(nullptr);
    std::_Exit(result ? 0 : 1);
  }
  return result;
}

}  // namespace zintu::main

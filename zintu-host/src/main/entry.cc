/*
 * Turns the command line into one call of a subcommand and its result into an exit status.
 * `run_main` hands `mcp` over at once, then settles help, then lets `refuse_arguments` check the
 * words against the table in `subcommands()`, and only then resolves the data directory and picks
 * the branch. Status 2 means the words did not fit, 1 that the chosen work failed, 0 success;
 * `mcp` gives its own status. The list `kSubcommands`, the table and the chain of branches name
 * the same subcommands by hand and must be changed together.
 */
#include "main/entry.h"

#include <algorithm>
#include <array>
#include <iostream>

#include <unistd.h>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "control/ctl.h"
#include "main/reset_access.h"
#include "main/serve.h"
#include "owner/client.h"
#include "zintu/identity/identity_file.h"
#include "zintu/identity/node_key.h"

namespace zintu::main {

using process::cloud_version_text;
using process::EnvLookup;
using process::resolve_data_dir;

namespace {

// The names let through to the branches at the end of `run_main`; `mcp` and `ctl` are absent
// because they are handled before this list is consulted. A name added here without a branch of
// its own would run `identity`.
constexpr std::array<std::string_view, 8> kSubcommands = {
    "pair", "serve", "owner", "version", "identity", "bootstrap", "--version", "reset-restored-access"};

constexpr std::string_view kUsage = R"(Usage: zintu-host [SUBCOMMAND] [OPTIONS]

Subcommands:
  serve                  run the host on the data directory (also without arguments)
  mcp                    run the agents' tool bridge on standard input and output
  mcp antigravity-state  run the Antigravity tool's status-line hook
  ctl [snapshot]         print the state of the running host
  ctl command            send the command read from standard input to the running host
  ctl events AGENT       print an agent's live events
  owner                  send the owner request read from standard input to the running host
  bootstrap              send the owner request bootstrap (--name, --device-name, --device-id)
  pair                   send the owner request bootstrap for a device (--name, --device-id)
  identity               print the host key of the data directory
  version, --version     print the program version (--json for JSON)
  reset-restored-access  clear account and remote access of a restored data directory
                         while no host runs

Options:
  --root DIR, --data-dir DIR  the data directory (else $ZINTU_DATA_DIR, else
                              ~/.local/share/zintu under $HOME)
  --activation ID             serve: the activation journal to complete
  -h, --help                  print this help and exit
)";

constexpr std::string_view kCtlUsage = R"(Usage: zintu-host ctl [snapshot | command | events AGENT]

A client of the host running on the data directory $ZINTU_DATA_DIR (else
~/.local/share/zintu under $HOME); --root and --data-dir do not apply here.

  ctl [snapshot]    print the host's state as JSON
  ctl command       send the command read from standard input, as
                    {"id": "<a new UUID>", "action": {"<Command>": {...}}},
                    and print its receipt
  ctl events AGENT  print the live events of the agent with that UUID
  ctl --help        print this help and exit
)";

constexpr std::string_view kDataDirUsage = "  --root DIR, --data-dir DIR  the data directory\n";

// What each subcommand takes, and the usage shown when its words do not fit.
struct Subcommand {
  std::string_view name;
  // Three lists in order: options that take a value, flags that take none, and the sequences of
  // plain words accepted after the subcommand.
  process::CommandForm form;
  std::string_view usage;
  // False leaves the data directory options out of the text shown after a fault, as for `ctl`,
  // which takes neither of them.
  bool data_dir = true;
};

// Built on the first call and kept until the program ends, so references and iterators into it
// stay valid.
const std::vector<Subcommand>& subcommands() {
  static const std::vector<std::string_view> kDir = {"--root", "--data-dir"};
  // Takes its list by value and appends both spellings, so `{"--activation"}` becomes
  // `--activation`, `--root`, `--data-dir`.
  const auto with_dir = [](std::vector<std::string_view> more) {
    more.insert(more.end(), kDir.begin(), kDir.end());
    return more;
  };
  static const std::vector<Subcommand> kAll = {
      {"serve", {with_dir({"--activation"}), {}, {}}, "Usage: zintu-host serve [--root DIR] [--activation ID]\n"},
      {"owner", {kDir, {}, {}}, "Usage: zintu-host owner [--root DIR] < REQUEST\n"},
      {"bootstrap",
       {with_dir({"--name", "--device-name", "--device-id"}), {}, {}},
       "Usage: zintu-host bootstrap [--name NAME] [--device-name NAME] [--device-id UUID] [--root DIR]\n"},
      {"pair", {with_dir({"--name", "--device-id"}), {}, {}},
       "Usage: zintu-host pair [--name NAME] [--device-id UUID] [--root DIR]\n"},
      {"identity", {kDir, {}, {}}, "Usage: zintu-host identity [--root DIR]\n"},
      {"version", {kDir, {"--json"}, {}}, "Usage: zintu-host version [--json]\n"},
      {"--version", {kDir, {"--json"}, {}}, "Usage: zintu-host --version [--json]\n"},
      {"reset-restored-access", {kDir, {}, {}}, "Usage: zintu-host reset-restored-access [--root DIR]\n"},
      {"ctl", {{}, {}, {{}, {"snapshot"}, {"command"}, {"events"}, {"events", ""}}}, kCtlUsage, false},
  };
  return kAll;
}

// Words that do not fit the subcommand: its fault and usage on `err`, and
// the exit status 2; none when they fit or the subcommand is unknown.
std::optional<int> refuse_arguments(std::span<const std::string> args, std::ostream& err) {
  // No arguments at all are judged as `serve`, the same default `run_main` applies later.
  const std::string_view name = args.empty() ? std::string_view("serve") : std::string_view(args[0]);
  const auto& all = subcommands();
  auto it = std::ranges::find(all, name, &Subcommand::name);
  // `zintu-host --root D owner`, `zintu-host --json version`: an option
  // where the subcommand goes, with a subcommand after it (or one of the
  // data directory's, known whatever follows), is told where options go.
  const auto later_subcommand = [&] {
    // Dropping the first word needs a nonempty `args`. That holds because this runs only when the
    // name was not found, and empty arguments give "serve", which is in the table.
    return std::ranges::any_of(args.subspan(1), [&](const std::string& word) {
      return word == "mcp" || std::ranges::find(all, word, &Subcommand::name) != all.end();
    });
  };
  // `--root` is refused here even when it stands alone, while `--json` is refused only with a
  // subcommand somewhere after it. `--version` never gets here, being a table entry itself, and a
  // lone `-` is too short to count as an option.
  if (it == all.end() && name.size() > 1 && name.front() == '-' &&
      (name == "--root" || name == "--data-dir" || name == "--activation" || later_subcommand())) {
    err << "Error: options follow the subcommand, as in: zintu-host owner --root DIR\n\n" << kUsage;
    return 2;
  }
  // An unknown name is left to `run_main`, which reports it with status 1 instead of 2.
  if (it == all.end()) return std::nullopt;
  auto fault = process::argument_fault(args, it->form);
  if (!fault) return std::nullopt;
  err << "Error: " << *fault << "\n\n" << it->usage;
  if (it->data_dir) err << "\nOptions:\n" << kDataDirUsage << "  -h, --help                  print this help and exit\n";
  return 2;
}

bool is_help_word(std::string_view word) { return word == "--help" || word == "-h"; }

// Whether help is asked for: the word anywhere, an option's value place
// included (no value starts with `-`).
bool help_asked(std::span<const std::string> args) { return std::ranges::any_of(args, is_help_word); }

[[nodiscard]] std::expected<void, AppError> run_version(std::span<const std::string> args, std::ostream& out) {
  // The flag counts wherever it stands among the arguments.
  const bool json = std::ranges::find(args, std::string("--json")) != args.end();
  if (json) {
    // Doubled braces are the formatter's escape for single ones, so this prints
    // {"protocol":1,"version":"…"}. The version text goes in without JSON escaping and must hold
    // no quote or backslash.
    out << fmt::format(R"({{"protocol":1,"version":"{}"}})", cloud_version_text()) << '\n';
  } else {
    out << cloud_version_text() << '\n';
  }
  return {};
}

// The host key of the data directory, read without creating it.
[[nodiscard]] std::expected<void, AppError> run_identity(const std::filesystem::path& data_dir, std::ostream& out) {
  // A fault of the directory itself is reported before the key file is tried, so the message names
  // the cause nearest to the user.
  if (auto fault = process::data_directory_fault(data_dir)) return std::unexpected(std::move(*fault));
  auto found = identity::read_identity_file(data_dir / "remote" / "host.key", identity::IdentityRole::Host);
  // The identity error is of another type; only its text is carried over into the `AppError`.
  if (!found) return std::unexpected(AppError::from_text(found.error().text()));
  out << fmt::format(R"({{"version":1,"host_key":"{}"}})", identity::fmt_public_key(found->public_key())) << '\n';
  return {};
}

}  // namespace

int run_main(std::span<const std::string> args, const EnvLookup& env, std::ostream& out,
             std::ostream& err) {
  // Comes before the help check, so `mcp --help` reaches the bridge instead of printing the usage
  // here.
  if (!args.empty() && args[0] == "mcp") return bridge::run_mcp_program(args, env, out, err);
  // Help comes first; then words that do not fit are refused before any
  // directory, socket or file is looked at.
  const bool help = !args.empty() && args[0] == "ctl" ? std::ranges::any_of(args.subspan(1), is_help_word)
                                                      : help_asked(args);
  // With a help word present the form is not checked: `owner bogus --help` prints the usage and
  // ends with status 0.
  if (!help) {
    if (auto refused = refuse_arguments(args, err)) return *refused;
  }
  // Run on the spot so that each branch can return early with an error, while the report and the
  // exit status are made in one place below.
  auto result = [&]() -> std::expected<void, AppError> {
    // The client's help reads no standard input, no control file and no
    // environment: the word anywhere after the subcommand asks for it.
    if (!args.empty() && args[0] == "ctl") {
      if (std::ranges::any_of(args.subspan(1), is_help_word)) {
        out << kCtlUsage;
        return {};
      }
      return control::run_ctl(args, env, std::cin, out, err);
    }
    // Asking for help touches no data directory and starts nothing.
    if (help_asked(args)) {
      out << kUsage;
      return {};
    }
    // Resolved before the subcommand is looked at, so `version` also fails when no directory can
    // be determined, and an unknown word then shows that error first.
    auto data_dir = resolve_data_dir(args, env);
    if (!data_dir) return std::unexpected(std::move(data_dir.error()));
    const std::string subcommand = args.empty() ? "serve" : args[0];
    // This check must precede the branches because the last of them is unconditional.
    if (std::ranges::find(kSubcommands, subcommand) == kSubcommands.end()) {
      return std::unexpected(AppError::from_text("Expected serve, bootstrap, pair, owner, identity, mcp, or ctl"));
    }
    if (subcommand == "version" || subcommand == "--version") return run_version(args, out);
    if (subcommand == "serve") return serve(args, *data_dir, env);
    // The request is read from the raw descriptor, not through `std::cin` as for `ctl`; nothing
    // may have buffered input from it before.
    if (subcommand == "owner") return owner::run_owner(*data_dir, STDIN_FILENO, out, err);
    if (subcommand == "bootstrap" || subcommand == "pair") {
      // Both words share one function; the third argument is true for `pair` and false for
      // `bootstrap`.
      return owner::run_bootstrap(args, *data_dir, subcommand == "pair", out);
    }
    if (subcommand == "reset-restored-access") return reset_restored_access(*data_dir, out);
    // Only `identity` is left at this point.
    return run_identity(*data_dir, out);
  }();
  if (result) return 0;
  err << "Error: " << result.error().report() << '\n';
  return 1;
}

}  // namespace zintu::main

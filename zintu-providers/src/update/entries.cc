#include "zintu/update/entries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/launch/launcher.h"
#include "zintu/launch/output.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/os/io.h"
#include "zintu/os/kill_point.h"
#include "zintu/os/paths.h"
#include "zintu/os/private_file.h"
#include "zintu/os/text.h"
#include "zintu/runtime_files/environment.h"
#include "zintu/terminal/error.h"
#include "zintu/update/brew.h"
#include "zintu/update/npm.h"
#include "zintu/update/opencode.h"

namespace zintu::providers {
namespace {

constexpr std::size_t kViewCap = 1024;
constexpr std::size_t kCommandCap = 16384;
constexpr auto kHelpLimit = std::chrono::seconds(10);

bool has_component(std::string_view path, std::initializer_list<std::string_view> names) {
  for (std::string_view part : os::path_components(path)) {
    for (std::string_view name : names) {
      if (part == name) return true;
    }
  }
  return false;
}

// One npm run of the route: in the update folder, with the layout's flags,
// the prefix, the registry and the private npm configuration files.
struct NpmRunner {
  const std::string& npm;
  const Env& env;
  const std::string& update_dir;
  const NpmInstall& install;
  NpmNetwork net;
  Provider provider;
  UpdateDeadline deadline;
  std::chrono::milliseconds answer_limit;
  std::chrono::milliseconds stall_limit;
  std::string save_form;  // how the project's manifest pins the release

  terminal::ProcessCommand command(std::vector<std::string> args, const std::string& prefix,
                                   const std::optional<std::string>& cache) const {
    Env npm_env = env;
    net.apply(npm_env);
    if (cache) npm_env["npm_config_cache"] = *cache;
    terminal::ProcessCommand c = update_command(npm, npm_env, update_dir);
    const bool project_install = install.project && !args.empty() && args.front() == "install";
    for (std::string& a : args) c.argv.push_back(std::move(a));
    if (project_install) {
      for (const char* flag :
           {"--global=false", "--ignore-scripts", "--workspaces=false", "--save", "--package-lock=true",
            "--include=optional"}) {
        c.argv.emplace_back(flag);
      }
      c.argv.push_back(save_form);
    } else {
      c.argv.emplace_back("--global");
    }
    c.argv.emplace_back("--prefix");
    c.argv.push_back(prefix);
    if (net.registry_flag) c.argv.push_back("--registry=" + *net.registry_flag);
    for (const char* flag : {"--prefer-online", "--no-audit", "--no-fund"}) c.argv.emplace_back(flag);
    for (const auto& [key, value] : net.settings()) c.argv.push_back(fmt::format("--{}={}", key, value));
    return c;
  }

  //! Runs npm with `args` on `prefix` (the installation's by default),
  //! with its cache in `cache` when given; a failure says what npm says
  //! failed. A step that only asks the registry may wait answer_limit on it
  //! with nothing arriving; an install stall_limit.
  LaunchResult<CapturedOutput> run(std::vector<std::string> args, std::size_t cap,
                                   const std::optional<std::string>& prefix = std::nullopt,
                                   const std::optional<std::string>& cache = std::nullopt,
                                   bool asks_only = false) const {
    const std::chrono::milliseconds limit = asks_only ? answer_limit : stall_limit;
    StallWatch stall(limit);
    const terminal::ProcessCommand c = command(std::move(args), prefix.value_or(install.prefix), cache);
    LaunchResult<CapturedOutput> output = run_update_process(c, deadline, cap, std::ref(stall));
    if (!output) {
      if (stall.stalled()) {
        return std::unexpected(npm_registry_unanswered(provider, net.registry, limit, !asks_only, stall.waiting_on()));
      }
      return std::unexpected(update_step_failure(provider, c, deadline, std::move(output.error())));
    }
    if (output->status != 0) return std::unexpected(npm_step_failure(provider, *output, &net));
    return output;
  }
};

// How npm is to write the new release into the project's manifest: in the
// form the user's pin has (exact, "~" or "^").
std::string save_form(const NpmInstall& install) {
  const std::optional<json::Value> manifest = read_package_json(install.prefix);
  const json::Value* deps = manifest ? json::member(*manifest, "dependencies") : nullptr;
  const json::String* spec = deps == nullptr ? nullptr : json_string_member(*deps, install.package);
  if (spec == nullptr || spec->view().starts_with('^')) return "--save-prefix=^";
  if (spec->view().starts_with('~')) return "--save-prefix=~";
  return "--save-exact";
}

// Where npm puts the new release before it takes the old one's place: a
// folder on the same file system as what it replaces (so that the swap is a
// rename) whose leading dot npm's own view skips: inside lib/node_modules
// of a global prefix, inside the node_modules of a project (not in the
// project's own folder, which may be the user's repository). A host that
// was stopped or killed in the middle leaves only this folder, which the
// next update or start removes; the tool stays as it was.
constexpr std::string_view kStagingPrefix = ".zintu-provider-update-";
// In a staging folder: the package entries bridged for a moved launcher
// (bridge_moved_launchers), one a line.
constexpr const char* kBridgesRecord = "bridges";
constexpr std::size_t kBridgesRecordCap = 65536;

// A bridge's link target: relative, from the old entry's folder to the new
// entry.
std::string bridge_target(std::string_view old_entry, std::string_view new_entry) {
  std::string target;
  for (std::size_t depth = std::ranges::count(old_entry, '/'); depth > 0; --depth) target += "../";
  target += new_entry;
  return target;
}

// What a staged install replaces: the package folder of a global prefix, or
// the whole node_modules of a project with its manifest and lock file.
struct StagedLayout {
  std::string base;   // where the staging folder goes
  std::string live;   // what the new tree replaces
  std::string fresh;  // the new tree, inside the staging folder
};

StagedLayout staged_layout(const NpmInstall& install, const std::string& staging) {
  if (install.project) {
    const std::string modules = os::join_path(install.prefix, "node_modules");
    return {modules, modules, os::join_path(staging, "node_modules")};
  }
  const std::string modules = os::join_path(install.prefix, "lib/node_modules");
  return {modules, os::join_path(modules, install.package),
          os::join_path(os::join_path(staging, "lib/node_modules"), install.package)};
}

// The folders where staging of `install` may have been left: for a project
// also its own folder, where staging stands for the moment of the swap.
std::vector<std::string> staging_bases(const NpmInstall& install) {
  std::vector<std::string> bases{staged_layout(install, {}).base};
  if (install.project) bases.push_back(install.prefix);
  return bases;
}

LaunchResult<void> copy_file_if_present(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) return {};
  std::filesystem::copy_file(from, to, ec);
  if (ec) return std::unexpected(LaunchError::io(ec.value()));
  return {};
}

// Puts `fresh` in the place of `live` and `live` where `fresh` was: one
// exchange where the file system has it, so that there is no moment without
// either; else two renames, the old one put back when the second fails.
LaunchResult<void> swap_in(const std::string& fresh, const std::string& live) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(LaunchError::io(errno));
  const std::string aside = fresh + ".old";
  if (::rename(live.c_str(), aside.c_str()) != 0) return std::unexpected(LaunchError::io(errno));
  if (::rename(fresh.c_str(), live.c_str()) != 0) {
    const int error = errno;
    (void)::rename(aside.c_str(), live.c_str());
    return std::unexpected(LaunchError::io(error));
  }
  return {};
}

// The launcher entries of a manifest, named as npm names them.
std::vector<std::pair<std::string, std::string>> manifest_bins(const json::Value& manifest, std::string_view package) {
  std::vector<std::pair<std::string, std::string>> bins;
  const json::Value* bin = json::member(manifest, "bin");
  if (bin == nullptr) return bins;
  if (bin->is_string()) {
    const std::size_t slash = package.rfind('/');
    bins.emplace_back(package.substr(slash == std::string_view::npos ? 0 : slash + 1), bin->as_string().view());
  } else if (bin->is_object()) {
    for (const json::Member& m : bin->as_object()) {
      if (m.value.is_string()) bins.emplace_back(std::string(m.key.view()), m.value.as_string().view());
    }
  }
  return bins;
}

// The launcher links of `install` in its prefix's bin folder, each with the
// relative target npm gives it for the manifest's entry.
struct BinLink {
  std::string link;    // bin/NAME
  std::string target;  // ../lib/node_modules/PACKAGE/ENTRY
};

// What every launcher link npm makes for `install` begins with: the way
// from the prefix's bin folder into the package.
std::string package_link_prefix(const NpmInstall& install) { return "../lib/node_modules/" + install.package + "/"; }

std::vector<BinLink> manifest_bin_links(const NpmInstall& install, const std::string& package_dir) {
  std::vector<BinLink> links;
  const std::optional<json::Value> manifest = read_package_json(package_dir);
  if (!manifest) return links;
  const std::string bin_dir = os::join_path(install.prefix, "bin");
  const std::string into = package_link_prefix(install);
  for (const auto& [name, entry] : manifest_bins(*manifest, install.package)) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || escapes_package(entry)) {
      continue;
    }
    std::string target = into;
    for (std::string_view part : os::path_components(entry)) {
      if (part == ".") continue;
      if (target.back() != '/') target += '/';
      target += part;
    }
    links.push_back({os::join_path(bin_dir, name), std::move(target)});
  }
  return links;
}

// The launcher links of the package in place.
std::vector<BinLink> installed_bin_links(const NpmInstall& install) {
  return manifest_bin_links(install, staged_layout(install, {}).live);
}

// Whether `name` is "." + `command` + "." + a UUID: a link made for a
// rename that a killed host left.
bool is_left_link_name(std::string_view name, std::string_view command) {
  if (!name.starts_with('.') || name.size() != command.size() + 2 + 36) return false;
  if (name.substr(1, command.size()) != command || name[command.size() + 1] != '.') return false;
  const std::string_view uuid = name.substr(command.size() + 2);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The prefix's bin links for the package now in place, as npm makes them
// (relative, into lib/node_modules); each one that differs is replaced by a
// rename, so a launcher is never missing. An entry that is not npm's own
// link (a file, a link elsewhere) is left alone.
LaunchResult<void> link_global_bins(const NpmInstall& install) {
  const std::string bin_dir = os::join_path(install.prefix, "bin");
  const std::string into = package_link_prefix(install);
  for (const BinLink& bin : installed_bin_links(install)) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(bin.link, ec);
    if (std::filesystem::is_symlink(status)) {
      const std::string now = std::filesystem::read_symlink(bin.link, ec).string();
      if (ec || now == bin.target) continue;
      if (!now.starts_with(into)) continue;
    } else if (std::filesystem::exists(status) || !std::filesystem::is_directory(bin_dir, ec)) {
      continue;
    }
    const std::string temporary =
        os::join_path(bin_dir, "." + std::string(os::last_component(bin.link)) + "." + new_uuid_text());
    if (::symlink(bin.target.c_str(), temporary.c_str()) != 0) return std::unexpected(LaunchError::io(errno));
    os::kill_point("update: launcher link made");
    if (::rename(temporary.c_str(), bin.link.c_str()) != 0) {
      const int error = errno;
      (void)::unlink(temporary.c_str());
      return std::unexpected(LaunchError::io(error));
    }
  }
  return {};
}

// The links a host killed between making a launcher's new link and its
// rename left in the prefix's bin folder: named after one of the package's
// launchers and pointing into the package, so that nothing else in a
// shared bin folder is touched.
void remove_left_bin_links(const NpmInstall& install) {
  const std::string bin_dir = os::join_path(install.prefix, "bin");
  const std::string into = package_link_prefix(install);
  std::vector<std::string> commands;
  for (const BinLink& bin : installed_bin_links(install)) {
    commands.emplace_back(os::last_component(bin.link));
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(bin_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (std::ranges::none_of(commands, [&](const std::string& c) { return is_left_link_name(name, c); })) continue;
    std::error_code link_ec;
    if (!entry.is_symlink(link_ec) ||
        !std::filesystem::read_symlink(entry.path(), link_ec).string().starts_with(into) || link_ec) {
      continue;
    }
    (void)::unlink(entry.path().c_str());
  }
}

// Before `fresh` takes the place of the package: each launcher link whose
// entry the new release moved gets, at its old entry in `fresh`, a link to
// the new one, so that the launcher runs the new release from the moment
// of the swap until its own link follows. Returns the entries made.
std::vector<std::string> bridge_moved_launchers(const NpmInstall& install, const std::string& fresh) {
  std::vector<std::string> made;
  const std::string into = package_link_prefix(install);
  for (const BinLink& bin : manifest_bin_links(install, fresh)) {
    std::error_code ec;
    const std::string now = std::filesystem::read_symlink(bin.link, ec).string();
    if (ec || now == bin.target || !now.starts_with(into) || !bin.target.starts_with(into)) continue;
    const std::string old_entry = now.substr(into.size());
    const std::string new_entry = bin.target.substr(into.size());
    if (escapes_package(old_entry)) continue;
    const std::string at = os::join_path(fresh, old_entry);
    if (std::filesystem::exists(std::filesystem::symlink_status(at, ec)) ||
        !std::filesystem::is_directory(os::parent_path(at).value_or(fresh), ec)) {
      continue;
    }
    if (old_entry.find('\n') != std::string::npos) continue;
    if (::symlink(bridge_target(old_entry, new_entry).c_str(), at.c_str()) == 0) made.push_back(old_entry);
  }
  return made;
}

// Names the bridges in the staging folder, one package entry a line, so
// that a start after a host killed before they went removes them.
void record_bridges(const std::string& staging, const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  std::string text;
  for (const std::string& entry : entries) text += entry + "\n";
  const UniqueFd out(::open(os::join_path(staging, kBridgesRecord).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.valid()) (void)os::write_all(out.get(), text);
}

// The bridges a killed update named in `staging` that still stand in the
// package in place, once no launcher link goes through them: each only
// while it is the link a bridge to one of the package's launchers would be.
void remove_left_bridges(const NpmInstall& install, const std::string& staging) {
  const std::optional<std::string> record =
      os::read_small_file(os::join_path(staging, kBridgesRecord).c_str(), kBridgesRecordCap);
  if (!record) return;
  const std::string into = package_link_prefix(install);
  const std::string live = staged_layout(install, {}).live;
  const std::vector<BinLink> bins = installed_bin_links(install);
  std::error_code ec;
  for (std::string_view rest = *record; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (entry.empty() || escapes_package(entry)) continue;
    const bool used = std::ranges::any_of(bins, [&](const BinLink& bin) {
      return std::filesystem::read_symlink(bin.link, ec).string() == into + std::string(entry);
    });
    if (used) continue;
    const std::string at = os::join_path(live, entry);
    const std::string now = std::filesystem::read_symlink(at, ec).string();
    if (ec) continue;
    const bool bridge = std::ranges::any_of(bins, [&](const BinLink& bin) {
      return bin.target.starts_with(into) && now == bridge_target(entry, bin.target.substr(into.size()));
    });
    if (bridge) (void)::unlink(at.c_str());
  }
}

// Renames the manifest and lock file npm wrote in `staged` into the project,
// where they name the release its node_modules now holds. A project without
// a lock file is not given one.
LaunchResult<void> finish_project_manifests(const NpmInstall& install, const std::string& staged) {
  std::error_code ec;
  for (const char* file : {"package.json", "package-lock.json"}) {
    const std::string from = os::join_path(staged, file);
    const std::string to = os::join_path(install.prefix, file);
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) continue;
    if (std::string_view(file) == "package-lock.json" && !std::filesystem::exists(std::filesystem::symlink_status(to, ec))) {
      continue;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(LaunchError::io(errno));
  }
  return {};
}

// The version a manifest's dependency on `package` pins, without "^" or "~".
std::string pinned_version(const std::string& dir, std::string_view package) {
  const std::optional<json::Value> manifest = read_package_json(dir);
  const json::Value* deps = manifest ? json::member(*manifest, "dependencies") : nullptr;
  const json::String* spec = deps == nullptr ? nullptr : json_string_member(*deps, package);
  if (spec == nullptr) return {};
  std::string_view v = spec->view();
  if (v.starts_with('^') || v.starts_with('~')) v.remove_prefix(1);
  return std::string(v);
}

std::string installed_version(const std::string& package_dir) {
  const std::optional<json::Value> manifest = read_package_json(package_dir);
  const json::String* version = manifest ? json_string_member(*manifest, "version") : nullptr;
  return version == nullptr ? std::string() : std::string(version->view());
}

// A host killed between a project's node_modules swap and its manifest's
// rename left the new manifest in the staging folder in the project: when
// the tree in place is the release it pins and the project's own manifest
// still pins another, the renames are done now.
void finish_interrupted_project_swap(const NpmInstall& install) {
  const std::string live_version =
      installed_version(os::join_path(os::join_path(install.prefix, "node_modules"), install.package));
  if (live_version.empty() || pinned_version(install.prefix, install.package) == live_version) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(install.prefix, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kStagingPrefix)) continue;
    const UniqueFd held(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.valid() || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (pinned_version(entry.path().string(), install.package) != live_version) continue;
    (void)finish_project_manifests(install, entry.path().string());
    return;
  }
}

// Completes what a killed update left half done and removes its staging.
void tidy_npm_install(const NpmInstall& install) {
  if (install.project) {
    finish_interrupted_project_swap(install);
    for (const std::string& base : staging_bases(install)) remove_stale_update_dirs(base, kStagingPrefix);
    return;
  }
  // The launchers first: a bridge goes only once no launcher link needs it.
  (void)link_global_bins(install);
  remove_left_bin_links(install);
  remove_stale_update_dirs(staged_layout(install, {}).base, kStagingPrefix,
                           [&](const std::string& staging) { remove_left_bridges(install, staging); });
}

// npm's launcher links of `provider` (the one the host is told of, and those
// on PATH) that dangle into the package of a global prefix, as a host killed
// between a package swap and the links that follow it leaves them: made
// again for the package now in place.
void repair_dangling_launchers(Provider provider, const ExecutableOverrides& overrides, const Env& env) {
  const std::optional<std::string> package = npm_package_name(provider, "");
  if (!package) return;
  std::vector<std::string> links;
  if (const auto& own = overrides.of(provider); own && own->starts_with('/')) links.push_back(*own);
  if (const auto path = env.find("PATH"); path != env.end()) {
    std::string_view rest = path->second;
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (dir.starts_with('/')) links.push_back(os::join_path(dir, provider_command_name(provider)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const std::string& link : links) {
    const std::string dir = os::parent_path(link).value_or(link);
    if (os::last_component(dir) != "bin") continue;
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(link, ec).string();
    if (ec || std::filesystem::exists(std::filesystem::status(link, ec)) ||
        !target.starts_with("../lib/node_modules/" + *package + "/")) {
      continue;
    }
    const std::string prefix = os::parent_path(dir).value_or(dir);
    if (read_package_json(os::join_path(os::join_path(prefix, "lib/node_modules"), *package))) {
      (void)link_global_bins(NpmInstall{prefix, *package, false});
    }
  }
}

// npm installs `spec` into a staging folder beside the installation; only
// once it has finished is the new tree swapped in. A stop, a kill or a
// failure before that leaves the installation as it was.
LaunchResult<void> staged_install(const NpmRunner& runner, const std::string& spec) {
  const NpmInstall& install = runner.install;
  const std::string name = std::string(kStagingPrefix) + new_uuid_text();
  const std::string staging = os::join_path(staged_layout(install, {}).base, name);
  LaunchResult<std::unique_ptr<ScratchDirGuard>> guard = make_scratch_dir(staging);
  if (!guard) return std::unexpected(std::move(guard.error()));
  static constexpr const char* kManifests[] = {"package.json", "package-lock.json"};
  if (install.project) {
    for (const char* file : kManifests) {
      if (auto r = copy_file_if_present(os::join_path(install.prefix, file), os::join_path(staging, file)); !r) {
        return r;
      }
    }
  }
  auto installed = runner.run({"install", spec}, kCommandCap, staging);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (runner.deadline.stop.stop_requested()) return std::unexpected(stopped_error());
  std::error_code ec;
  if (!std::filesystem::is_directory(staged_layout(install, staging).fresh, ec)) {
    return std::unexpected(LaunchError::invalid_path(
        "npm finished, but the selected provider still does not match the requested release. Check for a stale "
        "launcher or conflicting installations before retrying."));
  }
  if (!install.project) {
    const StagedLayout layout = staged_layout(install, staging);
    const std::vector<std::string> bridges = bridge_moved_launchers(install, layout.fresh);
    record_bridges(staging, bridges);
    os::kill_point("update: launchers bridged");
    if (auto swapped = swap_in(layout.fresh, layout.live); !swapped) return swapped;
    os::kill_point("update: package swapped");
    if (auto linked = link_global_bins(install); !linked) return linked;
    os::kill_point("update: launchers linked");
    for (const std::string& entry : bridges) (void)::unlink(os::join_path(layout.live, entry).c_str());
    return {};
  }
  // A project's node_modules cannot be exchanged with a folder inside it:
  // the staging folder steps out into the project for the swap, and back
  // into the new node_modules after it.
  const std::string out = os::join_path(install.prefix, name);
  if (::rename(staging.c_str(), out.c_str()) != 0) return std::unexpected(LaunchError::io(errno));
  const ScratchDirGuard out_guard(out);
  const StagedLayout layout = staged_layout(install, out);
  if (auto swapped = swap_in(layout.fresh, layout.live); !swapped) return swapped;
  // The tree in place already is the new release; the manifest and lock
  // file that name it follow, each in one rename. A project without a lock
  // file is not given one.
  if (auto r = finish_project_manifests(install, out); !r) return r;
  (void)::rename(out.c_str(), staging.c_str());
  return {};
}

LaunchResult<UpdateOutcome> npm_route(Provider provider, const std::string& launcher, const NpmInstall& install,
                                      const UpdateEnvironment& base, const UpdateDeadline& deadline,
                                      const UpdateSettings& settings) {
  const std::optional<std::string> npm = installation_npm(install, launcher, base.env);
  if (!npm) return std::unexpected(update_refusal(provider, "npm (executable unavailable)"));

  Env env = base.env;
  std::vector<std::string> front;
  if (!install.project) front.push_back(os::join_path(install.prefix, "bin"));
  front.push_back(os::parent_path(*npm).value_or(*npm));
  if (auto r = prepend_update_path(env, front); !r) return std::unexpected(std::move(r.error()));

  LaunchResult<std::string> before = check_installed_version(launcher, env, base.cwd, deadline);
  if (!before) return std::unexpected(std::move(before.error()));
  LaunchResult<std::unique_ptr<ScratchDirGuard>> guard = make_update_dir();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::string& dir = (*guard)->path();
  // What a host killed during an earlier install left beside the tool.
  tidy_npm_install(install);
  // A project's npm reads the global file the user's own npm does there;
  // a global prefix's, the prefix's own.
  LaunchResult<NpmNetwork> net =
      prepare_npm_network(*npm, dir, env, settings, provider, deadline, update_host_environment(),
                          install.project ? std::nullopt : std::optional<std::string>(install.prefix));
  if (!net) return std::unexpected(std::move(net.error()));
  const NpmRunner runner{*npm,     env,      dir, install, std::move(*net), provider, deadline,
                         settings.npm_answer_limit, settings.npm_stall_limit, save_form(install)};

  // Asked with a cache of its own: from the user's cache npm would answer a
  // registry it cannot reach with the release it saw last, and the update
  // would call that "Up to date".
  auto view = runner.run({"view", install.package + "@latest", "version", "--json"}, kViewCap, std::nullopt,
                         os::join_path(dir, "view-cache"), true);
  if (!view) return std::unexpected(std::move(view.error()));
  const std::optional<std::string> latest = valid_release_version(parse_npm_version(view->stdout_bytes));
  if (!latest) {
    return std::unexpected(
        LaunchError::invalid_path("npm did not report a valid latest provider version; no update was attempted."));
  }
  if (npm_versions_match(install, *before, *latest)) {
    return update_outcome(provider, *before, "Up to date · " + *before);
  }
  if (install.project && !is_plain_npm_project(install.prefix, install.package)) {
    return std::unexpected(update_refusal(provider, "npm (the project layout changed during the check)"));
  }
  if (auto installed = staged_install(runner, fmt::format("{}@{}", install.package, *latest)); !installed) {
    return std::unexpected(std::move(installed.error()));
  }

  LaunchResult<std::string> after = check_installed_version(launcher, env, base.cwd, deadline);
  if (!after) return std::unexpected(std::move(after.error()));
  const std::expected<std::string, int> resolved = os::canonical_path(launcher);
  if (!resolved) return std::unexpected(LaunchError::io(errno));
  const std::optional<NpmInstall> now = detect_npm_install(provider, launcher, *resolved);
  if (now && same_npm_install(*now, install) && npm_versions_match(install, *after, *latest)) {
    return update_outcome(provider, *after, "Updated · " + *after);
  }
  return std::unexpected(LaunchError::invalid_path(
      "npm finished, but the selected provider still does not match the requested release. Check for a stale "
      "launcher or conflicting installations before retrying."));
}

LaunchResult<UpdateOutcome> native_route(Provider provider, const std::string& launcher, const UpdateEnvironment& base,
                                         UpdateDeadline deadline, std::chrono::milliseconds silence) {
  LaunchResult<std::string> before = check_installed_version(launcher, base.env, base.cwd, deadline);
  if (!before) return std::unexpected(std::move(before.error()));
  const ProviderFacts& facts = provider_facts(provider);
  if (facts.update_listed_in_help) {
    terminal::ProcessCommand help = update_command(launcher, base.env, base.cwd);
    help.argv.emplace_back("--help");
    const UpdateDeadline help_deadline = deadline.within(kHelpLimit);
    auto output = run_update_command(help, provider, help_deadline, kCommandCap);
    if (!output) return std::unexpected(std::move(output.error()));
    if (!lists_update_command(terminal::display_lossy(output->stdout_bytes))) {
      return std::unexpected(update_refusal(provider, "the original installer (this release has no update command)"));
    }
  }
  terminal::ProcessCommand own = update_command(launcher, base.env, base.cwd);
  own.argv.emplace_back(facts.update_command);
  if (auto r = run_watched_update_command(own, provider, deadline, kCommandCap, silence); !r) {
    return std::unexpected(std::move(r.error()));
  }
  LaunchResult<std::string> after = check_installed_version(launcher, base.env, base.cwd, deadline);
  if (!after) return std::unexpected(std::move(after.error()));
  if (*after == *before) {
    return update_outcome(provider, *after,
                          fmt::format("Update command completed · {} (unchanged; latest version not verified)", *after));
  }
  return update_outcome(provider, *after, "Updated · " + *after);
}

// Whether the project holding the outermost node_modules of `resolved` has
// an .npmrc of its own.
bool has_own_npmrc(std::string_view resolved) {
  const std::size_t at = resolved.find("/node_modules/");
  if (at == std::string_view::npos || at == 0) return false;
  std::error_code ec;
  return std::filesystem::exists(
      std::filesystem::symlink_status(os::join_path(std::string(resolved.substr(0, at)), ".npmrc"), ec));
}

}  // namespace

std::optional<std::string> parse_npm_version(std::string_view output) {
  auto value = json::parse_value(output);
  if (!value || !value->is_string()) return std::nullopt;
  return std::move(value->as_string());
}

std::optional<std::string> installation_npm(const NpmInstall& install, std::string_view launcher, const Env& env) {
  const std::string candidate = install.project
                                    ? os::join_path(os::parent_path(launcher).value_or(std::string(launcher)), "npm")
                                    : os::join_path(install.prefix, "bin/npm");
  if (is_executable_file(candidate)) return candidate;
  return find_npm_on_path(env);
}

void tidy_provider_installs(const ExecutableOverrides& overrides) {
  const char* tmp = ::getenv("TMPDIR");
  remove_stale_update_dirs(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  const UpdateEnvironment base = update_environment();
  for (const Provider provider : kAllProviders) {
    if (provider_facts(provider).npm_package.empty()) continue;
    repair_dangling_launchers(provider, overrides, base.env);
    LaunchResult<std::string> launcher = find_provider_executable(provider, overrides);
    if (!launcher) continue;
    const std::expected<std::string, int> resolved = os::canonical_path(*launcher);
    if (!resolved) continue;
    if (std::optional<NpmInstall> install = detect_npm_install(provider, *launcher, *resolved)) {
      tidy_npm_install(*install);
    }
  }
}

LaunchResult<std::string> installed_provider_version(Provider provider, UpdateDeadline deadline,
                                                     const ExecutableOverrides& overrides) {
  LaunchResult<std::string> launcher = find_provider_executable(provider, overrides);
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  UpdateEnvironment base = update_environment();
  // The launcher of a global prefix may need the node beside it.
  if (const std::expected<std::string, int> resolved = os::canonical_path(*launcher)) {
    const std::optional<NpmInstall> install = detect_npm_install(provider, *launcher, *resolved);
    if (install && !install->project) {
      if (auto r = prepend_update_path(base.env, {os::join_path(install->prefix, "bin")}); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  return check_installed_version(*launcher, base.env, base.cwd, deadline);
}

LaunchResult<UpdateOutcome> update_provider(Provider provider, const ExecutableOverrides& overrides,
                                            const UpdateSettings& settings, std::stop_token stop) {
  repair_dangling_launchers(provider, overrides, update_environment().env);
  LaunchResult<std::string> launcher = find_provider_executable(provider, overrides);
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  const UpdateDeadline deadline{std::chrono::steady_clock::now() + settings.budget, std::move(stop), settings.budget};
  const UpdateEnvironment base = update_environment();
  const std::expected<std::string, int> resolved = os::canonical_path(*launcher);
  if (!resolved) return std::unexpected(LaunchError::io(errno));
  if (std::optional<NpmInstall> install = detect_npm_install(provider, *launcher, *resolved)) {
    return npm_route(provider, *launcher, *install, base, deadline, settings);
  }
  if (has_component(*resolved, {"node_modules"})) {
    // A project with npm settings of its own is the user's to update: its
    // settings may name what the update cannot see.
    if (has_own_npmrc(*resolved)) {
      return std::unexpected(
          update_refusal(provider, "its package manager (the project has its own .npmrc; update it there)"));
    }
    return std::unexpected(update_refusal(provider, "its package manager (unverified npm layout)"));
  }
  // Components that are not UTF-8 never equal these names.
  if (has_component(*resolved, {"Cellar", "Caskroom"})) {
    return brew_update(provider, *launcher, *resolved, base.env, base.cwd, deadline, settings.updater_silence_limit);
  }
  return native_route(provider, *launcher, base, deadline, settings.updater_silence_limit);
}

LaunchResult<UpdateOutcome> upgrade_provider_major(Provider provider, const ExecutableOverrides& overrides,
                                                   const UpdateSettings& settings, std::stop_token stop) {
  if (!provider_facts(provider).major_migration) {
    return std::unexpected(LaunchError::unsupported(provider, "major-version migration"));
  }
  LaunchResult<std::string> launcher = find_provider_executable(provider, overrides);
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  return upgrade_opencode_major(*launcher, settings.budget, settings, update_host_environment(), std::move(stop));
}

}  // namespace zintu::providers

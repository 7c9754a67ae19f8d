#include "zintu/launch/launcher.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "zintu/launch/text.h"

namespace zintu::providers {

void push_arg_pair(std::vector<std::string>& args, std::string_view option, std::string_view value) {
  args.emplace_back(option);
  args.emplace_back(value);
}

void append_args(std::vector<std::string>& args, std::vector<std::string> more) {
  for (std::string& a : more) args.push_back(std::move(a));
}

std::optional<std::string> codex_bin_entry(const json::Value& bin) {
  if (const auto* s = bin.if_string()) return *s;
  if (const json::Object* o = bin.if_object()) {
    if (const json::Value* codex = o->find("codex"); codex != nullptr && codex->is_string()) {
      return codex->as_string();
    }
  }
  return std::nullopt;
}

std::optional<std::string> opencode_script_launcher(std::string_view home) {
  std::string path(home);
  path += "/.opencode/bin/opencode";
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool help_offers_major(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  // Invalid sequences split off nothing and never equal the word, so the raw
  // bytes give the same words as their replaced form.
  for (std::string_view stream : {stdout_bytes, stderr_bytes}) {
    for (std::string_view word : split_white_space(stream)) {
      if (word == "--major") return true;
    }
  }
  return false;
}

std::optional<std::string> npm_in_directory(std::string_view dir) {
  if (!dir.starts_with('/')) return std::nullopt;
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  path += "npm";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
  return path;
}

LaunchError major_upgrade_unverified() {
  return LaunchError::invalid_path(
      "The major upgrade did not leave the selected OpenCode launcher on version 2. Check the original installation "
      "and its package manager before retrying; no successful upgrade was verified.");
}

}  // namespace zintu::providers

/*
 * Writes the opencode.json a launch uses and sets the environment variables that lead OpenCode to
 * it. For version 1 the generated file stands alone. For version 2 it is written, read back and
 * merged over the account's own provider and model settings, and the result goes both to the file
 * and inline into the environment. The account's files must be read before OPENCODE_CONFIG_DIR is
 * pointed at the launch's own folder, and read_opencode_account_config does both in that order.
 * The rest prepares this: stripping comments, merging JSON and making folders.
 */
#include "zintu/providers/opencode_config.h"

#include <sys/stat.h>

#include <cerrno>

#include "zintu/json/pretty.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/launch/text.h"
#include "zintu/launch/home_files.h"
#include "zintu/launch/shared_io.h"
#include "zintu/os/paths.h"

namespace zintu::providers {
namespace {

// Stands for an account file that changed while it was read, is too long or is not valid JSON with
// comments.
LaunchError account_bound() { return LaunchError::invalid_path(std::string(kOpenCodeAccountConfigBound)); }

// The generated opencode.json is ours; this bound only keeps a swapped file
// from being read whole.
constexpr std::size_t kMaxGeneratedConfig = 16777216;

// A path may hold bytes that are not UTF-8. Such a path is an error, and the variable is left as
// it was.
LaunchResult<void> set_path_var(Env& env, const char* name, const std::string& path) {
  LaunchResult<std::string> text = os_str_to_utf8(path);
  if (!text) return std::unexpected(std::move(text.error()));
  env[name] = std::move(*text);
  return {};
}

// The program comes separately because the caller has already turned its path into UTF-8. It
// becomes the first element of the command, before the bridge's arguments.
json::Object bridge_member(const McpBridge& bridge, std::string program) {
  json::Array command;
  command.emplace_back(std::move(program));
  for (const std::string& a : bridge.args) command.emplace_back(a);
  json::Object environment;
  for (const auto& [name, value] : bridge.env) environment.push_back(name, value);
  json::Object member;
  member.push_back("type", "local");
  member.push_back("command", std::move(command));
  member.push_back("environment", std::move(environment));
  member.push_back("enabled", true);
  return member;
}

// One account file's kept members merged into `result`; a missing file adds
// nothing.
LaunchResult<void> merge_account_file(const std::string& path, json::Value& result) {
  using Status = CheckedRead::Status;
  // The bound is 1 MiB, far below the one for the generated file, since this file comes from the
  // account.
  CheckedRead read = read_checked_file(path, 1048576, false);
  switch (read.status) {
    case Status::Missing: return {};
    case Status::Replaced:
    case Status::Grew: return std::unexpected(account_bound());
    case Status::OpenFailed:
    case Status::StatFailed:
    case Status::ReadFailed: return std::unexpected(LaunchError::io(read.error));
    case Status::Read: break;
  }
  std::optional<std::string> plain = strip_jsonc(read.bytes);
  if (!plain) return std::unexpected(account_bound());
  auto value = json::parse_value(*plain);
  if (!value) return std::unexpected(account_bound());
  const json::Object* file = value->if_object();
  // A valid document that is not an object, such as a list, adds nothing and is no error.
  if (file == nullptr) return {};
  // Other settings in the account's files, such as permissions or bridges, are left out here and
  // do not reach the merged configuration.
  for (std::string_view key : {"provider", "providers", "model"}) {
    const json::Value* member = file->find(key);
    if (member == nullptr) continue;
    // Relies on the result being an object, which is how read_opencode_account_config starts it.
    json::Object& out = *result.if_object();
    json::Value* target = out.find(key);
    if (target == nullptr) target = &out.push_back(std::string(key), json::Value());
    merge_json_into(*target, *member);
  }
  return {};
}

}  // namespace

// Makes each folder on the way: "/a/b" makes "/a" and then "/a/b". The search starts at 1 so that
// the leading slash does not count as a folder. The mode applies to folders made here, less the
// process's umask; those already there keep theirs.
LaunchResult<void> make_directories(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(LaunchError::io(errno));
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file, so the end result is checked. stat follows links,
  // so a link to a folder is accepted.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(LaunchError::io(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(LaunchError::io(ENOTDIR));
  return {};
}

// The source wins. Objects are merged member by member, while lists and plain values are replaced
// whole: {"a":{"x":1,"y":2}} with {"a":{"y":3}} becomes {"a":{"x":1,"y":3}}.
void merge_json_into(json::Value& target, const json::Value& source) {
  json::Object* into = target.if_object();
  const json::Object* from = source.if_object();
  if (into == nullptr || from == nullptr) {
    target = source;
    return;
  }
  for (const json::Member& m : *from) {
    json::Value* slot = into->find(m.key);
    // The new slot starts as null, which is not an object, so the recursive call copies the
    // source's value into it.
    if (slot == nullptr) slot = &into->push_back(m.key, json::Value());
    merge_json_into(*slot, m.value);
  }
}

// Makes plain JSON out of JSON with comments and trailing commas. Removed bytes become spaces, so
// the length stays the same and no index shifts. Gives nothing if a block comment is not closed.
std::optional<std::string> strip_jsonc(std::string_view text) {
  std::string out(text);
  // Calls `outside` with the index of each byte outside strings; it may step
  // past bytes it consumed, and stops the walk by returning false.
  const auto walk = [&out](auto&& outside) {
    bool in_string = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (in_string) {
        if (out[i] == '\\') {
          // Steps over the escaped character, so an escaped quote does not end the string.
          ++i;
        } else if (out[i] == '"') {
          in_string = false;
        }
      } else if (out[i] == '"') {
        in_string = true;
      } else if (!outside(i)) {
        return false;
      }
    }
    return true;
  };
  const bool closed = walk([&out](std::size_t& i) {
    if (out[i] != '/' || i + 1 >= out.size()) return true;
    if (out[i + 1] == '/') {
      // The index is the walk's own, passed by reference, so moving it here keeps quotes inside a
      // comment from opening a string.
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out[i + 1] == '*') {
      const std::size_t close = out.find("*/", i + 2);
      if (close == std::string::npos) return false;
      for (std::size_t k = i; k < close + 2; ++k) out[k] = ' ';
      i = close + 1;
    }
    return true;
  });
  if (!closed) return std::nullopt;
  walk([&out](std::size_t& i) {
    if (out[i] != ',') return true;
    const std::size_t next = out.find_first_not_of(" \t\n\r", i + 1);
    if (next != std::string::npos && (out[next] == ']' || out[next] == '}')) out[i] = ' ';
    return true;
  });
  return out;
}

// No model is fine. "p/m" and "p/m#high" pass; "p", "/m" and "p/#high" are refused, since the
// provider and the model must both be non-empty before the hash.
LaunchResult<void> check_opencode_model_id(const std::optional<std::string>& model) {
  if (!model) return {};
  const std::string_view head = std::string_view(*model).substr(0, model->find('#'));
  const std::size_t slash = head.find('/');
  if (slash != std::string_view::npos && slash != 0 && slash + 1 != head.size()) return {};
  return std::unexpected(
      LaunchError::invalid_model("OpenCode model ids use the provider/model form, got `" + *model + "`"));
}

// Starts from a new document, so nothing from an earlier launch's opencode.json remains. The
// instructions go into a file of their own, and the configuration lists its path.
LaunchResult<void> write_opencode_config(bool bash_allowed, bool edit_allowed, const std::optional<McpBridge>& bridge,
                                         std::string_view state_dir, Env& env,
                                         const std::optional<std::string>& instructions) {
  json::Object permission;
  permission.push_back("edit", edit_allowed ? "allow" : "deny");
  permission.push_back("bash", bash_allowed ? "allow" : "deny");
  permission.push_back("webfetch", "allow");
  json::Object doc;
  doc.push_back("$schema", kOpenCodeSchema);
  doc.push_back("permission", std::move(permission));
  if (bridge) {
    LaunchResult<std::string> program = os_str_to_utf8(bridge->program);
    if (!program) return std::unexpected(std::move(program.error()));
    json::Object mcp;
    mcp.push_back(bridge->name, bridge_member(*bridge, std::move(*program)));
    doc.push_back("mcp", std::move(mcp));
  }
  if (instructions) {
    const std::string path = os::join_path(state_dir, "zintu-instructions.md");
    if (auto w = write_private_file(path, *instructions); !w) return std::unexpected(std::move(w.error()));
    LaunchResult<std::string> text = os_str_to_utf8(path);
    if (!text) return std::unexpected(std::move(text.error()));
    json::Array list;
    list.emplace_back(std::move(*text));
    doc.push_back("instructions", std::move(list));
  }
  const std::string config = os::join_path(state_dir, "opencode.json");
  if (auto w = write_private_file(config, json::to_pretty_text(doc)); !w) return std::unexpected(std::move(w.error()));
  // Set last, so the variable names the file only once it has been written.
  return set_path_var(env, "OPENCODE_CONFIG", config);
}

LaunchResult<void> write_opencode_config_v2(const std::optional<std::string>& model, std::optional<EffortLevel> effort,
                                            bool bash_allowed, bool edit_allowed,
                                            const std::optional<McpBridge>& bridge, std::string_view state_dir,
                                            Env& env, const std::optional<std::string>& instructions) {
  if (auto checked = check_opencode_model_id(model); !checked) return checked;
  // Writes the version 1 file first, so that permissions, bridge and instructions are built in one
  // place for both versions.
  if (auto w = write_opencode_config(bash_allowed, edit_allowed, bridge, state_dir, env, instructions); !w) return w;
  LaunchResult<json::Value> doc = read_opencode_account_config(env, state_dir);
  if (!doc) return std::unexpected(std::move(doc.error()));

  const std::string config = os::join_path(state_dir, "opencode.json");
  CheckedRead generated = read_checked_file(config, kMaxGeneratedConfig, false);
  if (generated.status != CheckedRead::Status::Read) {
    // A failed read without an error number, for instance because of the size bound, gets a fixed
    // text.
    return std::unexpected(generated.error != 0 ? LaunchError::io(generated.error)
                                                : LaunchError::io_other("opencode.json could not be read back"));
  }
  auto parsed = json::parse_value(generated.bytes);
  if (!parsed) return std::unexpected(LaunchError::json(parsed.error()));
  // The generated settings go over the account's, so that this launch's values win wherever both
  // have one.
  merge_json_into(*doc, *parsed);

  json::Object& out = *doc->if_object();
  out.insert_or_assign("$schema", kOpenCodeSchema);
  out.insert_or_assign("update", "disable");
  out.insert_or_assign("default_agent", "build");
  if (model) {
    out.insert_or_assign("model", opencode_model_selector(*model, effort));
  } else if (effort) {
    // The effort is passed as part of the model selector, so it needs a model in the request; a
    // model from the account's settings does not count.
    return std::unexpected(LaunchError::invalid_model("Choose an OpenCode model before selecting its reasoning effort."));
  }
  if (auto w = write_private_file(config, json::to_pretty_text(*doc)); !w) return std::unexpected(std::move(w.error()));
  env["OPENCODE_CONFIG_PROJECT_DISABLE"] = "1";
  env["OPENCODE_DISABLE_CLAUDE_CODE"] = "1";
  if (auto s = set_path_var(env, "XDG_STATE_HOME", os::join_path(state_dir, "opencode-state")); !s) return s;
  // The same document as in the file. reduced_config later reads it from here to make the
  // configuration for session requests.
  env["OPENCODE_CONFIG_CONTENT"] = json::to_text(*doc);
  return {};
}

// XDG_CONFIG_HOME goes before HOME. With neither set there is no home, and the callers pass over
// the account's folder.
std::optional<std::string> opencode_config_home(const Env& env) {
  if (auto xdg = env.find("XDG_CONFIG_HOME"); xdg != env.end()) return xdg->second;
  if (auto h = env.find("HOME"); h != env.end()) return os::join_path(h->second, ".config");
  return std::nullopt;
}

LaunchResult<void> record_opencode_plugin_kit(const Env& env) {
  std::vector<std::string> folders;
  if (std::optional<std::string> home = opencode_config_home(env)) folders.push_back(os::join_path(*home, "opencode"));
  // In a version 2 launch this is the launch's own folder, set by read_opencode_account_config, so
  // the kit is recorded both there and in the account's folder.
  if (auto dir = env.find("OPENCODE_CONFIG_DIR"); dir != env.end()) folders.push_back(dir->second);
  // What OpenCode's check reads: a package folder, and a lock whose root
  // names the kit. A lock already there is OpenCode's own (or this one):
  // the folder is left as it is.
  constexpr std::string_view kLock =
      R"({"name":"opencode-config","lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}})";
  for (const std::string& folder : folders) {
    const std::string lock = os::join_path(folder, "package-lock.json");
    struct stat st {};
    // lstat does not follow links, so even a link that leads nowhere counts as a lock and is left
    // alone.
    if (::lstat(lock.c_str(), &st) == 0) continue;
    // The folder comes before the lock: if making it fails, no lock is written, and the next
    // launch tries again.
    if (auto made = make_directories(os::join_path(folder, "node_modules"), 0700); !made) return made;
    if (auto written = write_private_file(lock, kLock); !written) return written;
  }
  return {};
}

// Without account files the result is an empty object, which write_opencode_config_v2 needs for
// its merge.
LaunchResult<json::Value> read_opencode_account_config(Env& env, std::string_view state_dir) {
  const std::optional<std::string> home = opencode_config_home(env);
  json::Value result = json::Object();
  if (home) {
    const std::string dir = os::join_path(*home, "opencode");
    // The .jsonc file is merged second, so it wins where both files set the same value.
    for (std::string_view name : {"opencode.json", "opencode.jsonc"}) {
      if (auto merged = merge_account_file(os::join_path(dir, name), result); !merged) {
        return std::unexpected(std::move(merged.error()));
      }
    }
  }
  const std::string config_dir = os::join_path(state_dir, "opencode-config");
  if (auto made = make_directories(config_dir, 0700); !made) return std::unexpected(std::move(made.error()));
  // Points OpenCode away from a configuration folder the caller may have set. The account's files
  // above are found through the configuration home, so calling this again reads the same ones.
  if (auto s = set_path_var(env, "OPENCODE_CONFIG_DIR", config_dir); !s) return std::unexpected(std::move(s.error()));
  return result;
}

}  // namespace zintu::providers

/*
 * Maps a tool name and its JSON arguments to a short display phrase through static tables. A call
 * is classified by its lower-cased name, or by its argument keys when the name is unknown, and the
 * kind selects how the phrase is built: fixed text, a path relative to the working folder, a count
 * of patched files, a host action, or a shell command taken apart word by word. The tables are
 * built on first use and read unchanged after that. Word lists and the lowered name are reused per
 * thread, so phrases are returned as owned strings and not as views of them.
 */
#include "activity/activity.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "host/agent_runtime.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/os/utf8.h"
#include "zintu/validation/validation.h"

namespace zintu::activity {
namespace {

// Stored in the static tables, so owning (a stored initializer_list would
// outlive its array).
using Names = std::vector<std::string_view>;

constexpr std::size_t kPathBytes = 1024;
constexpr std::size_t kShownPathBytes = 64;
constexpr std::size_t kCommandBytes = 4096;
constexpr std::size_t kActivityLabelBytes = 240;
constexpr std::size_t kLabelBytes = 256;

constexpr std::string_view kRunningCommand = "Running a command";
constexpr std::string_view kWorkingWithTool = "Working with a tool";
constexpr std::string_view kUsingZintu = "Using Zintu";

// Order matters to file_phrase, which takes the first of these keys that holds a string: with both
// `file_path` and `path` given as strings, `file_path` is shown.
constexpr std::array<std::string_view, 8> kPathKeys = {"file_path", "path",     "filePath",      "file",
                                                       "target_file", "notebook_path", "absolute_path", "filename"};
// shell_phrase stops at the first key present, whatever its value: {"command": 5, "cmd": "ls"}
// gives "Running a command" and not the phrase of `ls`.
constexpr std::array<std::string_view, 3> kCommandKeys = {"command", "cmd", "args"};

bool listed(const Names& names, std::string_view key) { return std::find(names.begin(), names.end(), key) != names.end(); }
// A list written at the call: no vector is built for it on each call.
bool listed(std::initializer_list<std::string_view> names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// What a tool call is about, before its arguments are looked at.
enum class Kind { Shell, Read, Edit, Write, WorkOn, Patch, HostCommand, Fixed };

// `fixed` views a string literal, here or in the name table, so a Classified stays valid after the
// tool name it came from is overwritten.
struct Classified {
  Kind kind;
  std::string_view fixed;  // the phrase of a Fixed kind
};

struct NameRow {
  Kind kind;
  std::string_view fixed;
  Names names;
};

// Names are matched whole against a lower-cased key, so an entry with a capital letter here would
// not be found. A row with an empty `fixed` leaves its phrase to be built from the arguments.
const std::vector<NameRow>& tool_name_table() {
  static const std::vector<NameRow> table = {
      {Kind::Shell,
       {},
       {"sh", "zsh", "bash", "exec", "shell", "execute", "terminal", "powershell", "local_shell", "run_command",
        "exec_command", "execute_command", "run_terminal_cmd", "command_execution", "run_shell_command"}},
      {Kind::Read,
       {},
       {"cat", "read", "view", "readfile", "read_file", "view_file", "open_file", "read_files", "notebookread",
        "notebook_read", "read_many_files"}},
      {Kind::Edit,
       {},
       {"edit", "insert", "replace", "edit_file", "multiedit", "multi_edit", "apply_diff", "notebookedit",
        "notebook_edit", "search_replace", "str_replace_editor", "str_replace_based_edit_tool"}},
      {Kind::Write,
       {},
       {"write", "create", "save_file", "writefile", "write_file", "create_file", "write_to_file"}},
      {Kind::Patch, {}, {"patch", "apply_patch", "file_change"}},
      {Kind::Fixed,
       "Searching files",
       {"rg", "grep", "glob", "find", "search", "ripgrep", "find_files", "grep_search", "file_search", "search_files",
        "codebase_search", "semantic_search", "search_file_content"}},
      {Kind::Fixed, "Listing files", {"ls", "tree", "list_dir", "list_files", "list_directory", "directory_tree"}},
      {Kind::Fixed, "Searching the web", {"websearch", "web_search", "search_web", "brave_search", "google_web_search"}},
      {Kind::Fixed,
       "Fetching a web page",
       {"fetch", "browse", "webfetch", "http_get", "read_url", "web_fetch", "fetch_url", "url_fetch"}},
      {Kind::Fixed, "Running a helper agent", {"task", "agent", "subagent", "spawn_agent", "dispatch_agent"}},
      {Kind::Fixed,
       "Updating the plan",
       {"plan", "todoread", "todowrite", "todo_read", "todo_write", "update_plan", "write_todos", "exit_plan_mode"}},
  };
  return table;
}

struct PhraseRow {
  std::string_view phrase;
  Names names;
};

const std::vector<PhraseRow>& host_action_table() {
  static const std::vector<PhraseRow> table = {
      {"Delegating a subtask", {"Delegate", "DelegateWorkflow"}},
      {"Starting new work", {"StartWork", "StartWorkflowWork"}},
      {"Handing back work", {"ReturnWork"}},
      {"Cancelling work", {"CancelWork"}},
      {"Creating a task", {"CreateTask"}},
      {"Managing a window", {"OpenWindow", "MoveWindow", "CloseWindow"}},
      {"Managing a team", {"CreateTeam"}},
      {"Sending a message", {"SendMessage"}},
      {"Posting to a channel", {"PostChannel"}},
      {"Asking the user a question", {"RequestForm"}},
      {"Requesting permission", {"RequestPermission"}},
      {"Creating an agent", {"CreateAgent"}},
      {"Stopping an agent", {"CancelAgent"}},
      {"Calling a connector", {"CallConnector"}},
      {"Managing a channel", {"CreateChannel", "SetChannelMembers"}},
      {"Using the browser", {"BrowserOperation"}},
  };
  return table;
}

const std::vector<PhraseRow>& program_table() {
  static const std::vector<PhraseRow> table = {
      {"Listing files", {"ls", "fd", "exa", "eza", "tree", "find"}},
      {"Reading a file", {"wc", "cat", "bat", "head", "tail", "less", "more", "stat", "file"}},
      {"Searching files", {"rg", "ag", "ack", "grep"}},
      {"Transforming text", {"tr", "jq", "yq", "sed", "awk", "cut", "sort", "uniq", "diff", "patch"}},
      {"Managing files",
       {"cp", "mv", "rm", "ln", "tar", "zip", "mkdir", "touch", "rmdir", "chmod", "chown", "unzip"}},
      {"Printing text", {"echo", "printf"}},
      {"Inspecting the environment",
       {"id", "pwd", "env", "date", "which", "uname", "whoami", "sw_vers", "printenv", "hostname"}},
      {"Using a remote connection", {"ssh", "scp", "sftp", "rsync"}},
      {"Making a network request", {"curl", "wget", "http", "httpie"}},
      {"Installing system packages", {"apt", "yum", "dnf", "brew", "pacman", "apt-get"}},
      {"Using Kubernetes", {"helm", "kubectl"}},
      {"Running a container tool", {"docker", "podman", "docker-compose"}},
      {"Running JavaScript", {"tsx", "node", "deno", "ts-node"}},
      {"Checking JavaScript", {"tsc", "jest", "biome", "mocha", "eslint", "vitest", "prettier"}},
      {"Running Ruby", {"gem", "ruby", "rake", "bundle"}},
      {"Using the Rust toolchain", {"rustc", "rustup", "rustfmt"}},
      {"Building with Xcode", {"swift", "xcrun", "xcodebuild"}},
      {"Building with a JVM tool", {"mvn", "java", "javac", "gradle", "gradlew"}},
      {"Managing processes", {"ps", "top", "kill", "lsof", "pkill", "killall"}},
      {"Waiting", {"wait", "sleep"}},
      {"Opening a file or app", {"open", "xdg-open"}},
      {"Using a Git hosting CLI", {"gh", "glab"}},
      {"Installing Python packages", {"pip", "pip3", "poetry"}},
      {"Running Python tests", {"pytest"}},
      {"Running Make", {"make"}},
      {"Running a task runner", {"just", "task"}},
  };
  return table;
}

// A program whose phrase depends on its subcommand: the rows, then the
// phrase for no subcommand or any other.
struct SubcommandTable {
  Names programs;
  std::string_view otherwise;
  std::vector<PhraseRow> rows;
};

const std::vector<SubcommandTable>& subcommand_tables() {
  static const std::vector<SubcommandTable> tables = {
      {{"git"},
       "Running Git",
       {{"Reading Git history", {"log", "show", "blame", "reflog"}},
        {"Staging changes", {"add"}},
        {"Reviewing Git changes", {"diff"}},
        {"Pushing to a remote", {"push"}},
        {"Fetching from a remote", {"pull", "fetch", "clone"}},
        {"Stashing changes", {"stash"}},
        {"Rebasing or merging", {"merge", "rebase", "cherry-pick"}},
        {"Checking Git status", {"status"}},
        {"Committing changes", {"commit"}},
        {"Switching Git branches", {"switch", "branch", "checkout"}},
        {"Inspecting the Git repository", {"remote", "ls-files", "rev-parse"}},
        {"Managing Git worktrees", {"worktree"}}}},
      {{"cargo"},
       "Running Cargo",
       {{"Formatting with Cargo", {"fmt"}},
        {"Running with Cargo", {"run"}},
        {"Building Cargo docs", {"doc"}},
        {"Updating Cargo dependencies", {"add", "fetch", "remove", "update"}},
        {"Running Cargo tests", {"test", "nextest"}},
        {"Building with Cargo", {"build"}},
        {"Checking with Cargo", {"check"}},
        {"Linting with Cargo", {"clippy"}}}},
      {{"go"},
       "Running Go",
       {{"Running with Go", {"run"}},
        {"Checking with Go", {"vet", "fmt"}},
        {"Running Go tests", {"test"}},
        {"Building with Go", {"build", "install"}}}},
      {{"npm", "npx", "bun", "pnpm", "yarn"},
       "Running a package manager",
       {{"Installing JavaScript packages", {"i", "ci", "add", "install"}},
        {"Running JavaScript tests", {"t", "test"}},
        {"Running a package script", {"x", "run", "exec"}},
        {"Building JavaScript", {"build"}}}},
      {{"python", "python3", "uv"}, "Running Python", {{"Installing Python packages", {"pip"}}}},
  };
  return tables;
}

// Each name's first row of a table: one lookup for a tool call's name or
// program instead of a walk over every row (a run's thread reads a phrase for
// each of its thousands of tool calls).
template <class Row, class Names>
std::unordered_map<std::string_view, const Row*> first_rows(const std::vector<Row>& rows, Names Row::*names) {
  // The index keeps pointers to rows and views of names, so the table must outlive it and must not
  // change afterwards; the callers pass static const tables. A name listed twice keeps its first
  // row because emplace does not replace an entry.
  std::unordered_map<std::string_view, const Row*> index;
  for (const Row& row : rows) {
    for (std::string_view name : row.*names) index.emplace(name, &row);
  }
  return index;
}

template <class Row>
const Row* row_of(const std::unordered_map<std::string_view, const Row*>& index, std::string_view name) {
  const auto found = index.find(name);
  return found == index.end() ? nullptr : found->second;
}

const NameRow* tool_name_row(std::string_view key) {
  static const auto index = first_rows(tool_name_table(), &NameRow::names);
  return row_of(index, key);
}

const PhraseRow* program_row(std::string_view program) {
  static const auto index = first_rows(program_table(), &PhraseRow::names);
  return row_of(index, program);
}

const SubcommandTable* subcommand_table(std::string_view program) {
  static const auto index = first_rows(subcommand_tables(), &SubcommandTable::programs);
  return row_of(index, program);
}

// ----- text helpers -----

// A byte below 0x80 is one character, white space as ASCII says.
bool is_white_space_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto first = static_cast<unsigned char>(text[i]);
  if (first < 0x80) {
    length = 1;
    return validation::may_begin_white_space(first);
  }
  // Beyond ASCII, white space can take several bytes, so the length of the whole sequence is
  // handed back and the caller steps over it in one move.
  length = os::utf8_sequence_at(text, i).length;
  return validation::is_blank(text.substr(i, length));
}

// Splits at runs of Unicode white space: each word is taken whole from
// between them.
void split_white_space(std::string_view text, std::vector<std::string_view>& words) {
  // `word` is where the current word begins. In "git  log" with two spaces, the space at 3 ends
  // `git` and sets `word` to 4; the one at 4 finds `i` equal to `word`, adds nothing and sets it
  // to 5, so no empty word appears.
  std::size_t word = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (is_white_space_at(text, i, length)) {
      if (i > word) words.emplace_back(text.substr(word, i - word));
      word = i + length;
    }
    i += length;
  }
  if (text.size() > word) words.emplace_back(text.substr(word));
}

std::string_view after_last_slash(std::string_view word) {
  // `/usr/bin/git` gives `git`, and a word ending in a slash gives an empty view.
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::string_view strip_quotes(std::string_view word) {
  // Quotes are taken off both ends without matching them in pairs, because splitting a command at
  // white space can leave one quote on its first word and the other on its last.
  const auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!word.empty() && quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && quote(word.back())) word.remove_suffix(1);
  return word;
}

bool is_assignment(std::string_view word) {
  // `FOO=1` is an assignment; `=1`, `1A=2` and `--jobs=4` are not, since the name must be
  // non-empty and start with a letter or underscore.
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(word[0])) return false;
  return std::all_of(word.begin() + 1, word.begin() + static_cast<std::ptrdiff_t>(eq),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool is_wrapper(std::string_view word) {
  return listed({"env", "sudo", "time", "nice", "exec", "nohup", "command", "caffeinate"}, after_last_slash(word));
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string patch_phrase(const json::Object& arguments) {
  std::size_t count = 0;
  // `changes` wins over `patch`: an array counts its elements, an object its keys, and the patch
  // text is scanned when `changes` is neither. A text with one `*** Update File:` line and one
  // `*** Add File:` line gives "Editing 2 files".
  const json::Value* changes = arguments.find("changes");
  const json::Value* patch = arguments.find("patch");
  if (changes && changes->is_array()) {
    count = changes->as_array().size();
  } else if (changes && changes->is_object()) {
    count = changes->as_object().size();
  } else if (patch && patch->is_string()) {
    std::string_view text = patch->as_string();
    std::size_t start = 0;
    // With `<=` a last line without a newline is read as well; `end` is then the text's size, so
    // `start` becomes one more than that and the loop stops.
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(start, end - start);
      if (line.starts_with("*** Update File:") || line.starts_with("*** Add File:") ||
          line.starts_with("*** Delete File:")) {
        ++count;
      }
      start = end + 1;
    }
  }
  if (count == 0) return "Editing files";
  if (count == 1) return "Editing 1 file";
  return fmt::format("Editing {} files", count);
}

std::string host_command_phrase(const json::Value& arguments) {
  const json::Object* object = arguments.if_object();
  // An action is either a bare name or an object whose single key is the name: {"action":
  // {"CreateTask": {}}} gives "Creating a task". An object with more keys has no one name to go by
  // and gets the general phrase.
  const json::Value* action = object ? object->find("action") : nullptr;
  std::string_view name;
  if (action && action->is_string()) {
    name = action->as_string();
  } else if (action && action->is_object() && action->as_object().size() == 1) {
    name = action->as_object().members().front().key;
  } else {
    return std::string(kUsingZintu);
  }
  for (const PhraseRow& row : host_action_table()) {
    if (listed(row.names, name)) return std::string(row.phrase);
  }
  return std::string(kUsingZintu);
}

std::string shell_phrase(const json::Value& arguments) {
  const json::Object* object = arguments.if_object();
  const json::Value* command = nullptr;
  for (std::string_view key : kCommandKeys) {
    if (object && (command = object->find(key))) break;
  }
  // The words view the arguments: a phrase is read off them, nothing copied.
  const auto cut = [](std::string_view text) { return text.substr(0, os::utf8_floor(text, kCommandBytes)); };
  // Kept by the thread from call to call: a run's thread reads a phrase for
  // each of its thousands of tool calls.
  thread_local std::vector<std::string_view> words;
  // Views left from the previous call may point into arguments that are gone, so they are dropped
  // before anything is read; the vector's capacity stays.
  words.clear();
  if (command && command->is_array()) {
    for (const json::Value& item : command->as_array()) {
      // The byte limit applies to each item on its own. Items are not split here: in ["bash",
      // "-lc", "cargo test"] the script stays one word until command_phrase splits it.
      if (item.is_string()) words.push_back(cut(item.as_string()));
    }
  } else if (command && command->is_string()) {
    split_white_space(cut(command->as_string()), words);
  } else {
    return std::string(kRunningCommand);
  }
  return command_phrase(words, false);
}

Classified classify(std::string_view key, const json::Value& arguments) {
  // The host's own tools are looked for anywhere in the name and before the `mcp` prefixes, so
  // `mcp__zintu__zintu_command` is a host command and not a connected tool.
  if (key.find("zintu_command") != std::string_view::npos) return {Kind::HostCommand, {}};
  if (key.find("zintu_context") != std::string_view::npos) return {Kind::Fixed, "Reading Zintu context"};
  if (key.find("zintu_present") != std::string_view::npos) return {Kind::Fixed, "Presenting a form"};
  if (key.starts_with("mcp_") || key.starts_with("mcp:")) return {Kind::Fixed, "Using a connected tool"};
  if (const NameRow* row = tool_name_row(key)) return {row->kind, row->fixed};
  if (key.starts_with("browser") || key.starts_with("playwright") || key == "screenshot" || key == "computer") {
    return {Kind::Fixed, "Using the browser"};
  }
  // An unknown name is judged by which argument keys are present, not by their values. The order
  // decides mixed calls: one with both `command` and `path` is treated as a shell command.
  const json::Object* object = arguments.if_object();
  if (!object) return {Kind::Fixed, kWorkingWithTool};
  if (object->find("command") || object->find("cmd")) return {Kind::Shell, {}};
  if (object->find("patch") || object->find("changes")) return {Kind::Patch, {}};
  for (std::string_view path_key : kPathKeys) {
    if (object->find(path_key)) return {Kind::WorkOn, {}};
  }
  if (object->find("url")) return {Kind::Fixed, "Fetching a web page"};
  return {Kind::Fixed, kWorkingWithTool};
}

}  // namespace

std::string activity_phrase(std::string_view tool, const json::Value& arguments,
                            const std::optional<std::string>& working_folder) {
  thread_local std::string key;  // the thread's own, kept from call to call
  key.assign(os::trim_white_space(tool));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const Classified kind = classify(key, arguments);
  std::string phrase;
  switch (kind.kind) {
    case Kind::Shell:
      phrase = shell_phrase(arguments);
      break;
    case Kind::Read:
      phrase = file_phrase("Reading", arguments, working_folder);
      break;
    case Kind::Edit:
      phrase = file_phrase("Editing", arguments, working_folder);
      break;
    case Kind::Write:
      phrase = file_phrase("Writing", arguments, working_folder);
      break;
    case Kind::WorkOn:
      phrase = file_phrase("Working on", arguments, working_folder);
      break;
    case Kind::Patch:
      phrase = arguments.is_object() ? patch_phrase(arguments.as_object()) : "Editing files";
      break;
    case Kind::HostCommand:
      phrase = host_command_phrase(arguments);
      break;
    case Kind::Fixed:
      phrase = std::string(kind.fixed);
      break;
  }
  // The cut falls on a character boundary, so a longer phrase does not end in half a character.
  // File phrases fit already: "Working on " is 11 bytes and the longest path shown is 68, four for
  // "…/" and 64 for the name.
  phrase.resize(os::utf8_floor(phrase, kPhraseBytes));
  return phrase;
}

std::string file_phrase(std::string_view verb, const json::Value& arguments,
                        const std::optional<std::string>& working_folder) {
  const std::string no_path = fmt::format("{} a file", verb);
  const json::Object* object = arguments.if_object();
  if (!object) return no_path;
  const json::String* path = nullptr;
  for (std::string_view key : kPathKeys) {
    const json::Value* value = object->find(key);
    // A key whose value is not a string is passed over, but an empty string ends the search and
    // gives the phrase without a path.
    if (value && value->is_string()) {
      path = &value->as_string();
      break;
    }
  }
  if (!path || path->empty() || path->size() > kPathBytes || has_control_character(*path)) return no_path;

  std::vector<std::string_view> components = os::path_components(*path);
  // An absolute path is shown only below the working folder and with that part removed:
  // `/work/app/src/a.cc` in `/work/app` becomes `src/a.cc`. Whole components are compared, so
  // `/work/app2/a.cc` is not taken to be inside.
  if (path->front() == '/') {
    if (!working_folder) return no_path;
    const std::vector<std::string_view> base = os::path_components(*working_folder);
    if (components.size() < base.size() || !std::equal(base.begin(), base.end(), components.begin())) {
      return no_path;
    }
    components.erase(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(base.size()));
  }
  std::vector<std::string_view> shown;
  for (std::string_view component : components) {
    if (component == ".") continue;
    // A step upwards could lead out of the working folder, so the path is refused rather than
    // resolved.
    if (component == "..") return no_path;
    const std::string_view trimmed = os::trim_white_space(component);
    if (trimmed.empty()) return no_path;
    shown.push_back(trimmed);
  }
  // Empty when the path is the working folder itself or consists of `.` alone.
  if (shown.empty()) return no_path;
  std::string joined;
  for (std::string_view component : shown) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(component);
  }
  // A joined path above 64 bytes is reduced to its last component: one of 80 bytes ending in
  // `main.cc` is shown as `…/main.cc`. If that component alone exceeds 64 bytes, no path is shown.
  if (joined.size() > kShownPathBytes) {
    if (shown.back().size() > kShownPathBytes) return no_path;
    joined = fmt::format("…/{}", shown.back());
  }
  return fmt::format("{} {}", verb, joined);
}

std::string command_phrase(const std::vector<std::string_view>& words, bool nested) {
  // Finds the program's word by stepping over what may stand before it. In `FOO=1 sudo cargo test`
  // the index moves from 0 to 2, and `cargo` with `test` gives "Running Cargo tests".
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string_view word = words[i];
    if (is_assignment(word) || is_wrapper(word)) {
      ++i;
      continue;
    }
    // A leading `cd` is skipped up to the word after the next `;` or `&&`, which must be words of
    // their own: `cd app && npm test` goes on at `npm`. The loop then starts over, so assignments,
    // wrappers or a second `cd` after it are skipped too.
    if (word == "cd") {
      auto next = std::find_if(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end(),
                               [](std::string_view w) { return w == ";" || w == "&&"; });
      if (next == words.end()) return "Changing directory";
      if (next + 1 == words.end()) return std::string(kRunningCommand);
      i = static_cast<std::size_t>(next - words.begin()) + 1;
      continue;
    }
    break;
  }
  if (i >= words.size()) return std::string(kRunningCommand);

  // The slash is handled before the quotes: `'/usr/bin/git'` first becomes `git'` and then `git`.
  const std::string_view program = strip_quotes(after_last_slash(words[i]));
  const std::optional<std::string_view> subcommand =
      i + 1 < words.size() ? std::optional(strip_quotes(words[i + 1])) : std::nullopt;

  // A flag with a `c` in it, such as `-c` or `-lc`, means that a script follows. `bash script.sh`
  // does not match and ends as "Running a command".
  if (!nested && listed({"sh", "zsh", "bash"}, program) && subcommand && subcommand->starts_with('-') &&
      subcommand->find('c') != std::string_view::npos) {
    // The thread's own, as the outer words are; a nested command goes no deeper.
    thread_local std::vector<std::string_view> inner;
    // In the nested call `words` is this very vector. Entering the branch again would clear it
    // while it is being read, which is why the call below passes true.
    inner.clear();
    // The words are split again because an argument array holds the script as one item, `cargo
    // test`, while a command string arrives split already.
    for (std::size_t k = i + 2; k < words.size(); ++k) split_white_space(words[k], inner);
    return command_phrase(inner, true);
  }

  // Programs with subcommands are looked up first and do not reach program_table. Subcommands are
  // matched whole and with their case, so `git -C app status` sees `-C` and gives "Running Git".
  if (const SubcommandTable* found = subcommand_table(program)) {
    const SubcommandTable& table = *found;
    if (subcommand) {
      for (const PhraseRow& row : table.rows) {
        if (listed(row.names, *subcommand)) return std::string(row.phrase);
      }
      // The Python table is recognised by its fallback phrase, so changing that text in the table
      // also turns off this case. `python -m pytest` has `-m` as its subcommand and the runner one
      // word later.
      if (table.otherwise == "Running Python" && *subcommand == "-m" && i + 2 < words.size() &&
          is_test_runner(words[i + 2])) {
        return "Running Python tests";
      }
    }
    return std::string(table.otherwise);
  }
  if (const PhraseRow* row = program_row(program)) return std::string(row->phrase);
  return std::string(kRunningCommand);
}

bool is_test_runner(std::string_view word) { return word == "pytest" || word == "unittest"; }

std::string agent_status_label(std::string_view label, const std::deque<host::ToolActivity>* activities) {
  if (label == "Working" && activities) {
    // Walks from the back, where the newest activity is, and stops at the first one still running.
    // If none is running, the plain label is used.
    for (auto it = activities->rbegin(); it != activities->rend(); ++it) {
      if (it->state == host::ToolActivity::State::Running) {
        return fmt::format("Working · {}", truncate_text(it->phrase, kActivityLabelBytes));
      }
    }
  }
  return truncate_text(label, kLabelBytes);
}

std::string redact_saved_values(std::string_view text, const std::vector<std::string>& values) {
  std::string out(text);
  for (const std::string& value : values) {
    // This also keeps out the empty string, which would be found again and again without moving
    // `start`, so the loop below would not end.
    if (value.size() < kRedactMinBytes) continue;
    std::string next;
    std::size_t start = 0;
    // Copies the text between hits and puts the marker in place of each hit: with the value
    // `abcdefgh`, `key=abcdefgh;` becomes `key=[redacted];`. The search goes on behind the hit, so
    // hits do not overlap.
    for (auto at = out.find(value); at != std::string::npos; at = out.find(value, start)) {
      next.append(out, start, at - start);
      next.append(kRedacted);
      start = at + value.size();
    }
    // A hit sets `start` to at least 8, so zero means there was none and `out` stays as it is.
    if (start == 0) continue;
    next.append(out, start);
    out = std::move(next);
  }
  return out;
}

std::string truncate_text(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, os::utf8_floor(text, limit)));
}

}  // namespace zintu::activity

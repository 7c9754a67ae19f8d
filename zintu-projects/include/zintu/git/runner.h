#pragma once
// The git runner: every git command of the project store runs through it. It
// finds the system git, starts it in a workspace with a cleared environment
// and fixed configuration overrides that shut out user and system settings,
// hooks, the file-system monitor and every transport but local files, feeds
// its standard input, collects its output within bounds and kills its process
// group at a deadline. Runs block the calling thread; several threads may run
// git at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/filesystem/confined.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! The committer address of every commit the store makes.
inline constexpr std::string_view kCommitterEmail = "zintu@localhost";

struct GitOutput {
  std::string out;
  std::string err;
  int status = 0;  // the raw wait status; 0 is a normal exit with code 0
};

//! A fully prepared child process: program, working directory, arguments and environment.
struct Command {
  std::string program;
  std::string cwd;
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env;   // "NAME=value"
};

struct CollectOutput {
  std::uint64_t bound = 0;
};
//! Standard output written to this descriptor, which the run owns and closes.
struct FileOutput {
  UniqueFd fd;
};
using OutputSink = std::variant<CollectOutput, FileOutput>;

//! Bound of the standard output that run_git collects.
inline constexpr std::uint64_t kGitOutputBound = 67108864;
//! Deadline of one run.
inline constexpr std::chrono::seconds kGitDeadline{180};

//! "/usr/bin/git", else "/bin/git", whichever is an executable regular file.
[[nodiscard]] std::expected<std::string, StoreError> locate_git();
//! The git command for `workspace` with its environment and overrides.
[[nodiscard]] std::expected<Command, StoreError> git_command(std::string_view program, std::string_view workspace,
                                               const std::vector<std::string>& args);

//! Runs a command with a standard input, a sink for standard output and a deadline.
[[nodiscard]] std::expected<GitOutput, StoreError> run_bounded_process(
    const Command& command, std::string_view stdin_bytes, std::string_view display_name, OutputSink sink,
    std::chrono::milliseconds deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kGitDeadline));

//! Runs git in the workspace; the result whatever the exit status.
[[nodiscard]] std::expected<GitOutput, StoreError> run_git(std::string_view workspace, const std::vector<std::string>& args,
                                             std::string_view stdin_bytes = {},
                                             const std::optional<std::string>& index_file = std::nullopt);
//! run_git and check_git_status: the standard output.
[[nodiscard]] std::expected<std::string, StoreError> run_git_ok(std::string_view workspace, const std::vector<std::string>& args,
                                                  std::string_view stdin_bytes = {},
                                                  const std::optional<std::string>& index_file = std::nullopt);
//! The standard output of a successful run; "command failed ({}): {}" otherwise.
[[nodiscard]] std::expected<std::string, StoreError> check_git_status(GitOutput output);
//! The output as UTF-8 text without its trailing line feeds.
[[nodiscard]] std::expected<std::string, StoreError> decode_git_text(std::string_view bytes);
//! run_git without input or index, checked and decoded.
[[nodiscard]] std::expected<std::string, StoreError> run_git_text(std::string_view workspace, const std::vector<std::string>& args);
//! The NUL-separated relative paths of a "-z" listing, as an ordered set.
[[nodiscard]] std::expected<PathSet, StoreError> parse_path_list(std::string_view bytes);

//! Writes one blob of the workspace's repository into the descriptor, which is closed on every path.
[[nodiscard]] std::expected<void, StoreError> cat_blob_to_file(std::string_view workspace, std::string_view object, UniqueFd fd);

//! Removes the workspace's ".git" entry, whatever it is; nothing there is success.
[[nodiscard]] std::expected<void, StoreError> remove_private_git(std::string_view workspace);

//! The text of a wait status: "exit status: N" or "signal: N (SIGNAME)".
std::string exit_status_text(int status);

}  // namespace zintu::projects

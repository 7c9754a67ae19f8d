#pragma once
// Process-wide logging of the host: human-readable records on standard
// output, filtered by the directives in ZINTU_LOG, e.g.
// "info,zintu_host::remote=debug". Installed once, by `serve` only, so that
// every other subcommand writes nothing but its own output.
//
// Every function here may be called from any thread. Until logging is
// installed, the loggers handed out discard their records.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "process/options.h"
#include "zintu/error/app_error.h"
#include "zintu/format.h"
#include "zintu/json/uuid.h"

namespace zintu::process {

//! Filter directives: a default level and per-target levels. A target
//! directive applies to its target and to every target below it
//! ("zintu_host" covers "zintu_host::remote"); the longest match wins.
class LogFilter {
 public:
  //! Reads comma-separated directives: "level", "target=level" or "target"
  //! alone (everything for that target). Levels are trace, debug, info, warn,
  //! error and off, in any case. Unreadable directives are skipped; without
  //! any default directive the default level is info.
  static LogFilter parse(std::string_view directives);

  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum default_level_ = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

//! Whether records carry colour escapes: not when NO_COLOR holds a non-empty
//! value, nor when standard output is not a terminal.
bool log_colour(const EnvLookup& env, bool stdout_is_terminal);

//! Installs logging to standard output with the directives of ZINTU_LOG. A
//! second installation fails with "Unable to install global subscriber".
[[nodiscard]] std::expected<void, AppError> install_logging(const EnvLookup& env);

//! Installs logging into `sink` with `filter` (the same once-only rule).
[[nodiscard]] std::expected<void, AppError> install_logging_to(std::shared_ptr<spdlog::sinks::sink> sink, LogFilter filter);

//! The logger of one target, such as "zintu_host::runtime"; records are
//! written as "{time} {level} {target}: {message}".
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

//! The errors of a committed command's best-effort follow-ups, on the target
//! "zintu_host::runtime": the fixed text, then the fields as name=value. The
//! command stays committed; these only leave a trace. Nothing is formatted
//! when the target does not admit errors. `log` defaults to that target's
//! logger.
void log_parent_wake_failure(const Uuid& task, std::string_view error, spdlog::logger* log = nullptr);
void log_channel_wake_failure(const Uuid& channel, std::string_view error, spdlog::logger* log = nullptr);
void log_chat_notice_failure(const Uuid& recipient, const Uuid& message, std::string_view error,
                             spdlog::logger* log = nullptr);

}  // namespace zintu::process

/*
 * Parses filter directives, installs one output sink for the process and hands out a cached logger
 * per target. install_logging takes the colour and the directives from the environment and passes
 * them to install_logging_to, which fills the registry once, under its mutex. log_target then
 * builds a logger from the registry's sink and filter when its target is first asked for. Before
 * installation it returns a logger that discards, so installation has to come before a logger that
 * is going to be kept. The failure functions at the end share one template, which writes to the
 * logger given or to the runtime target's.
 */
#include "process/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "zintu/os/text.h"
#include "zintu/os/worker_thread.h"

namespace zintu::process {
namespace {

// The literal Z is true only because the formatter is built with pattern_time_type::utc. The level
// is padded to five characters, and %^ and %$ bound the coloured part.
constexpr std::string_view kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";

// Compares the whole word in lower case, so "WARN" reads as warn while "warning" gives nothing.
// The lambda takes unsigned char because std::tolower is undefined for negative values.
std::optional<spdlog::level::level_enum> read_level(std::string_view word) {
  std::string lower(word);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& [name, level] : kLevels) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

// What follows the directive must be empty or start with "::", so "zintu_host" covers
// "zintu_host::remote" but not "zintu_hosts".
bool target_covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// The installed output; loggers are made on first use and kept for the
// process's life, so a target's level is fixed when it is first asked for.
struct Registry {
  std::mutex mu;
  bool installed = false;                                            // guarded by mu
  std::shared_ptr<spdlog::sinks::sink> sink;                         // guarded by mu
  LogFilter filter;                                                  // guarded by mu
  // The transparent comparison lets log_target look up a string_view without building a string
  // first.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every thread that logs at exit
  return *r;
}

// The caller holds the registry's mutex and has set the sink and the filter. The level is copied
// into the logger here, so the filter is not consulted again for it.
std::shared_ptr<spdlog::logger> make_logger(const Registry& r, std::string_view target) {
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.filter.level_for(target));
  return logger;
}

}  // namespace

LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (!directives.empty()) {
    std::size_t comma = directives.find(',');
    std::string_view item = os::trim_ascii_space(directives.substr(0, comma));
    // Without a comma this was the last item, and emptying the view ends the loop.
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word that reads as a level sets the default, the last such word winning; another
      // bare word becomes a target at trace.
      if (auto level = read_level(item)) {
        filter.default_level_ = *level;
      } else {
        filter.targets_.emplace_back(std::string(item), spdlog::level::trace);
      }
      continue;
    }
    std::string_view target = os::trim_ascii_space(item.substr(0, eq));
    // Only the first '=' splits the item: "a=b=c" has the level text "b=c", which is unreadable,
    // so the item is dropped.
    auto level = read_level(os::trim_ascii_space(item.substr(eq + 1)));
    if (target.empty() || !level) continue;
    filter.targets_.emplace_back(std::string(target), *level);
  }
  return filter;
}

// With "zintu_host=warn,zintu_host::remote=debug", the target "zintu_host::remote::x" matches
// names of 10 and 18 characters, and the longer one gives debug, in whichever order they were
// written.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  std::size_t best = 0;
  spdlog::level::level_enum level = default_level_;
  for (const auto& [name, name_level] : targets_) {
    // A later directive for the same target overrides an earlier one.
    if (target_covers(name, target) && name.size() >= best) {
      best = name.size();
      level = name_level;
    }
  }
  return level;
}

bool log_colour(const EnvLookup& env, bool stdout_is_terminal) {
  auto no_color = env("NO_COLOR");
  if (no_color && !no_color->empty()) return false;
  return stdout_is_terminal;
}

[[nodiscard]] std::expected<void, AppError> install_logging(const EnvLookup& env) {
  const bool colour = log_colour(env, ::isatty(STDOUT_FILENO) == 1);
  // The mode is always or never, not automatic, so that log_colour's answer alone decides.
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colour ? spdlog::color_mode::always
                                                                               : spdlog::color_mode::never);
  return install_logging_to(std::move(sink), LogFilter::parse(env("ZINTU_LOG").value_or("")));
}

[[nodiscard]] std::expected<void, AppError> install_logging_to(std::shared_ptr<spdlog::sinks::sink> sink, LogFilter filter) {
  Registry& r = registry();
  // The check and the installation share one lock, so of two simultaneous calls just one succeeds,
  // and the refused one leaves its sink unchanged.
  std::lock_guard lock(r.mu);
  if (r.installed) return std::unexpected(AppError::from_text("Unable to install global subscriber"));
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(std::string(kPattern),
                                                                  spdlog::pattern_time_type::utc));
  // These fields must be set before the default logger is made from them. That logger comes from
  // make_logger because log_target would lock the mutex already held here.
  r.installed = true;
  r.sink = std::move(sink);
  r.filter = std::move(filter);
  // Code that logs through spdlog's own functions writes as "zintu_host".
  spdlog::set_default_logger(make_logger(r, "zintu_host"));
  // What an owner notes of a thread it leaves behind goes to the log too.
  os::set_thread_log([](std::string_view line) { log_target("zintu_host::threads")->warn("{}", line); });
  return {};
}

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (!r.installed) {
    // The discarding logger is not put in the map, so asking again after installation gives a real
    // one; a caller that kept this one goes on discarding.
    static const auto discard =
        std::make_shared<spdlog::logger>("discard", std::make_shared<spdlog::sinks::null_sink_mt>());
    return discard;
  }
  auto it = r.loggers.find(target);
  // Made under the lock, so threads asking for the same target at once share one logger.
  if (it == r.loggers.end()) it = r.loggers.emplace(std::string(target), make_logger(r, target)).first;
  return it->second;
}

namespace {

template <class... Fields>
void log_follow_up_failure(spdlog::logger* log, fmt::format_string<Fields...> text, Fields&&... fields) {
  // Keeps the default logger alive while the raw pointer below is in use.
  std::shared_ptr<spdlog::logger> runtime;
  if (log == nullptr) {
    runtime = log_target("zintu_host::runtime");
    log = runtime.get();
  }
  if (!log->should_log(spdlog::level::err)) return;
  log->error(text, std::forward<Fields>(fields)...);
}

}  // namespace

void log_parent_wake_failure(const Uuid& task, std::string_view error, spdlog::logger* log) {
  log_follow_up_failure(log, "Committed work cancellation could not wake its parent task={} error={}",
                        task.to_string(), error);
}

void log_channel_wake_failure(const Uuid& channel, std::string_view error, spdlog::logger* log) {
  log_follow_up_failure(log, "Committed channel post could not wake its members channel={} error={}",
                        channel.to_string(), error);
}

void log_chat_notice_failure(const Uuid& recipient, const Uuid& message, std::string_view error,
                             spdlog::logger* log) {
  // The fields are filled by position, and both ids are passed as strings, so exchanging them
  // would still compile.
  log_follow_up_failure(log,
                        "Peer message was saved but its chat notice could not be queued recipient={} message={} "
                        "error={}",
                        recipient.to_string(), message.to_string(), error);
}

}  // namespace zintu::process

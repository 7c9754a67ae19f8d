#include "zintu/session/session.h"

#include <mutex>

#include <spdlog/sinks/null_sink.h>

namespace zintu::remote {
namespace {

std::mutex log_mu;

std::shared_ptr<spdlog::logger>& current_log() {
  static std::shared_ptr<spdlog::logger> log =
      std::make_shared<spdlog::logger>("zintu_remote::host", std::make_shared<spdlog::sinks::null_sink_mt>());
  return log;
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::shared_ptr<spdlog::logger> host_log() {
  std::lock_guard lock(log_mu);
  return current_log();
}

void set_host_log(std::shared_ptr<spdlog::logger> log) {
  std::lock_guard lock(log_mu);
  if (log) current_log() = std::move(log);
}

namespace {

void log_fields(spdlog::level::level_enum level, std::string_view message, std::span<const LogField* const> fields) {
  const std::shared_ptr<spdlog::logger> log = host_log();
  if (!log->should_log(level)) return;
  std::string line(message);
  for (const LogField* field : fields) {
    const auto& [name, value] = *field;
    line += ' ';
    line += name;
    line += '=';
    if (needs_quotes(value)) {
      append_quoted(line, value);
    } else {
      line += value;
    }
  }
  log->log(level, "{}", line);
}

}  // namespace

void log_host(spdlog::level::level_enum level, std::string_view message) { log_fields(level, message, {}); }

void log_host(spdlog::level::level_enum level, std::string_view message, const LogField& a) {
  const LogField* fields[] = {&a};
  log_fields(level, message, fields);
}

void log_host(spdlog::level::level_enum level, std::string_view message, const LogField& a, const LogField& b) {
  const LogField* fields[] = {&a, &b};
  log_fields(level, message, fields);
}

void log_host(spdlog::level::level_enum level, std::string_view message, const LogField& a, const LogField& b,
              const LogField& c) {
  const LogField* fields[] = {&a, &b, &c};
  log_fields(level, message, fields);
}

}  // namespace zintu::remote

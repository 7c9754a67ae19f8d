#include "control/ctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "control/dispatch.h"
#include "control/endpoint.h"
#include "control/operation.h"
#include "control/wire.h"
#include "zintu/json/pretty.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/io.h"

namespace zintu::control {
namespace {

// control.json holds an address and a 64-character token; anything much
// larger is not one.
constexpr std::size_t kControlFileLimit = 65536;

// A failure to reach the host names the directory that was tried, and that
// ctl takes it from ZINTU_DATA_DIR alone.
AppError unreachable(const std::filesystem::path& dir, std::string_view what, AppError cause) {
  return AppError::wrap(std::move(cause),
                        fmt::format("{} {}: {} (ctl uses ZINTU_DATA_DIR, else ~/.local/share/zintu, never --root); "
                                    "start the host there, or set ZINTU_DATA_DIR to the host's data directory",
                                    kNotRunning, dir.native(), what));
}

[[nodiscard]] std::expected<std::string, AppError> read_bounded(const std::filesystem::path& path) {
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::unexpected(AppError::from_failure(os_failure(errno)));
  auto text = os::read_bounded(fd.get(), kControlFileLimit);
  if (!text) return std::unexpected(AppError::from_failure(os_failure(text.error())));
  if (text->size() > kControlFileLimit) {
    return std::unexpected(AppError::from_text(fmt::format("{} is larger than {} bytes", path.native(), kControlFileLimit)));
  }
  return std::move(*text);
}

[[nodiscard]] std::expected<std::string, AppError> read_command_input(std::istream& in) {
  // Standard input is read from its descriptor, so that a read that fails
  // (a directory given as the input) is named, not taken for its end.
  if (&in == &std::cin) {
    auto read = os::read_bounded(STDIN_FILENO, kRequestLimit);
    if (!read) {
      return std::unexpected(AppError::from_text(fmt::format("{}{}", kCommandUnreadable, std::strerror(read.error()))));
    }
    if (read->size() > kRequestLimit) return std::unexpected(AppError::from_text(std::string(kCommandTooLarge)));
    return std::move(*read);
  }
  std::string data;
  char buf[65536];
  while (data.size() <= kRequestLimit) {
    const std::size_t want = std::min(sizeof buf, kRequestLimit + 1 - data.size());
    in.read(buf, static_cast<std::streamsize>(want));
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
    if (in.fail()) return std::unexpected(AppError::from_text("failed to read standard input"));
  }
  if (data.size() > kRequestLimit) return std::unexpected(AppError::from_text(std::string(kCommandTooLarge)));
  return data;
}

// The command on standard input refused by the strict reader, saying that it
// was the command; a lone surrogate escape (what a JSON writer leaves of a
// string cut inside an emoji) is named with where it stands.
AppError unreadable_command(std::string_view input, AppError error) {
  std::string why = error.text();
  if (auto lone = json::lone_surrogate_in(input);
      lone && why.ends_with(fmt::format(" at line {} column {}", lone->line, lone->column))) {
    why = lone->line == 1 ? fmt::format("it holds a lone UTF-16 surrogate (\\u{:04x}) at column {}", lone->unit, lone->column)
                          : fmt::format("it holds a lone UTF-16 surrogate (\\u{:04x}) at line {} column {}", lone->unit,
                                        lone->line, lone->column);
  }
  // The reader's own text, kept as it is, is said once: in the message.
  if (why == error.text()) {
    return AppError::from_failure(LibraryFailure{fmt::format("{}{}", kCommandUnreadable, why), error.causes()});
  }
  return AppError::wrap(std::move(error), fmt::format("{}{}", kCommandUnreadable, why));
}

[[nodiscard]] std::expected<Operation, AppError> choose_operation(std::span<const std::string> args, std::istream& in) {
  if (args.size() < 2 || args[1] == "snapshot") return Operation{Operation::Snapshot{}};
  const std::string& word = args[1];
  if (word == "events") {
    if (args.size() < 3) return std::unexpected(AppError::from_text(std::string(kProvideAgent)));
    auto agent = Uuid::parse(args[2]);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return Operation{Operation::Events{EventsRequest{*agent}}};
  }
  if (word == "command") {
    auto input = read_command_input(in);
    if (!input) return std::unexpected(std::move(input.error()));
    auto envelope = commands::command_envelope_from_slice(*input);
    if (!envelope) return std::unexpected(unreadable_command(*input, std::move(envelope.error())));
    return Operation{Operation::Command{std::move(*envelope)}};
  }
  return std::unexpected(AppError::from_text(
      fmt::format("Unknown command {}. Use ctl snapshot or ctl command with JSON on standard input.", word)));
}

// A control file left by a host that is gone: nothing listens at its address.
bool nobody_answered(const AppError& error) {
  return error == AppError::from_failure(os_failure(ECONNREFUSED)) ||
         error == AppError::from_text("connection timed out");
}

}  // namespace

std::string pretty_json(const json::Value& value) { return json::to_pretty_text(value); }

[[nodiscard]] std::expected<void, AppError> run_ctl(std::span<const std::string> args, const process::EnvLookup& env,
                                                    std::istream& in, std::ostream& out, std::ostream& err) {
  auto dir = process::env_data_dir(env);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto text = read_bounded(*dir / kControlFile);
  if (!text) return std::unexpected(unreachable(*dir, "no control file", std::move(text.error())));
  auto connection = connection_info_from_slice(*text);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto operation = choose_operation(args, in);
  if (!operation) return std::unexpected(std::move(operation.error()));
  const bool events = std::holds_alternative<Operation::Events>(operation->v);
  const bool snapshot = std::holds_alternative<Operation::Snapshot>(operation->v);

  // The host must be the one serving this directory: a copy of a running
  // host's directory holds that host's control file.
  auto reply = control_call(*connection, std::move(*operation), {}, std::filesystem::absolute(*dir).native());
  if (!reply) {
    // The host sends only the length of a reply above the bound.
    if (auto length = oversized_frame_length(reply.error()); length && snapshot) {
      return std::unexpected(AppError::from_text(fmt::format("{}{} bytes", kStateTooLarge, *length)));
    }
    if (nobody_answered(reply.error())) {
      return std::unexpected(unreachable(*dir, "its host does not answer", std::move(reply.error())));
    }
    if (reply.error() == AppError::from_text(std::string(kOtherDataDirectory))) {
      return std::unexpected(
          unreachable(*dir, "its control file names the host of another data directory", std::move(reply.error())));
    }
    return std::unexpected(std::move(reply.error()));
  }

  if (events) {
    const json::Object* object = reply->if_object();
    if (object) {
      if (const json::Value* truncated = object->find("truncated"); truncated && truncated->is_bool() &&
                                                                      truncated->as_bool()) {
        err << kTruncatedTail << '\n';
      }
      if (const json::Value* sse = object->find("sse"); sse && sse->is_string()) out << sse->as_string();
    }
    out.flush();
    return {};
  }
  out << pretty_json(*reply) << '\n';
  out.flush();
  return {};
}

}  // namespace zintu::control

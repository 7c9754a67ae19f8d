#include "owner/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>

#include <fmt/format.h>

#include "control/wire.h"
#include "process/options.h"
#include "owner/reply.h"
#include "owner/server.h"
#include "zintu/json/writer.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"

namespace zintu::owner {
namespace {

AppError os_error(int err) { return AppError::from_failure(os_failure(err)); }

[[nodiscard]] std::expected<void, AppError> set_timeout(int fd, int option, std::chrono::seconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno));
  return {};
}

// The directory check's refusal with the directory it found and what to do
// about it; other failures unchanged.
AppError named_refusal(const std::filesystem::path& data_dir, AppError refusal) {
  if (refusal.text() != kPrivateDirRequired) return refusal;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(data_dir, ec);
  struct stat st {};
  if (ec || ::lstat(canonical.c_str(), &st) != 0) return refusal;
  const std::string why = os::not_private_because(canonical.native(), st, os::PrivateKind::DataDirectory, ::geteuid());
  if (why.empty()) return refusal;
  return AppError::from_text(fmt::format("{}: {}", kPrivateDirRequired, why));
}

// The request sent and the host's reply as it came, not yet read.
[[nodiscard]] std::expected<std::string, AppError> exchange_owner_request(const std::filesystem::path& data_dir,
                                                                        const Request& request,
                                                                        const ClientTiming& timing) {
  // A data directory that is not there (or a link to nothing) has no host
  // either: say so, and which directory was meant, rather than the bare
  // system error.
  if (struct stat st {}; ::stat(data_dir.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected(AppError::from_text(fmt::format(
        "{}: no host runs on the data directory {}, which does not exist", kHostNotRunning, data_dir.native())));
  }
  // A file in its place, a link loop, a file on the way, a folder that may
  // not be passed.
  if (auto fault = process::data_directory_fault(data_dir, fmt::format("{}: ", kHostNotRunning))) {
    return std::unexpected(std::move(*fault));
  }
  auto dir = private_host_dir(data_dir);
  if (!dir) return std::unexpected(named_refusal(data_dir, std::move(dir.error())));
  // No host can serve a directory too long for its socket: say so as serve does.
  if (auto fits = fits_owner_socket(*dir); !fits) return std::unexpected(std::move(fits.error()));
  const std::string path = (*dir / kSocketName).native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  if (os::retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address); }) !=
      0) {
    return std::unexpected(AppError::wrap(
        os_failure(errno), fmt::format("{} on the data directory {}; start it with: zintu-host serve --root {}",
                                       kHostNotRunning, dir->native(), os::shell_quote(dir->native()))));
  }
  const bool skills = std::holds_alternative<Request::Skills>(request.v);
  if (auto ok = set_timeout(fd.get(), SO_RCVTIMEO, skills ? timing.skills_receive : timing.receive); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = set_timeout(fd.get(), SO_SNDTIMEO, timing.send); !ok) return std::unexpected(std::move(ok.error()));

  const std::string text = encode_owner_request(request);
  if (text.size() > request_limit(request)) return fail(kRequestTooLarge);
  if (auto sent = os::send_all(fd.get(), text); !sent) return std::unexpected(os_error(sent.error()));
  if (::shutdown(fd.get(), SHUT_WR) != 0) return std::unexpected(os_error(errno));
  auto reply = os::read_bounded(fd.get(), kResponseLimit);
  // A host killed before it read all of the request resets the connection.
  if (!reply && reply.error() == ECONNRESET) return fail(kHostEnded);
  // No reply within the time-out: the host may still be at it.
  if (!reply && (reply.error() == EAGAIN || reply.error() == EWOULDBLOCK)) {
    const std::chrono::seconds waited = skills ? timing.skills_receive : timing.receive;
    return std::unexpected(AppError::from_text(fmt::format(fmt::runtime(control::kNoTimelyAnswer), waited.count())));
  }
  if (!reply) return std::unexpected(os_error(reply.error()));
  return std::move(*reply);
}

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> send_owner_request(const std::filesystem::path& data_dir, const Request& request,
                                                        const ClientTiming& timing) {
  auto reply = exchange_owner_request(data_dir, request, timing);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_owner_response(*reply, kResponseLimit);
}

[[nodiscard]] std::expected<Request, AppError> read_owner_request_from(int fd) {
  auto bytes = os::read_bounded(fd, kWallpaperRequestLimit);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  return decode_owner_request(*bytes);
}

[[nodiscard]] std::expected<void, AppError> run_owner(const std::filesystem::path& data_dir, int input, std::ostream& out,
                                                      std::ostream& err) {
  std::expected<std::string, AppError> reply = [&]() -> std::expected<std::string, AppError> {
    auto request = read_owner_request_from(input);
    if (!request) return std::unexpected(std::move(request.error()));
    return exchange_owner_request(data_dir, *request, {});
  }();
  // The reply's text is escaped JSON, cut and without control characters: a
  // failure of this side (the request, the data directory, no host) is also
  // printed as it is, so that the command it names pastes into a shell
  // whatever its path holds. The host's own failures are its reply.
  if (!reply) err << "Error: " << reply.error().report() << '\n';
  std::expected<json::Value, AppError> result =
      reply ? read_owner_response(*reply, kResponseLimit) : std::unexpected(std::move(reply.error()));
  out << json::to_text(owner_reply_json(std::move(result))) << '\n';
  out.flush();
  if (!out) return fail("Could not write the reply");
  return {};
}

[[nodiscard]] std::expected<void, AppError> run_bootstrap(std::span<const std::string> args, const std::filesystem::path& data_dir,
                                            bool pair, std::ostream& out) {
  const std::string name = process::find_option(args, "--name").value_or(std::string(kDefaultName));
  Request::Bootstrap bootstrap;
  if (pair) {
    bootstrap.device_name = name;
  } else {
    bootstrap.name = name;
    bootstrap.device_name = process::find_option(args, "--device-name").value_or(std::string(kDefaultDeviceName));
  }
  if (auto device = process::find_option(args, "--device-id")) {
    auto id = Uuid::parse(*device);
    if (!id) return std::unexpected(AppError::wrap(std::move(id.error()), std::string(kInvalidDeviceIdentity)));
    bootstrap.device = *id;
  }
  auto reply = send_owner_request(data_dir, Request{std::move(bootstrap)});
  if (!reply) return std::unexpected(std::move(reply.error()));
  out << json::to_text(*reply) << '\n';
  out.flush();
  return {};
}

}  // namespace zintu::owner

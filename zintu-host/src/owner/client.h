#pragma once
// The host program as its own owner client: `zintu-host owner` sends any
// request read from standard input, `bootstrap` and `pair` build a `bootstrap`
// request from their options. One connection, one request, one reply.
//
// Single-threaded; each call opens its own connection.

#include <chrono>
#include <expected>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>

#include "owner/request.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::owner {

inline constexpr std::string_view kHostNotRunning = "Zintu host is not running";
inline constexpr std::string_view kInvalidDeviceIdentity = "Invalid device identity";
inline constexpr std::string_view kDefaultName = "Cloud desktop";
inline constexpr std::string_view kDefaultDeviceName = "Zintu";

//! The client's timeouts.
struct ClientTiming {
  std::chrono::seconds receive{30};
  std::chrono::seconds skills_receive{300};
  std::chrono::seconds send{5};
};

//! Sends `request` to the host serving `data_dir` and reads its reply: the
//! reply object, or the host's failure ("Zintu host is not running" when
//! nothing listens, the directory check's failure, "Owner request exceeds
//! limits" before sending an oversized request, or the reply reader's).
[[nodiscard]] std::expected<json::Value, AppError> send_owner_request(const std::filesystem::path& data_dir, const Request& request,
                                                        const ClientTiming& timing = {});

//! Reads one request from `fd` to its end, with the socket's bounds and rules.
[[nodiscard]] std::expected<Request, AppError> read_owner_request_from(int fd);

//! `zintu-host owner`: reads the request from `input`, prints the reply (or
//! {"error": …}) as one line on `out`, and a failure met before the host
//! answered also as it is on `err`; fails only when it cannot print.
[[nodiscard]] std::expected<void, AppError> run_owner(const std::filesystem::path& data_dir, int input, std::ostream& out,
                                                      std::ostream& err);

//! `zintu-host bootstrap` (`pair` when `pair` is set): builds the request from
//! `--name`, `--device-name` (bootstrap only) and `--device-id`, prints the
//! reply as one line, or fails with the failure.
[[nodiscard]] std::expected<void, AppError> run_bootstrap(std::span<const std::string> args, const std::filesystem::path& data_dir,
                                            bool pair, std::ostream& out);

}  // namespace zintu::owner

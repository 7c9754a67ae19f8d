#include "process/options.h"

#include <cstdlib>

#include <fmt/format.h>

namespace zintu::process {

std::string cloud_version_text() { return fmt::format("{}{}", kVersionPrefix, kRuntimeRevision); }

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> find_option(std::span<const std::string> args, std::string_view word) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == word) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

[[nodiscard]] std::expected<std::filesystem::path, AppError> resolve_data_dir(std::span<const std::string> args,
                                                                const EnvLookup& env) {
  if (auto root = find_option(args, "--root")) return std::filesystem::path(*root);
  if (auto dir = find_option(args, "--data-dir")) return std::filesystem::path(*dir);
  if (auto from_env = env("ZINTU_DATA_DIR")) return std::filesystem::path(*from_env);
  auto home = env("HOME");
  if (!home) return std::unexpected(AppError::from_text("The operating system did not provide a home directory"));
  return std::filesystem::path(*home) / ".local/share/zintu";
}

}  // namespace zintu::process

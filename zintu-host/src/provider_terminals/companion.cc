#include "provider_terminals/companion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "provider_terminals/os_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/ops.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"

namespace zintu::provider_terminals {

namespace {

constexpr std::string_view kNotPrivate = "The TUI companion record must be a private regular file";

// A failure shown with the operating system's own text.
bool bounded_text(const std::string& s, std::size_t most) {
  return !s.empty() && s.size() <= most && s.find('\0') == std::string::npos;
}

}  // namespace

bool resume_binding_eq(const ResumeBinding& a, const ResumeBinding& b) {
  return a.scope == b.scope && os::same_path(a.cwd, b.cwd);
}

bool checkpoint_cache_valid(const CachedCheckpoint& cache, const Companion& record) {
  return cache.identity == record.identity && record.resume && resume_binding_eq(cache.binding, *record.resume) &&
         bounded_text(cache.fingerprint, kMostCheckpointFingerprint) && bounded_text(cache.text, kMostCheckpointText);
}

[[nodiscard]] std::expected<std::filesystem::path, AppError> validate_tui_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail("The TUI directory was replaced");

  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path.c_str(), nullptr), &std::free);
  if (!canonical) return std::unexpected(system_error(errno));
  if (!os::same_path(canonical.get(), path.native())) return fail("The TUI directory path was redirected");

  const std::optional<std::string> parent = os::parent_path(path.native());
  if (!parent) return fail("The TUI directory has a different owner");
  struct stat parent_st {};
  if (::stat(parent->empty() ? "." : parent->c_str(), &parent_st) != 0) return std::unexpected(system_error(errno));
  if (parent_st.st_uid != st.st_uid) return fail("The TUI directory has a different owner");

  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(system_error(errno));
  return path;
}

[[nodiscard]] std::expected<Companion, AppError> load_companion_record(const std::filesystem::path& tui_directory,
                                                        const Uuid& agent) {
  const std::filesystem::path file = tui_directory / "companion.json";
  UniqueFd fd(os::retry_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) {
    if (errno != ENOENT) return std::unexpected(system_error(errno));
    Companion fresh{1, agent, new_id(), std::nullopt, std::nullopt};
    if (auto written = write_companion_record(tui_directory, fresh); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return fresh;
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 077) != 0) return fail(kNotPrivate);
  struct stat dir_st {};
  if (::stat(tui_directory.c_str(), &dir_st) != 0) return std::unexpected(system_error(errno));
  if (st.st_uid != dir_st.st_uid || static_cast<std::size_t>(st.st_size) > kMostCompanionBytes) return fail(kNotPrivate);

  auto bytes = os::read_bounded(fd.get(), kMostCompanionBytes);
  if (!bytes) return std::unexpected(system_error(bytes.error()));
  if (bytes->size() > kMostCompanionBytes) return fail("The TUI companion record grew too large");

  auto record = json::from_text<Companion>(*bytes);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->version > 1 || record->agent != agent || record->identity == record->agent ||
      record->identity.is_nil()) {
    return fail("The TUI companion identity is invalid");
  }
  if (record->resume && (record->resume->scope.empty() || !os::is_absolute_path(record->resume->cwd))) {
    return fail("The TUI resume binding is invalid");
  }
  if (record->checkpoint && !checkpoint_cache_valid(*record->checkpoint, *record)) record->checkpoint.reset();
  return record;
}

[[nodiscard]] std::expected<void, AppError> write_companion_record(const std::filesystem::path& tui_directory,
                                                    const Companion& record) {
  if (record.checkpoint && !checkpoint_cache_valid(*record.checkpoint, record)) {
    return fail("The TUI checkpoint cache is invalid");
  }
  auto checked = json::to_json_checked(record);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string text = std::move(*checked);
  if (text.size() > kMostCompanionBytes) return fail("The TUI resume binding is too large");
  const os::AtomicWrite how{[] { return "." + new_id().to_string() + ".tmp"; }, 0600};
  if (auto written = os::write_file_atomically(tui_directory / "companion.json", text, how); !written) {
    return std::unexpected(system_error(written.error().code));
  }
  return {};
}

// ----- JSON descriptions -----

const json::Record& json_description(json::Tag<ResumeBinding>) {
  static constexpr json::Field kFields[] = {
      json::field<&ResumeBinding::scope>("scope"),
      json::field<&ResumeBinding::cwd>("cwd").with(json::kPathString),
  };
  static constexpr json::Record kRecord = json::record("ResumeBinding", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<CachedCheckpoint>) {
  static constexpr json::Field kFields[] = {
      json::field<&CachedCheckpoint::identity>("identity"),
      json::field<&CachedCheckpoint::binding>("binding"),
      json::field<&CachedCheckpoint::config>("config"),
      json::field<&CachedCheckpoint::fingerprint>("fingerprint"),
      json::field<&CachedCheckpoint::text>("text"),
  };
  static constexpr json::Record kRecord = json::record("CachedCheckpoint", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Companion>) {
  static constexpr json::Field kFields[] = {
      json::field<&Companion::version>("version", json::kDefault).with(json::kU8),
      json::field<&Companion::agent>("agent"),
      json::field<&Companion::identity>("identity"),
      json::field<&Companion::resume>("resume", json::kDefault | json::kOmitEmpty),
      json::field<&Companion::checkpoint>("checkpoint", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("Companion", kFields);
  return kRecord;
}

}  // namespace zintu::provider_terminals

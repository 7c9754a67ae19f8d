#include "tui/companion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "tui/paths.h"
#include "zintu/json/codec.h"
#include "zintu/json/ops.h"

namespace zintu::tui {

namespace {

// A failure shown with the operating system's own text.
AppError system_error(int err) { return AppError::from_failure(os_failure(err)); }

bool bounded_text(const std::string& s, std::size_t most) {
  return !s.empty() && s.size() <= most && s.find('\0') == std::string::npos;
}

}  // namespace

bool resume_binding_eq(const ResumeBinding& a, const ResumeBinding& b) {
  return a.scope == b.scope && same_path(a.cwd, b.cwd);
}

bool checkpoint_cache_valid(const CachedCheckpoint& cache, const Companion& record) {
  return cache.identity == record.identity && record.resume && resume_binding_eq(cache.binding, *record.resume) &&
         bounded_text(cache.fingerprint, kMostCheckpointFingerprint) && bounded_text(cache.text, kMostCheckpointText);
}

std::expected<std::filesystem::path, AppError> validate_tui_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail("The TUI directory was replaced");

  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path.c_str(), nullptr), &std::free);
  if (!canonical) return std::unexpected(system_error(errno));
  if (!same_path(canonical.get(), path.native())) return fail("The TUI directory path was redirected");

  const std::optional<std::string> parent = parent_path(path.native());
  if (!parent) return fail("The TUI directory has a different owner");
  struct stat parent_st {};
  if (::stat(parent->empty() ? "." : parent->c_str(), &parent_st) != 0) return std::unexpected(system_error(errno));
  if (parent_st.st_uid != st.st_uid) return fail("The TUI directory has a different owner");

  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(system_error(errno));
  return path;
}

// ----- JSON descriptions -----

const json::Record& json_description(json::Tag<ResumeBinding>) {
  static constexpr json::Field kFields[] = {
      json::field<&ResumeBinding::scope>("scope"),
      json::field<&ResumeBinding::cwd>("cwd").with(json::kPathString),
  };
  static constexpr json::Record kRecord = json::record("ResumeBinding", kFields, json::UnknownKeys::Skip);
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
  static constexpr json::Record kRecord = json::record("Companion", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

}  // namespace zintu::tui

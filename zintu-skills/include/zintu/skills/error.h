#pragma once
// The one error type of the skills library and the budgets that every skills
// operation takes and checks before it does any work.
//
// Plain values; every function here is pure and may run on any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zintu::skills {

//! The kinds of failure, in their frozen order.
enum class SkillErrorKind : std::uint8_t {
  Io = 0,
  UnsafeInput = 1,
  LimitExceeded = 2,
  InvalidSkill = 3,
  NameExists = 4,
  NotManaged = 5,
  IntegrityFailed = 6,
  Network = 7,
  InvalidJson = 8,
};

//! A failure: its kind and the detail its text form carries.
class SkillError {
 public:
  SkillError(SkillErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  //! An operating-system failure; the detail is the system's own text.
  static SkillError io(int err);
  static SkillError unsafe(std::string detail) { return {SkillErrorKind::UnsafeInput, std::move(detail)}; }
  static SkillError limit(std::string detail) { return {SkillErrorKind::LimitExceeded, std::move(detail)}; }
  static SkillError invalid(std::string detail) { return {SkillErrorKind::InvalidSkill, std::move(detail)}; }
  static SkillError json(std::string detail) { return {SkillErrorKind::InvalidJson, std::move(detail)}; }
  static SkillError network(std::string detail) { return {SkillErrorKind::Network, std::move(detail)}; }

  SkillErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  //! The operating system's error number of an Io failure (0 for the others).
  int os_error() const { return os_error_; }
  //! The text form: the kind's prefix followed by the detail.
  std::string display() const;

  friend bool operator==(const SkillError&, const SkillError&) = default;

 private:
  SkillErrorKind kind_;
  std::string detail_;
  int os_error_ = 0;
};

template <class T>
using Result = std::expected<T, SkillError>;

//! The text form of an error (same as SkillError::display).
std::string skill_error_display(const SkillError& error);

//! The budgets, with the values the host passes for every skills operation.
struct ResourceLimits {
  std::uint64_t max_package_files = 512;
  std::uint64_t max_entries = 4096;
  std::uint64_t max_depth = 16;
  std::uint64_t max_file_bytes = 4ull << 20;
  std::uint64_t max_package_bytes = 16ull << 20;
  std::uint64_t max_skill_md_bytes = 256ull << 10;
  std::uint64_t max_frontmatter_bytes = 64ull << 10;
  std::uint64_t max_download_bytes = 32ull << 20;
  std::uint64_t max_unpacked_bytes = 128ull << 20;
  std::uint64_t max_archive_entries = 50000;
  std::uint64_t max_json_bytes = 1ull << 20;
  std::uint64_t max_catalog_entries = 1000;
  std::uint64_t max_plugin_skills = 128;
  std::uint64_t max_discovery_bytes = 32ull << 20;
  std::uint64_t network_seconds = 45;

  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

//! Every budget within its range, else InvalidSkill "invalid resource limits".
Result<void> validate_resource_limits(const ResourceLimits& limits);

}  // namespace zintu::skills

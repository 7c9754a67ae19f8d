#pragma once
// The project records as in-memory JSON values, for answers that embed them:
// the copy store's records (WorkingCopy, Review, Change, FileVersion,
// ApplyReport, MergeReport, LandingReport, PrivateGit, Backing, RepoOrigin
// and their enums), ProjectBinding, BindingStatus, BindingOrigin and
// AvailableFolder. Each value is the record's compact JSON form read back, so
// its keys keep the record's order and every key is present.
//
// A record holding text that is not UTF-8 (in practice a path) has no value:
// "path contains invalid UTF-8 characters". Pure functions.

#include <expected>

#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/value.h"

namespace zintu::host_projects {

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

//! The JSON value of any described record or enum.
template <class T>
[[nodiscard]] std::expected<json::Value, AppError> to_value(const T& record) {
  auto value = json::to_value(record);
  if (!value) return std::unexpected(AppError::from_text(std::string(kInvalidUtf8Path)));
  return std::move(*value);
}

}  // namespace zintu::host_projects

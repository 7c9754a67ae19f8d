/*
 * Builds the store's errors through static factories and turns them into text on demand. A factory
 * fixes the kind and stores the bare message plus any details that belong to it, such as a line
 * and column or a copy id. The prefix for the kind is added only in display(), so the text passed
 * in should not already carry it.
 */
#include "zintu/project_records/store_error.h"

#include <fmt/format.h>

#include "zintu/error/app_error.h"

namespace zintu::projects {

// Keeps the raw errno beside its text; io_described() has only a description and sets no error
// number.
StoreError StoreError::io(int err) {
  StoreError e(StoreErrorKind::Io, zintu::os_failure(err).text);
  e.os_error_ = err;
  return e;
}

StoreError StoreError::io_described(std::string description) {
  return StoreError(StoreErrorKind::Io, std::move(description));
}

StoreError StoreError::metadata(std::string message, std::optional<std::uint64_t> line,
                                std::optional<std::uint64_t> column) {
  StoreError e(StoreErrorKind::Metadata, std::move(message));
  e.line_ = line;
  e.column_ = column;
  return e;
}

StoreError StoreError::unsafe_path(std::string text) {
  return StoreError(StoreErrorKind::UnsafePath, std::move(text));
}
StoreError StoreError::limit(std::string text) { return StoreError(StoreErrorKind::Limit, std::move(text)); }
StoreError StoreError::state(std::string text) { return StoreError(StoreErrorKind::State, std::move(text)); }
// The text stays empty because display() answers this kind with a fixed sentence.
StoreError StoreError::locked() { return StoreError(StoreErrorKind::Locked, ""); }
StoreError StoreError::git(std::string text) { return StoreError(StoreErrorKind::Git, std::move(text)); }

StoreError StoreError::preparation(std::string copy_id, std::string reason) {
  StoreError e(StoreErrorKind::Preparation, std::move(reason));
  e.copy_id_ = std::move(copy_id);
  return e;
}

std::string StoreError::display() const {
  switch (kind_) {
    case StoreErrorKind::Io:
      return "filesystem operation failed: " + text_;
    case StoreErrorKind::Metadata:
      if (line_ && column_) {
        return fmt::format("invalid owner metadata: {} at line {} column {}", text_, *line_, *column_);
      }
      return "invalid owner metadata: " + text_;
    case StoreErrorKind::UnsafePath:
      return "unsafe or unsupported path: " + text_;
    case StoreErrorKind::Limit:
      return "copy limit exceeded: " + text_;
    case StoreErrorKind::State:
      return "invalid copy state: " + text_;
    case StoreErrorKind::Locked:
      return "project copy store is already open";
    case StoreErrorKind::Preparation:
      return fmt::format("preparation {} failed: {}", copy_id_, text_);
    case StoreErrorKind::Git:
      return "private Git repository: " + text_;
  }
  // Reached only if kind_ matches no case; a new kind would show its bare text here until it gets
  // its own case.
  return text_;
}

// Returns string literals, so the pointer stays valid after the error is gone.
const char* StoreError::kind_name() const {
  switch (kind_) {
    case StoreErrorKind::Io: return "Io";
    case StoreErrorKind::Metadata: return "Metadata";
    case StoreErrorKind::UnsafePath: return "UnsafePath";
    case StoreErrorKind::Limit: return "Limit";
    case StoreErrorKind::State: return "State";
    case StoreErrorKind::Locked: return "Locked";
    case StoreErrorKind::Preparation: return "Preparation";
    case StoreErrorKind::Git: return "Git";
  }
  return "";
}

}  // namespace zintu::projects

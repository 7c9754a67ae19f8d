#pragma once
// What the attachment tests compare: the whole message of a failed result.

#include <expected>
#include <string>

#include "zintu/error/app_error.h"

namespace zintu::attachments {

//! The failure's message, or "(success)".
template <class T>
std::string message(const std::expected<T, AppError>& r) {
  return r ? std::string("(success)") : r.error().message();
}

}  // namespace zintu::attachments

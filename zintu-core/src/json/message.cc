/*
 * Turns a reader's failure into an AppError, leaving two unit-variant refusals unplaced while
 * others gain their line and column.
 */
#include "zintu/json/message.h"

namespace zintu::json {

AppError message_error(TextReader& r) {
  const std::string& message = r.error().message;
  if (message == "invalid type: unit variant, expected struct variant" ||
      message == "invalid type: unit variant, expected newtype variant") {
    return AppError::from_failure({message, {}});
  }
  return r.take_error();
}

}  // namespace zintu::json

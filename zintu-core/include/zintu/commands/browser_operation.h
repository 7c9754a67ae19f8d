#pragma once
// One operation on the page of a browser window, carried by the action and the
// effect of the same name.
//
// JSON form: a variant without fields is the plain string "Back"; one with
// fields the one-key object {"Navigate":{"url":…}}. Reading also takes
// {"Back":null}, and, from text, a variant's fields as an array in declaration
// order; reading from a value takes only the object.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"

namespace zintu::commands {

struct BrowserOperation {
  struct Navigate {
    std::string url;
    bool operator==(const Navigate&) const = default;
  };
  struct Back {
    bool operator==(const Back&) const = default;
  };
  struct Forward {
    bool operator==(const Forward&) const = default;
  };
  struct Reload {
    bool operator==(const Reload&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Snapshot {
    bool operator==(const Snapshot&) const = default;
  };
  struct Click {
    std::string selector;
    bool operator==(const Click&) const = default;
  };
  //! Types `text` into the element `selector` finds.
  struct Type {
    std::string selector;
    std::string text;
    bool operator==(const Type&) const = default;
  };
  //! Scrolls by `x` horizontally and `y` vertically, relative to where the page is.
  struct Scroll {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Scroll&) const = default;
  };
  struct Evaluate {
    std::string script;
    bool operator==(const Evaluate&) const = default;
  };
  std::variant<Navigate, Back, Forward, Reload, Stop, Snapshot, Click, Type, Scroll, Evaluate> v;

  bool operator==(const BrowserOperation&) const = default;
};

//! The variant index (0 to 9) of the browser operation named exactly `name`, or
//! "unknown variant `{}`, expected one of …" listing the ten names in order.
[[nodiscard]] std::expected<std::size_t, AppError> browser_operation_variant_from_str(std::string_view name);

const json::Enum& json_description(json::Tag<BrowserOperation>);
const json::Record& json_description(json::Tag<BrowserOperation::Navigate>);
const json::Record& json_description(json::Tag<BrowserOperation::Click>);
const json::Record& json_description(json::Tag<BrowserOperation::Type>);
const json::Record& json_description(json::Tag<BrowserOperation::Scroll>);
const json::Record& json_description(json::Tag<BrowserOperation::Evaluate>);

}  // namespace zintu::commands

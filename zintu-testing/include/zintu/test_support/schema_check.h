#pragma once
// Runs a JSON Schema document and instances through an independent validator
// (Python's jsonschema, by check_schema.py), so that the documents agents read
// are checked by something other than the code that writes them.

#include <span>
#include <string>
#include <vector>

#include "zintu/json/value.h"

namespace zintu::test_support {

struct SchemaCheck {
  json::Value schema;
  std::vector<std::string> valid;    //!< JSON texts that must conform
  std::vector<std::string> invalid;  //!< JSON texts that must not
};

//! The validator's report of what failed: empty when every schema is a valid
//! draft 2020-12 schema, each of its `valid` texts conforms to it and none of
//! its `invalid` ones does. One validator run for all checks.
std::string independent_check(std::span<const SchemaCheck> checks);

}  // namespace zintu::test_support

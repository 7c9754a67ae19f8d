/*
 * The constructor saves the old value before it changes the variable, and the destructor puts it
 * back, so objects for the same name must end in reverse order of creation.
 */
#include "zintu/test_support/env.h"

#include <stdlib.h>

namespace zintu::test_support {

EnvVar::EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied at once, since setenv may invalidate what getenv returned. A variable that was set but
  // empty is saved as "", and so comes back empty rather than unset.
  if (const char* old = ::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

EnvVar::EnvVar(const char* name, const char* value)
    : EnvVar(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}

EnvVar::~EnvVar() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace zintu::test_support

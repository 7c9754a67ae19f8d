#pragma once
// A variable of this process's environment set (or, for none, unset) while
// the object lives, and given back its old value after. The environment is
// the process's: tests that use it must not run threads that read it.

#include <optional>
#include <string>

namespace zintu::test_support {

class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value);
  //! A null `value` unsets the variable.
  EnvVar(const char* name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zintu::test_support

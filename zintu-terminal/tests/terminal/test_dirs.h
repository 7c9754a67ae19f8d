#pragma once
// A temporary tree that stands in for a user's home, removed on destruction,
// and a scoped variable of the process environment (HOME pointed into the
// tree for a test's lifetime): the shared test fixtures under the names these
// tests and the providers' tests use.

#include "zintu/test_support/env.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::terminal::testing {

using zintu::test_support::EnvVar;
using TempTree = zintu::test_support::TempDir;

}  // namespace zintu::terminal::testing

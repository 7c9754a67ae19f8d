#pragma once
// Fixtures shared by the skills tests: a temporary folder removed with all it
// holds, file helpers, and the error matcher that names kind and text.

#include <string>

#include <gtest/gtest.h>

#include "zintu/skills/error.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::skills::testing {

using zintu::test_support::mode_of;
using zintu::test_support::read_file;
using zintu::test_support::TempDir;
using zintu::test_support::write_file;

//! The error's text form, or "ok" when there is none.
template <class R>
std::string text_of(const R& r) {
  return r ? std::string("ok") : r.error().display();
}

}  // namespace zintu::skills::testing

/*
 * Pins the text a user sees for each way of making a store error, and the system error number kept
 * beside it. Each factory sets the kind, which picks the fixed beginning of the text, and the
 * detail follows it.
 */
#include "zintu/project_records/store_error.h"

#include <cstring>

#include <gtest/gtest.h>

namespace zintu::projects::store_error_test {
namespace {

TEST(StoreError, DisplayTextsPerKind) {
  struct Case {
    StoreError error;
    std::string want;
  };
  // Metadata errors come in two forms, and the position is added only when it was given. The
  // expected text for error 2 is built with strerror, since its wording belongs to the platform.
  const Case cases[] = {
      {StoreError::locked(), "project copy store is already open"},
      {StoreError::preparation("C", "R"), "preparation C failed: R"},
      {StoreError::unsafe_path("invalid copy/review id"), "unsafe or unsupported path: invalid copy/review id"},
      {StoreError::limit("manifest metadata"), "copy limit exceeded: manifest metadata"},
      {StoreError::state("copy is Ready"), "invalid copy state: copy is Ready"},
      {StoreError::git("missing diff path"), "private Git repository: missing diff path"},
      {StoreError::metadata("EOF while parsing a value", 1, 7),
       "invalid owner metadata: EOF while parsing a value at line 1 column 7"},
      {StoreError::metadata("path contains invalid UTF-8 characters"),
       "invalid owner metadata: path contains invalid UTF-8 characters"},
      {StoreError::io(2), std::string("filesystem operation failed: ") + std::strerror(2) + " (os error 2)"},
      {StoreError::io_described("pipe closed"), "filesystem operation failed: pipe closed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.want) << c.error.kind_name();
}

TEST(StoreError, KeepsTheErrorNumber) {
  const StoreError e = StoreError::io(13);
  EXPECT_EQ(e.kind(), StoreErrorKind::Io);
  EXPECT_EQ(e.os_error(), 13);
  // An error that did not come from a system call reports 0 as its number.
  EXPECT_EQ(StoreError::git("x").os_error(), 0);
}

}  // namespace
}  // namespace zintu::projects::store_error_test

#pragma once
// The process's credential store for the owner tests: opened once, in a
// temporary data directory of its own that lives until the test program ends.

#include <gtest/gtest.h>

#include "owner/credential_store.h"
#include "test_support.h"

namespace zintu::owner::testing {

inline const CredentialStore& owner_process_store() {
  static host::testing::TempDir data;
  static const CredentialStore* store = [] {
    auto opened = open_credential_store(data.path());
    EXPECT_TRUE(opened) << opened.error().report();
    auto store = credential_store();
    EXPECT_TRUE(store) << store.error().report();
    return store ? *store : nullptr;
  }();
  return *store;
}

}  // namespace zintu::owner::testing

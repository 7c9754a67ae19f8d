#pragma once
// Fixtures of the owner tests: the process's credential store, opened once in
// a temporary data directory of its own that lives until the test program
// ends, and a real host with the production command rules whose owner
// requests are decoded and dispatched as the socket does.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "executor/startup.h"
#include "executor/wiring.h"
#include "host/host.h"
#include "owner/credential_store.h"
#include "owner/router.h"
#include "test_support.h"
#include "zintu/store/command_rules.h"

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

class OwnerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_process_store();
    auto opened = executor::open_host(
        tmp_.path() / "data", std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
  }
  //! The reply to one owner request given as JSON text.
  [[nodiscard]] std::expected<json::Value, AppError> owner_reply(std::string_view text) {
    auto request = decode_owner_request(text);
    EXPECT_TRUE(request) << text.substr(0, 200) << ": " << request.error().report();
    if (!request) return std::unexpected(AppError::from_text("undecodable test request"));
    return dispatch_owner_request(executor::owner_components(service_), *request);
  }

  host::testing::TempDir tmp_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
};

}  // namespace zintu::owner::testing

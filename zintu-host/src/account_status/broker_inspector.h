#pragma once
// The provider identities as the host's credential inspector: an account
// home's sign-in status is the identity broker's status of its owner login.
// Any thread; the broker takes the owner lock of the login it reads.

#include <memory>

#include "account_status/account_status.h"
#include "zintu/identities/broker.h"

namespace zintu::account_status {

class BrokerInspector final : public CredentialInspector {
 public:
  explicit BrokerInspector(std::shared_ptr<identities::IdentityBroker> broker) : broker_(std::move(broker)) {}
  [[nodiscard]] std::expected<CredentialVerdict, AppError> verdict(domain::Provider provider, std::string_view label,
                                                     const std::filesystem::path& home) const override;

 private:
  std::shared_ptr<identities::IdentityBroker> broker_;
};

}  // namespace zintu::account_status

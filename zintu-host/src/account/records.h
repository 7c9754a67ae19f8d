#pragma once
// Records of the account service that other parts of the host carry.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <string>

#include "zintu/json/fwd.h"

namespace zintu::account {

//! One cloud desktop's access to the intelligence features: the content of
//! `intelligence.json`, and what the owner hands the host to install.
struct CloudIntelligence {
  //! The origin of the account service that issued the access.
  std::string service;
  //! The desktop the access is bound to.
  std::string desktop_id;
  //! A newer access has a higher generation.
  std::uint64_t generation = 0;
  std::string access_token;
  std::uint64_t expires_at = 0;

  friend bool operator==(const CloudIntelligence&, const CloudIntelligence&) = default;
};

//! All five keys, in this order; unknown and repeated keys are refused.
const json::Record& json_description(json::Tag<CloudIntelligence>);

}  // namespace zintu::account

#pragma once
// Connectors: outside MCP servers that a desktop's agents may call. Secrets
// are named only by reference (`env_refs` values, `token_ref`). Each type has
// one JSON description.
//
// Plain values; any thread may use them.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! How to reach the MCP server.
struct ConnectorTransport {
  struct Stdio {
    std::string program;
    std::vector<std::string> args;
    //! Environment variable name to secret reference.
    std::map<std::string, std::string> env_refs;
    friend bool operator==(const Stdio&, const Stdio&) = default;
  };
  struct Http {
    std::string url;
    friend bool operator==(const Http&, const Http&) = default;
  };
  struct Sse {
    std::string url;
    friend bool operator==(const Sse&, const Sse&) = default;
  };
  std::variant<Stdio, Http, Sse> v;

  friend bool operator==(const ConnectorTransport&, const ConnectorTransport&) = default;
};

//! OAuth sign-in details of a server that needs them.
struct OAuthMetadata {
  std::optional<std::string> client_id;
  //! Reference to the stored token; the token itself is never here.
  std::optional<std::string> token_ref;
  std::vector<std::string> scopes;

  friend bool operator==(const OAuthMetadata&, const OAuthMetadata&) = default;
};

struct Connector {
  Uuid id;
  //! The desktop whose agents may use it.
  Uuid desktop;
  std::string name;
  ConnectorTransport transport;
  std::optional<OAuthMetadata> oauth;
  //! Whether agents may call it.
  bool enabled = false;

  friend bool operator==(const Connector&, const Connector&) = default;
};

const json::Record& json_description(json::Tag<ConnectorTransport::Stdio>);
const json::Record& json_description(json::Tag<ConnectorTransport::Http>);
const json::Record& json_description(json::Tag<ConnectorTransport::Sse>);
const json::Enum& json_description(json::Tag<ConnectorTransport>);
const json::Record& json_description(json::Tag<OAuthMetadata>);
const json::Record& json_description(json::Tag<Connector>);

}  // namespace zintu::domain

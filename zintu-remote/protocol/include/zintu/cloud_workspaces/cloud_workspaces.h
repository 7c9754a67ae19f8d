#pragma once
// Where an agent of a cloud desktop works: a viewer lists the folders the
// host offers for the desktop, then asks the host to prepare one of them for
// an agent, directly or as a private copy. The session server checks the
// host's answer against the request before sending it. Pure; any thread.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"

namespace zintu::wire {

struct CloudWorkspaceOperation {
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };
  //! With `direct` the agent works in the folder itself, else in a copy.
  struct Prepare {
    Uuid agent;
    Uuid folder;
    bool direct = false;
    friend bool operator==(const Prepare&, const Prepare&) = default;
  };
  std::variant<List, Prepare> v;
  friend bool operator==(const CloudWorkspaceOperation&, const CloudWorkspaceOperation&) = default;
};
const json::Record& json_description(json::Tag<CloudWorkspaceOperation::Prepare>);
const json::Enum& json_description(json::Tag<CloudWorkspaceOperation>);

struct CloudWorkspaceRequest {
  Uuid desktop;
  CloudWorkspaceOperation operation;
  friend bool operator==(const CloudWorkspaceRequest&, const CloudWorkspaceRequest&) = default;
};
const json::Record& json_description(json::Tag<CloudWorkspaceRequest>);

struct CloudFolderChoice {
  Uuid id;
  std::string name;
  //! Absolute path on the host.
  std::string path;
  friend bool operator==(const CloudFolderChoice&, const CloudFolderChoice&) = default;
};
const json::Record& json_description(json::Tag<CloudFolderChoice>);

//! `prepared`: the agent whose workspace was prepared, exactly in the answer
//! to Prepare (written as null otherwise).
struct CloudWorkspaceResponse {
  Uuid desktop;
  std::vector<CloudFolderChoice> folders;
  std::optional<Uuid> prepared;
  friend bool operator==(const CloudWorkspaceResponse&, const CloudWorkspaceResponse&) = default;
};
const json::Record& json_description(json::Tag<CloudWorkspaceResponse>);

//! Whether `response` may answer `request`: the same desktop; at most 256
//! folders with distinct ids, names not blank, at most 1,024 bytes, paths of
//! 1 to 4,096 bytes beginning with "/", neither holding a zero byte; for List
//! no `prepared`; for Prepare no folders and `prepared` equal to the
//! requested agent.
bool validate_cloud_workspace_response(const CloudWorkspaceResponse& response, const CloudWorkspaceRequest& request);

}  // namespace zintu::wire

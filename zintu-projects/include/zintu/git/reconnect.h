#pragma once
// Reconnecting a copy to the directory that now stands at its recorded
// workspace path. The proof checks that the directory is a private folder of
// the user holding the copy's retained repository and saved baseline, and ends
// in a token: a digest over the manifest and the identities of the folder, its
// ".git" and the working directory, so that the user confirms exactly the
// state that was examined. Writes nothing; runs on the caller's thread.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "zintu/filesystem/confined.h"
#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! What the user confirms: the recorded workspace path and the token (64 lower-case hex digits).
struct WorkspaceReconnection {
  std::string workspace;
  std::string token;
  friend bool operator==(const WorkspaceReconnection&, const WorkspaceReconnection&) = default;
};

//! The reconnection receipt kept as "reconnection.json" in the copy's directory.
struct Receipt {
  WorkspaceReconnection expected;
  std::string manifest;  // sha256_hex of the manifest's JSON as saved with the reconnection
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

const json::Record& json_description(json::Tag<WorkspaceReconnection>);
const json::Record& json_description(json::Tag<Receipt>);

//! Runs every check and returns the workspace's open handle with what the user confirms.
[[nodiscard]] std::expected<std::pair<UniqueFd, WorkspaceReconnection>, StoreError> prepare_workspace_reconnection(
    const Manifest& manifest);

//! Appends the receipt's compact JSON; fails for a workspace path that is not UTF-8.
[[nodiscard]] std::expected<void, StoreError> write_receipt_json(const Receipt& receipt, std::string& out);
[[nodiscard]] std::expected<Receipt, StoreError> decode_receipt(std::string_view text);
[[nodiscard]] std::expected<WorkspaceReconnection, StoreError> decode_workspace_reconnection(std::string_view text);

}  // namespace zintu::projects

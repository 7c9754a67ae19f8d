#pragma once
// Whole-tree operations of the private project store: making the private copy
// of a user folder, clearing credential-named entries from a prepared copy,
// and removing a tree without following links, crossing a file system or
// touching anything swapped in meanwhile. All run on the caller's thread;
// after a failure what was done stays, but for a copy.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/filesystem/confined.h"
#include "zintu/filesystem/scan.h"
#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! What a copy took: its byte and entry counts, and the files left out
//! because each is larger than the limits' file bound.
struct CopiedFolder {
  Backing::Copied backing;
  std::vector<std::string> left_out;
};

//! Copies the folder at `source` into the new private folder `destination`
//! (which must not exist; its parent must). A copy the limits refuse is
//! refused before anything is written; any other failure removes what was
//! written. The files are not synchronised: the caller syncs the copy's file
//! system before it relies on them. A `witness` is told of each file written;
//! `counted` is called once the count has found the folder within its limits,
//! before anything is written.
[[nodiscard]] std::expected<CopiedFolder, StoreError> copy_folder(std::string_view source, std::string_view destination,
                                                     const Limits& limits, const PathSet& kept,
                                                     const CopyWitness* witness = nullptr,
                                                     const std::function<void()>& counted = {});

//! Deletes every credential-named entry of the copy that the kept paths do not cover.
[[nodiscard]] std::expected<void, StoreError> clear_clone_credentials(int root, const PathSet& kept);

//! Removes the named entry under `parent` with everything below it. Every
//! entry must lie on `expected_device`; the entry itself must have
//! `expected_identity` when one is given.
[[nodiscard]] std::expected<void, StoreError> remove_tree(int parent, std::string_view name, std::uint64_t expected_device,
                                            std::optional<Identity> expected_identity);
//! The same, closing the parent handle afterwards.
[[nodiscard]] std::expected<void, StoreError> remove_tree(UniqueFd parent, std::string_view name, std::uint64_t expected_device,
                                            std::optional<Identity> expected_identity);

}  // namespace zintu::projects

#pragma once
// Writing blobs into a SHA-1 repository's object store without a git
// process: the snapshot of a workspace hashes the files it finds changed
// itself, and puts their blobs into one pack (with its index) instead of a
// loose object file each. A PackWriter belongs to one thread; nothing of it
// is visible to git until finish() has renamed the pack and its index into
// place, pack first (git ignores a pack without an index).

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/object_digest.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! The SHA-1 object name (40 hex digits) of a blob of these bytes.
[[nodiscard]] std::string git_blob_id(std::string_view content);
//! The 20 bytes of a 40-digit lower-case object name; nullopt for anything else.
[[nodiscard]] std::optional<std::string> object_name_bytes(std::string_view hex);

class PackWriter {
 public:
  //! A writer whose pack goes into the directory `objects/pack` of a
  //! repository (the handle is borrowed and must stay open until finish()).
  explicit PackWriter(int pack_dir) : pack_dir_(pack_dir) {}
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  //! Adds the blob whose name `id` the caller computed with git_blob_id; a
  //! name added before is not written again. The pack is held compressed in
  //! memory until finish().
  [[nodiscard]] std::expected<void, StoreError> add_blob(const std::string& id, std::string_view content);
  //! Writes the pack and its index, each synchronised, and renames both into
  //! place; with no blob added, nothing is written.
  [[nodiscard]] std::expected<void, StoreError> finish();

 private:
  struct Entry {
    std::string name;  // the 20 bytes of the object name
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
  };

  int pack_dir_;
  std::string body_;  // the objects as they follow the pack's 12-byte header
  std::vector<Entry> entries_;
  std::set<std::string> added_;
};

}  // namespace zintu::projects

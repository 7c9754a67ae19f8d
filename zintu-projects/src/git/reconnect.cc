/*
 * Checks that a private folder can be connected again to a manifest that records another identity
 * for it, and derives a token from what it finds. prepare_workspace_reconnection opens the folder,
 * its .git directory and its cwd, asks git for the base commit, then hashes the manifest with the
 * three identities and returns the open folder along with the token. The other functions convert
 * the reconnection and the receipt to and from JSON.
 */
#include "zintu/git/reconnect.h"

#include <unistd.h>

#include <fmt/format.h>

#include "zintu/git/metadata.h"
#include "zintu/git/runner.h"
#include "zintu/json/codec.h"
#include "zintu/os/digest.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"
#include "zintu/project_records/records_json.h"

namespace zintu::projects {
namespace {

// Mixed into every token: 39 ASCII bytes naming the purpose and a version, then a zero byte.
constexpr std::string_view kDomainTag{"zintu private workspace reconnection v1\0", 40};
// The explicit length of 40 keeps the zero byte in the view; a length taken from the literal
// itself would stop before it.
static_assert(kDomainTag.size() == 40 && kDomainTag[39] == '\0');

// Only a full object name passes, in either case of letters. Branch names, short names and
// anything that git could take for an option are turned away.
bool is_hex_id(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The parts are hashed back to back with nothing between them, so their order belongs to the
// result.
std::string digest_hex(std::initializer_list<std::string_view> parts) {
  os::Sha256 digest;
  for (std::string_view p : parts) digest.update(p);
  return digest.hex_digest();
}

StoreError not_ready() { return StoreError::state("This copy is not ready for folder reconnection"); }

}  // namespace

const json::Record& json_description(json::Tag<WorkspaceReconnection>) {
  static constexpr json::Field kFields[] = {json::field<&WorkspaceReconnection::workspace>("workspace"),
                                            json::field<&WorkspaceReconnection::token>("token")};
  static constexpr json::Record kRecord = json::record("WorkspaceReconnection", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Receipt>) {
  static constexpr json::Field kFields[] = {json::field<&Receipt::expected>("expected"),
                                            json::field<&Receipt::manifest>("manifest")};
  static constexpr json::Record kRecord = json::record("Receipt", kFields);
  return kRecord;
}

[[nodiscard]] std::expected<std::pair<UniqueFd, WorkspaceReconnection>, StoreError> prepare_workspace_reconnection(
    const Manifest& manifest) {
  const WorkingCopy& copy = manifest.copy;
  // These conditions need only the manifest, so an unsuitable copy is refused before the disk is
  // touched.
  if (manifest.version != 2 || std::holds_alternative<Backing::Legacy>(copy.backing.v) ||
      copy.status != CopyStatus::Ready || manifest.merging_child) {
    return std::unexpected(not_ready());
  }
  auto opened = open_dir_path(copy.workspace);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd ws = std::move(opened->dir);
  if (auto c = check_private_owner_dir(ws.get()); !c) return std::unexpected(c.error());
  auto ws_st = fstat_fd(ws.get());
  if (!ws_st) return std::unexpected(ws_st.error());
  const Identity ws_id = identity_of(*ws_st);
  if (!manifest.workspace_id) return std::unexpected(StoreError::state("workspace identity missing"));
  // Equal identities mean the manifest already records this very folder. Only a folder with a
  // different identity goes on.
  if (*manifest.workspace_id == ws_id) {
    return std::unexpected(StoreError::state("This private folder is already connected"));
  }
  if (auto v = validate_private_git_dir(ws.get()); !v) return std::unexpected(v.error());
  auto git = open_dir_at(ws.get(), ".git");
  if (!git) return std::unexpected(git.error());
  auto git_id = fd_identity(git->get());
  if (!git_id) return std::unexpected(git_id.error());
  // Only the identity of .git is needed from here on, so its handle is closed early.
  git->reset();

  // The path is compared as text first, so a cwd outside the workspace is never opened.
  if (!copy.cwd.starts_with('/') || !os::path_within(copy.cwd, copy.workspace)) {
    return std::unexpected(StoreError::unsafe_path("cwd escaped the private folder"));
  }
  auto cwd = open_dir_path(copy.cwd);
  if (!cwd) return std::unexpected(cwd.error());
  auto cwd_id = fd_identity(cwd->dir.get());
  if (!cwd_id) return std::unexpected(cwd_id.error());
  cwd->dir.reset();
  // A different device means that something is mounted between the folder and its cwd. Equality
  // here also lets the identity list below use the folder's device for the cwd.
  if (cwd_id->dev != ws_id.dev) return std::unexpected(StoreError::unsafe_path("cwd crosses a filesystem boundary"));

  const StoreError no_baseline = StoreError::state("The retained repository does not contain this copy's saved baseline");
  // The name is checked before it becomes a git argument. After that git must report a commit, so
  // a name that belongs to a tree or a blob is refused too.
  if (!is_hex_id(copy.base)) return std::unexpected(no_baseline);
  auto type = run_git_text(copy.workspace, {"cat-file", "-t", copy.base});
  if (!type) return std::unexpected(type.error());
  if (*type != "commit") return std::unexpected(no_baseline);

  // Git was started with the path, not with the open handle. This confirms that the path still
  // leads to the folder held in `ws`, so that git's answer concerns the same one.
  if (auto again = open_root_checked(copy.workspace, ws_id.dev, ws_id.ino); !again) {
    return std::unexpected(again.error());
  }

  std::string manifest_json;
  if (auto w = write_manifest_json(manifest, manifest_json); !w) return std::unexpected(w.error());
  // The order is folder, .git, cwd; changing it would change the token for an unchanged folder.
  const std::vector<Identity> identities = {ws_id, *git_id, Identity{ws_id.dev, cwd_id->ino}};
  const std::string identities_json = json::to_json(identities);
  // A change in the manifest's JSON, or a replaced folder, .git or cwd with a new identity, gives
  // a different token.
  const std::string token = digest_hex({kDomainTag, manifest_json, identities_json});

  // Asks the held handle once more, so a change of owner during the steps above is noticed before
  // the handle is given out.
  auto last = fstat_fd(ws.get());
  if (!last) return std::unexpected(last.error());
  if (last->st_uid != ::geteuid()) return std::unexpected(StoreError::unsafe_path("private folder owner changed"));
  // The caller receives the same open folder that was checked and need not look it up by path
  // again.
  return std::pair{std::move(ws), WorkspaceReconnection{copy.workspace, token}};
}

[[nodiscard]] std::expected<void, StoreError> write_receipt_json(const Receipt& receipt, std::string& out) {
  // JSON text has to be UTF-8 while a path may hold other bytes, so such a path is refused before
  // anything is written to `out`.
  if (!os::is_valid_utf8(receipt.expected.workspace)) {
    return std::unexpected(StoreError::metadata("path contains invalid UTF-8 characters"));
  }
  json::write(out, receipt);
  return {};
}

// A parse failure becomes a metadata error that carries the parser's text;
// decode_workspace_reconnection does the same.
[[nodiscard]] std::expected<Receipt, StoreError> decode_receipt(std::string_view text) {
  auto r = json::from_text<Receipt>(text);
  if (!r) return std::unexpected(StoreError::metadata(r.error().text()));
  return std::move(*r);
}

[[nodiscard]] std::expected<WorkspaceReconnection, StoreError> decode_workspace_reconnection(std::string_view text) {
  auto r = json::from_text<WorkspaceReconnection>(text);
  if (!r) return std::unexpected(StoreError::metadata(r.error().text()));
  return std::move(*r);
}

}  // namespace zintu::projects

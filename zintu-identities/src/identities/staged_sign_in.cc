#include "zintu/identities/staged_sign_in.h"

#include "zintu/identities/files.h"
#include "zintu/json/codec.h"
#include "zintu/os/paths.h"

namespace zintu::identities {

namespace {

bool same_generation(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// The owner's document is the one the sign-in replaces, or already the one it
// installs.
bool consistent(const InstallIntent& intent, const std::optional<Revision>& current) {
  const auto carries = [&] { return current->generation && *current->generation == intent.generation; };
  if (!current) return !intent.predecessor;
  const std::optional<Revision>& p = intent.predecessor;
  if (p && current->digest == p->digest && (same_generation(p->generation, current->generation) || carries())) {
    return true;
  }
  return current->digest == intent.replacement_digest &&
         (carries() || (p && same_generation(p->generation, current->generation)));
}

// The journal already describes the installed document as Ready.
bool complete(const JournalPaths& paths, const InstallIntent& intent, const std::optional<Revision>& current) {
  if (!current || current->generation != intent.generation) return false;
  auto journal = read_journal(paths);
  if (!journal || !*journal) return false;
  const Renewal& j = **journal;
  return j.revision.digest == current->digest && j.revision.generation && j.revision.generation == current->generation &&
         std::holds_alternative<Phase::Ready>(j.phase.v);
}

IdentityResult<void> finish(const JournalPaths& paths, std::string_view owner_home) {
  if (auto r = remove_private_file(paths.next); !r) return r;
  if (auto r = remove_private_file(os::join_path(owner_home, ".zintu-oauth-invalid")); !r) return r;
  return clear_staged_sign_in(paths);
}

}  // namespace

IdentityResult<std::optional<InstallIntent>> read_install_intent(const JournalPaths& paths) {
  auto bytes = read_private_file(paths.install, "sign-in installation intent");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  auto intent = json::from_text<InstallIntent>((*bytes)->view());
  (*bytes)->wipe();
  if (!intent) return std::unexpected(IdentityError::invalid_path("sign-in installation intent is malformed"));
  return std::move(*intent);
}

IdentityResult<void> clear_staged_sign_in(const JournalPaths& paths) {
  if (auto r = remove_private_file(paths.install); !r) return r;
  return remove_private_file(paths.login);
}

IdentityResult<void> install_staged_sign_in(const JournalPaths& paths, std::string_view owner_file,
                                            std::string_view owner_home) {
  auto intent = read_install_intent(paths);
  if (!intent) return std::unexpected(std::move(intent.error()));
  if (!*intent) return remove_private_file(paths.login);
  const InstallIntent& i = **intent;

  auto owner = read_private_file(owner_file, "sign-in installation owner");
  if (!owner) return std::unexpected(std::move(owner.error()));
  std::optional<Revision> current;
  if (*owner) {
    current = current_revision(owner_home, (*owner)->view());
    (*owner)->wipe();
  }
  if (complete(paths, i, current)) return finish(paths, owner_home);
  if (!consistent(i, current)) {
    return std::unexpected(IdentityError::invalid_path("incomplete sign-in installation does not match its owner"));
  }

  auto staged = read_private_file(paths.login, "staged sign-in");
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) return std::unexpected(IdentityError::invalid_path("staged sign-in is missing"));
  const SecretBytes& document = **staged;
  if (sha256_hex(document.view()) != i.replacement_digest) {
    return std::unexpected(IdentityError::invalid_path("staged sign-in does not match its intent"));
  }
  if (auto r = replace_private_file(os::join_path(owner_home, ".zintu-login-generation"), i.generation); !r) return r;
  if (auto r = replace_private_file(owner_file, document.view()); !r) return r;
  if (auto r = write_journal(paths, fresh_renewal(current_revision(owner_home, document.view()))); !r) return r;
  return finish(paths, owner_home);
}

}  // namespace zintu::identities

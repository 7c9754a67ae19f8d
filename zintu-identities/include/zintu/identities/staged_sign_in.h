#pragma once
// Installation of a staged sign-in: a new sign-in of an account arrives as
// two hand-over files beside the refresh journal of its owner credential, the
// staged document `<key>.login` and the intent `<key>.install` (which document
// it replaces, which login generation it establishes, which document it
// installs). Installing moves it into place so that an interruption at any
// step is completed, not corrupted, by the next call.
//
// The caller holds the owner lock of the owner credential for the whole call.

#include <optional>
#include <string_view>

#include "zintu/identities/error.h"
#include "zintu/identities/journal.h"

namespace zintu::identities {

//! The intent, or none; "sign-in installation intent is malformed".
IdentityResult<std::optional<InstallIntent>> read_install_intent(const JournalPaths& paths);

//! Removes the intent, then (once that succeeded) the staged document.
IdentityResult<void> clear_staged_sign_in(const JournalPaths& paths);

//! Installs a staged sign-in into the owner credential file `owner_file`
//! whose home is `owner_home`, or finishes an installation that was cut short;
//! a staged document without an intent is discarded. Refuses with "incomplete
//! sign-in installation does not match its owner", "staged sign-in is
//! missing" or "staged sign-in does not match its intent", changing nothing.
IdentityResult<void> install_staged_sign_in(const JournalPaths& paths, std::string_view owner_file,
                                            std::string_view owner_home);

}  // namespace zintu::identities

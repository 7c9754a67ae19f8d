#pragma once
// Records hosting builds for viewing devices' choices: a folder choice
// whose path is shown as text (a launcher's model entries are built by
// launcher_choices.h). Pure functions; any thread.

#include "zintu/cloud_workspaces/cloud_workspaces.h"

namespace zintu::remote_hosting {

//! The choice with its path decoded as UTF-8, every invalid sequence
//! replaced by U+FFFD.
wire::CloudFolderChoice folder_choice_with_text_path(wire::CloudFolderChoice choice);

}  // namespace zintu::remote_hosting

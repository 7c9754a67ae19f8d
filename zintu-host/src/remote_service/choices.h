#pragma once
// Records the remote service builds for viewers' choices: a launcher's
// model entry from a catalogue model, and a folder choice whose path is
// shown as text. Pure functions; any thread.

#include <span>

#include "zintu/cloud_workspaces/cloud_workspaces.h"
#include "zintu/launch/effort.h"
#include "zintu/launcher/launcher.h"
#include "zintu/providers/model_catalog.h"

namespace zintu::remote_service {

//! The model's id, its display name (its id when it has none), and `Default`
//! followed by the model's own efforts, or by `provider_defaults` when the
//! model lists none, unless `model_list_only` asks for the model's list alone.
wire::DesktopLauncherModel launcher_model_entry(const providers::ModelInfo& model,
                                                std::span<const providers::EffortLevel> provider_defaults,
                                                bool model_list_only);

//! The choice with its path decoded as UTF-8, every invalid sequence
//! replaced by U+FFFD.
wire::CloudFolderChoice folder_choice_with_text_path(wire::CloudFolderChoice choice);

}  // namespace zintu::remote_service

#pragma once
// The provider list of the desktop launcher: the six provider tools in their
// fixed order with their labels, each one's effort choices and its models.
// Built fresh for each request from the providers' profiles and model
// catalogues; pure, any thread.

#include <span>
#include <vector>

#include "zintu/launch/effort.h"
#include "zintu/launcher/launcher.h"
#include "zintu/providers/model_catalog.h"

namespace zintu::remote_hosting {

//! `Default`, then each of `levels` as its `Effort`, in order (`None` never).
std::vector<domain::Effort> launcher_efforts(std::span<const providers::EffortLevel> levels);

//! A catalogue entry as the launcher offers it: its id, its display name (the
//! id when it has none), and `Default` followed by the model's own efforts,
//! or by the provider's `default_efforts` when the model lists none (unless
//! `model_list_only`, which offers `Default` alone then).
wire::DesktopLauncherModel launcher_model_entry(const providers::ModelInfo& model,
                                                std::span<const providers::EffortLevel> default_efforts,
                                                bool model_list_only = false);

//! The catalogue of `provider` as launcher models, with the profile's efforts
//! as the default (a Claude model offers its own list only: one without
//! efforts takes none).
std::vector<wire::DesktopLauncherModel> launcher_model_choices(domain::Provider provider,
                                                               std::span<const providers::EffortLevel> efforts);

//! Codex, Claude, Grok, Antigravity, OpenCode and Cursor, in that order, each
//! with its label, its profile's efforts and its models. Never fails.
std::vector<wire::DesktopLauncherProvider> launcher_provider_choices();

}  // namespace zintu::remote_hosting

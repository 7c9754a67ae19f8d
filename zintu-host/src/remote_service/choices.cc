#include "remote_service/choices.h"

#include "zintu/os/utf8.h"

namespace zintu::remote_service {

wire::DesktopLauncherModel launcher_model_entry(const providers::ModelInfo& model,
                                                std::span<const providers::EffortLevel> provider_defaults,
                                                bool model_list_only) {
  wire::DesktopLauncherModel entry;
  entry.id = model.id;
  entry.label = model.display_name.value_or(model.id);
  entry.efforts.push_back(domain::Effort::Default);
  const std::span<const providers::EffortLevel> levels =
      !model.efforts.empty() || model_list_only ? std::span<const providers::EffortLevel>(model.efforts)
                                                : provider_defaults;
  for (providers::EffortLevel level : levels) entry.efforts.push_back(providers::to_effort(level));
  return entry;
}

wire::CloudFolderChoice folder_choice_with_text_path(wire::CloudFolderChoice choice) {
  choice.path = os::utf8_lossy(choice.path);
  return choice;
}

}  // namespace zintu::remote_service

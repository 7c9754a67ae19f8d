/*
 * Rewrites a cloud folder choice's path as UTF-8 text, leaving its other fields alone.
 */
#include "remote_hosting/choices.h"

#include "zintu/os/utf8.h"

namespace zintu::remote_hosting {

wire::CloudFolderChoice folder_choice_with_text_path(wire::CloudFolderChoice choice) {
  choice.path = os::utf8_lossy(choice.path);
  return choice;
}

}  // namespace zintu::remote_hosting

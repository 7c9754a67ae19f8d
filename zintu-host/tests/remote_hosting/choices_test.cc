/*
 * Checks that an invalid UTF-8 byte in a folder choice's path becomes U+FFFD, while valid accented
 * text comes through unchanged.
 */
#include "remote_hosting/choices.h"

#include <gtest/gtest.h>

namespace zintu::remote_hosting::choices_test {
namespace {

TEST(FolderChoiceText, InvalidBytesBecomeReplacementCharacters) {
  const Uuid id = new_id();
  // The literals are split before b because a hex escape would take it as another digit.
  EXPECT_EQ(folder_choice_with_text_path({id, "Work", "/srv/a\xff" "b"}),
            (wire::CloudFolderChoice{id, "Work", "/srv/a\xef\xbf\xbd" "b"}));
  EXPECT_EQ(folder_choice_with_text_path({id, "Café", "/srv/café"}), (wire::CloudFolderChoice{id, "Café", "/srv/café"}));
}

}  // namespace
}  // namespace zintu::remote_hosting::choices_test

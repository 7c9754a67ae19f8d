#pragma once
// The loopback GitHub stand-in of zintu-testing with the skills library's
// GitHub host settings pointed at it for the object's life, for the tests of
// the skills library and of the host's skills. The settings are process-wide:
// one such object at a time.

#include "zintu/test_support/github_fake.h"

namespace zintu::test_support {

class SkillsGitHubFake : public GitHubFake {
 public:
  SkillsGitHubFake();
  ~SkillsGitHubFake();
};

}  // namespace zintu::test_support

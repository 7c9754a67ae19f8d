#include "zintu/skills_testing/github_stand_in.h"

#include "zintu/skills/github.h"

namespace zintu::test_support {

SkillsGitHubFake::SkillsGitHubFake() {
  if (!ok()) return;
  skills::GitHubHosts hosts;
  hosts.web = authority("web");
  hosts.raw = authority("raw");
  hosts.api = authority("api");
  hosts.archive = authority("archive");
  hosts.ca_file = ca_file();
  skills::configure_github_hosts(hosts);
}

SkillsGitHubFake::~SkillsGitHubFake() { skills::configure_github_hosts(skills::GitHubHosts{}); }

}  // namespace zintu::test_support

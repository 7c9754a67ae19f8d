#pragma once
// What intelligence reaches beyond the kernel: the account component, which
// holds the intelligence credential and the service's address, and the
// skills component, whose enabled workflows a recommendation chooses from.
// Start-up hands them to whoever asks intelligence: the control endpoint's
// binding, a supervised run's launch, a provider terminal's preparation.
//
// Plain pointers, valid for the call they are given to (the caller keeps the
// components); either is missing only in a host built by hand in a test,
// which then has no credential and no enabled workflows.

namespace zintu::account {
class AccountService;
}
namespace zintu::host_skills {
class SkillsService;
}  // namespace zintu::host_skills

namespace zintu::intelligence {

struct Components {
  account::AccountService* account = nullptr;
  host_skills::SkillsService* skills = nullptr;
};

}  // namespace zintu::intelligence

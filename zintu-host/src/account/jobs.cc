#include "account/jobs.h"

namespace zintu::account {

std::variant<AccountJob, JobReceiver::Timeout, JobReceiver::Disconnected> JobReceiver::receive(
    std::chrono::milliseconds wait) {
  if (std::optional<AccountJob> job = channel_->receive_for(wait)) return std::move(*job);
  if (channel_->ended()) return Disconnected{};
  return Timeout{};
}

std::pair<std::unique_ptr<JobSender>, JobReceiver> job_channel(std::size_t capacity) {
  auto channel = std::make_shared<JobChannel>(capacity);
  return {std::make_unique<JobSender>(channel), JobReceiver(channel)};
}

}  // namespace zintu::account

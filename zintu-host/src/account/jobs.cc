#include "account/jobs.h"

namespace zintu::account {

namespace jobs {

struct Channel {
  explicit Channel(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<AccountJob> queue;  // guarded by mu
  bool disconnected = false;     // guarded by mu
};

}  // namespace jobs

JobSender::JobSender(std::shared_ptr<jobs::Channel> channel) : channel_(std::move(channel)) {}

JobSender::~JobSender() {
  {
    std::lock_guard lock(channel_->mu);
    channel_->disconnected = true;
  }
  channel_->ready.notify_all();
}

bool JobSender::try_send(AccountJob job) {
  {
    std::lock_guard lock(channel_->mu);
    if (channel_->queue.size() >= channel_->capacity) return false;
    channel_->queue.push_back(std::move(job));
  }
  channel_->ready.notify_one();
  return true;
}

std::variant<AccountJob, JobReceiver::Timeout, JobReceiver::Disconnected> JobReceiver::receive(
    std::chrono::milliseconds wait) {
  std::unique_lock lock(channel_->mu);
  channel_->ready.wait_for(lock, wait, [&] { return !channel_->queue.empty() || channel_->disconnected; });
  if (!channel_->queue.empty()) {
    AccountJob job = std::move(channel_->queue.front());
    channel_->queue.pop_front();
    return job;
  }
  if (channel_->disconnected) return Disconnected{};
  return Timeout{};
}

std::pair<std::unique_ptr<JobSender>, JobReceiver> job_channel(std::size_t capacity) {
  auto channel = std::make_shared<jobs::Channel>(capacity);
  return {std::make_unique<JobSender>(channel), JobReceiver(channel)};
}

}  // namespace zintu::account

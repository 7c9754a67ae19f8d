#pragma once
// The account worker's jobs and the bounded channel that carries them from
// the owner's requests to the worker (a zintu/os message queue): sending
// never waits, and the receiver learns when its sender is gone.
//
// A sender and its receiver may be used from different threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "zintu/os/message_queue.h"

namespace zintu::account {

struct AccountJob {
  struct SignIn {
    std::string device_name;
    //! The sign-in generation the request raised.
    std::uint64_t generation = 0;
  };
  struct CancelSignIn {};
  struct SignOut {};
  struct SetSharing {
    //! The sharing generation when the job was queued.
    std::uint64_t generation = 0;
    bool enabled = false;
  };
  std::variant<SignIn, CancelSignIn, SignOut, SetSharing> v;
};

using JobChannel = os::MessageQueue<AccountJob>;

//! The sending end; the channel disconnects when it goes.
class JobSender {
 public:
  explicit JobSender(std::shared_ptr<JobChannel> channel) : sender_(std::move(channel)) {}
  JobSender(const JobSender&) = delete;
  JobSender& operator=(const JobSender&) = delete;

  //! False (and `job` dropped) when the channel is full.
  bool try_send(AccountJob job) { return sender_.try_send(std::move(job)) == os::QueueSend::Sent; }

 private:
  os::MessageSender<AccountJob> sender_;
};

class JobReceiver {
 public:
  explicit JobReceiver(std::shared_ptr<JobChannel> channel) : channel_(std::move(channel)) {}

  struct Timeout {};
  struct Disconnected {};
  //! The next job, or Timeout after `wait`, or Disconnected once the sender
  //! is gone and nothing waits.
  std::variant<AccountJob, Timeout, Disconnected> receive(std::chrono::milliseconds wait);

 private:
  std::shared_ptr<JobChannel> channel_;
};

//! A channel with room for `capacity` waiting jobs.
std::pair<std::unique_ptr<JobSender>, JobReceiver> job_channel(std::size_t capacity);

}  // namespace zintu::account

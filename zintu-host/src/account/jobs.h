#pragma once
// The account worker's jobs and the bounded channel that carries them from
// the owner's requests to the worker: sending never waits, and the receiver
// learns when every sender is gone.
//
// A sender and its receiver may be used from different threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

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

namespace jobs {
struct Channel;
}

//! The sending end; the channel disconnects when the last copy goes.
class JobSender {
 public:
  explicit JobSender(std::shared_ptr<jobs::Channel> channel);
  ~JobSender();
  JobSender(const JobSender&) = delete;
  JobSender& operator=(const JobSender&) = delete;

  //! False (and `job` dropped) when the channel is full.
  bool try_send(AccountJob job);

 private:
  std::shared_ptr<jobs::Channel> channel_;
};

class JobReceiver {
 public:
  explicit JobReceiver(std::shared_ptr<jobs::Channel> channel) : channel_(std::move(channel)) {}

  struct Timeout {};
  struct Disconnected {};
  //! The next job, or Timeout after `wait`, or Disconnected once the sender
  //! is gone and nothing waits.
  std::variant<AccountJob, Timeout, Disconnected> receive(std::chrono::milliseconds wait);

 private:
  std::shared_ptr<jobs::Channel> channel_;
};

//! A channel with room for `capacity` waiting jobs.
std::pair<std::unique_ptr<JobSender>, JobReceiver> job_channel(std::size_t capacity);

}  // namespace zintu::account

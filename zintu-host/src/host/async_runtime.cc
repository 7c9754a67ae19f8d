#include "host/async_runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "zintu/os/worker_thread.h"

namespace zintu::host {
namespace {

// The task's result, handed from whichever thread completes it.
class Completion {
 public:
  // `wake` and the notification run under the lock: the entry may return
  // (and destroy this object and the runtime) as soon as it sees the result,
  // so nothing here may touch them after the lock is released.
  void set(TaskResult result, const std::function<void()>& wake) {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(result);
    wake();
    done_.notify_all();
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  TaskResult wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<TaskResult> result_;  // guarded by mu_
};

}  // namespace

[[nodiscard]] TaskResult run_multi_thread(std::size_t workers, const TopLevelTask& task, std::chrono::milliseconds shutdown_limit) {
  boost::asio::io_context context(static_cast<int>(workers));
  auto guard = boost::asio::make_work_guard(context);
  // Each runs the context on this frame: joined before it goes.
  os::WorkerGroup threads;
  for (std::size_t i = 0; i < workers; ++i) {
    auto started = threads.start("zintu-async", os::Overdue::Wait, [&context] { context.run(); });
    if (!started) {
      guard.reset();
      context.stop();
      return std::unexpected(AppError::wrap(std::move(started.error()), "Could not start the asynchronous runtime"));
    }
  }
  Completion completion;
  task(context, [&completion](TaskResult result) { completion.set(std::move(result), [] {}); });
  TaskResult result = completion.wait();

  // Spawned work that still runs gets the shutdown limit to finish; then the
  // context stops, so each worker returns after its current handler.
  guard.reset();
  const auto deadline = std::chrono::steady_clock::now() + shutdown_limit;
  while (!context.stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  context.stop();
  (void)threads.join(os::kDropWait, "the asynchronous runtime's last handlers");
  return result;
}

[[nodiscard]] TaskResult run_current_thread(const TopLevelTask& task) {
  boost::asio::io_context context(1);
  auto guard = boost::asio::make_work_guard(context);
  Completion completion;
  // Completing from another thread posts a no-op, so that the loop below
  // wakes and sees the result.
  task(context, [&](TaskResult result) {
    completion.set(std::move(result), [&] { boost::asio::post(context, [] {}); });
  });
  while (!completion.ready()) {
    if (context.run_one() == 0) break;
  }
  return completion.wait();
}

}  // namespace zintu::host

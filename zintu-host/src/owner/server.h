#pragma once
// The owner socket: `host-owner.sock` in the data directory, a Unix-domain
// stream socket of mode 0600 in a directory private to the user, so that only
// the user who runs the host reaches it; every request acts for that user.
//
// Each connection carries one request (the client ends it by shutting down
// its sending side) and gets one compact JSON reply. One thread,
// "zintu-owner", accepts and serves connections one after the other; `skills`
// requests go to at most two "zintu-owner-skl" threads, and `bootstrap`
// requests, which wait for the remote connection and for each other, to at
// most kPairingWorkers "zintu-own-pair" threads, each of which withdraws its
// request when its client goes away. A `project_review` (which may freeze
// tens of thousands of files), a `project_apply`, a `project_branch` and a
// `project_discard` go to at most kFolderWorkers "zintu-own-fold" threads,
// so that `health`, `projects` and the rest keep being answered meanwhile;
// with every one of them taken, the request is served on the accept thread
// as any other. Each kind of worker thread, once started, stays for the
// requests after (a thread made per request costs a large apply a sixth of
// its time), so that at most as many of them run as their slots. Every two
// seconds, between connections, the accept thread checks that the socket
// file is still its own and binds a new one when it was deleted. A stop does
// not wait for clients: the connection in hand is shut down at once unless
// its request is executing, no request begins once the stop has begun, and
// the request in hand and the workers get a grace to finish; every client
// of a worker gets its answer or "Zintu host is shutting down".
//
// The OwnerSocket handle belongs to the thread that started it (serve's main
// thread); stop() may be called from that thread only.

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "owner/pairing.h"
#include "owner/router.h"
#include "owner/request.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"
#include "zintu/os/threads.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/wakeup.h"
#include "zintu/os/worker_thread.h"

namespace zintu::owner {

inline constexpr std::string_view kSocketName = "host-owner.sock";
//! The longest canonical data directory whose socket path still fits a Unix
//! socket address (107 bytes and its terminating zero): 91 bytes.
inline constexpr std::size_t kLongestHostDir = sizeof(sockaddr_un::sun_path) - 1 - 1 - kSocketName.size();
inline constexpr std::string_view kPrivateDirRequired = "Host directory must be private and owned by this user";
inline constexpr std::string_view kSkillsBusyReply =
    R"({"error":"Cloud skills are busy. Try again when the current request finishes"})";
inline constexpr std::string_view kBootstrapBusyReply =
    R"({"error":"Another bootstrap or pair is running. Try again when it finishes"})";
//! At most this many `bootstrap` requests are in hand at once, one running
//! and the others waiting their turn; one more is refused at once.
inline constexpr unsigned kPairingWorkers = 16;
inline constexpr std::string_view kShuttingDown = "Zintu host is shutting down";
//! At most this many `skills` requests run at once.
inline constexpr unsigned kSkillsWorkers = 2;
//! At most this many `project_review`, `project_apply`, `project_branch` and
//! `project_discard` requests run beside the accept thread.
inline constexpr unsigned kFolderWorkers = 2;

//! What the socket's requests are carried out by. Both are called without any
//! lock of the socket held: `dispatch` on the accept thread (a `bootstrap` on
//! its worker, with a test of whether its client has gone or the stop has
//! begun; a long folder request on a folder worker when one is free),
//! `skills` on a skills worker (with a "cancelled" flag that stays
//! false).
using SkillsHandler = std::function<std::expected<json::Value, AppError>(
    const Uuid& desktop, const host_skills::SkillRequest&, const std::atomic<bool>& cancelled)>;
struct OwnerServices {
  std::function<std::expected<json::Value, AppError>(const Request&, const ClientGone&)> dispatch;
  SkillsHandler skills;
};

//! The socket's clocks; tests shorten them.
struct OwnerTiming {
  //! How often the socket file is checked, between connections.
  std::chrono::milliseconds check_interval{2000};
  //! The receive and send timeouts of an accepted connection.
  std::chrono::milliseconds io_timeout{3000};
  //! How long the request in hand and the skills workers may still run once
  //! a stop has begun.
  std::chrono::milliseconds stop_grace{2000};
};

//! The connection of a request handed to a worker, shared by the worker and
//! a stop of the socket: whichever answers first is the only one heard.
//! Thread-safe.
class WorkerConnection {
 public:
  explicit WorkerConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  //! Writes `reply` (a failed write is the client's loss) unless the
  //! connection was answered before. Whether this call answered it.
  bool answer(std::string_view reply);
  //! Ends the sending side: the client sees the end of the answer.
  void end();
  //! Whether the client has closed its end (not merely ended its request).
  bool client_gone();

 private:
  std::mutex mu_;
  bool answered_ = false;  // guarded by mu_
  UniqueFd fd_;            // written under mu_; closed when the last holder lets go
};

//! Workers of one owner socket: at most `slots` of them, the connections
//! they hold and their threads, each of which, once started, waits for the
//! next work given to the workers until they are stopped. Thread-safe.
class RequestWorkers {
 public:
  //! Starts a thread named `name` running `body`: the system's, unless a
  //! test gives another.
  using ThreadStart = std::function<std::expected<os::WorkerThread, AppError>(os::ThreadName name, os::WorkerBody body)>;

  //! `what` names their requests in the log of a stop that left one running.
  explicit RequestWorkers(unsigned slots = kSkillsWorkers, os::ThreadName thread_name = "zintu-owner-skl",
                          std::string_view what = "a skills request", ThreadStart start_thread = {})
      : slots_(slots),
        thread_name_(thread_name),
        what_(what),
        start_thread_(std::move(start_thread)),
        lasting_(make_lasting()) {}
  ~RequestWorkers();
  //! Takes a slot for `connection`; false when every slot is taken.
  bool take(std::shared_ptr<WorkerConnection> connection);
  //! Runs `work` on a worker thread (of the workers' name) they hold, an idle
  //! one or one started for it, for the connection a slot was taken for.
  //! The failure to start a thread, once `work` is withdrawn (it never
  //! runs); a thread of the workers that took it meanwhile runs it, and that
  //! is a success.
  [[nodiscard]] std::expected<void, AppError> start(std::function<void()> work);
  //! Gives back the slot held for `connection`.
  void give_back(const WorkerConnection& connection);
  //! How many slots are taken.
  unsigned running() const;
  //! Waits until `deadline` at most for every slot to be given back, then
  //! answers the connections of the workers still running "Zintu host is
  //! shutting down"; ends the idle threads and joins them all, those still
  //! running left to the process's keeper. Whether every worker ended in
  //! time.
  bool wait_then_answer(std::chrono::steady_clock::time_point deadline);

 private:
  // The work given and the threads waiting for it, shared with the threads:
  // a thread handed to the process's keeper may outlive the workers.
  struct Lasting;
  static std::shared_ptr<Lasting> make_lasting();

  const unsigned slots_;
  const os::ThreadName thread_name_;
  const std::string_view what_;
  const ThreadStart start_thread_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<WorkerConnection>> held_;  // one per taken slot; guarded by mu_
  const std::shared_ptr<Lasting> lasting_;
  // Each work holds what it uses by shared reference: any may outlive the
  // socket. Last, so that the threads are asked to end before the rest goes.
  os::WorkerGroup threads_;
};

//! What the accept thread, the skills workers and the handle share.
struct OwnerSocketState;

//! The running socket. Dropping it stops it and then waits for the accept
//! thread, however long its request takes.
class OwnerSocket {
 public:
  OwnerSocket(std::shared_ptr<OwnerSocketState> state, os::WorkerThread accept)
      : state_(std::move(state)), accept_(std::move(accept)) {}
  OwnerSocket(OwnerSocket&&) noexcept = default;
  OwnerSocket& operator=(OwnerSocket&&) noexcept = default;
  ~OwnerSocket() { (void)stop(); }

  //! Begins the stop and returns at once: sets the stop flag, shuts down the
  //! connection in hand unless its request is executing, and refuses every
  //! request from now on. Idempotent.
  void begin_stop();
  //! Begins the stop if need be; the request in hand gets until the stop
  //! grace after the stop began to finish (its connection is shut down
  //! then), the accept thread ends, removing the socket file if it is still
  //! its own, and the skills workers are waited for until the same time, as
  //! RequestWorkers::wait_then_answer does. Whether the accept thread and
  //! every skills worker ended in time; an accept thread that did not still
  //! runs its request and is joined when the socket is dropped.
  bool stop();
  //! How many times the socket file has been checked so far.
  unsigned checks() const;

 private:
  std::shared_ptr<OwnerSocketState> state_;
  std::optional<std::chrono::steady_clock::time_point> stop_began_;
  os::WorkerThread accept_;  // last: joined before the rest goes
};

//! The body of a worker, on the calling thread, for a slot taken in
//! `workers`: the reply is `work`'s answer, or `on_exception` when it ends by
//! an exception; it is written to `connection` unless a stop answered first,
//! then the slot is given back.
void run_owner_worker(const std::shared_ptr<WorkerConnection>& connection, RequestWorkers& workers,
                      const std::function<std::expected<json::Value, AppError>()>& work,
                      std::string_view on_exception);

//! The body of a skills worker, on the calling thread, for a slot taken in
//! `workers`: the reply is "Zintu host is shutting down" when `stop` is set,
//! else `handler`'s answer for the request, or "Skills service is
//! unavailable" when the handler ends by an exception; it is written to
//! `connection` unless a stop answered first, then the slot is given back.
void run_owner_skills_worker(const std::shared_ptr<WorkerConnection>& connection, const SkillsHandler& handler,
                             const std::atomic<bool>& stop, RequestWorkers& workers, const Uuid& desktop,
                             const host_skills::SkillRequest& request);

//! The canonical form of `dir` (links resolved) when what it names is a
//! directory without group or other permission bits, owned by the effective
//! user; else
//! "Host directory must be private and owned by this user", or the system's
//! description when it cannot be examined.
[[nodiscard]] std::expected<std::filesystem::path, AppError> private_host_dir(const std::filesystem::path& dir);

//! Whether the data directory `resolved` (its links resolved) is short enough
//! for its owner socket's address; else the refusal naming it, its length
//! and the limit, which serve and the clients give alike.
[[nodiscard]] std::expected<void, AppError> fits_owner_socket(const std::filesystem::path& resolved);

//! Replaces whatever stands at `host-owner.sock` in the private data
//! directory with a new socket of mode 0600 and starts the accept thread.
[[nodiscard]] std::expected<OwnerSocket, AppError> start_owner_socket(OwnerServices services, const std::filesystem::path& data_dir,
                                                        OwnerTiming timing = {});

//! The same for the running host: requests go to dispatch_owner_request and
//! `skills` to the host's skills handler, both on `owner`, which the socket
//! shares until it is dropped.
[[nodiscard]] std::expected<OwnerSocket, AppError> start_owner_socket(Components owner, const std::filesystem::path& data_dir);

}  // namespace zintu::owner

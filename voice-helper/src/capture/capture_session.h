#pragma once
// A capture session: one audio source feeding numbered recognition segments,
// with the level metered as the audio passes, segments rotated on commit,
// final texts awaited on stop, and everything ended at once on cancel or
// failure, all reported as capture events.
//
// Threads: every operation, every segment callback and every change of the
// phase and the segment bookkeeping run on the main thread; segments are
// made on a task thread and handed back to the main queue. The source's
// buffers arrive on its delivery thread, which shares only `current` and the
// level fields, under `mu_`.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "devices/devices.h"
#include "platform/main_queue.h"
#include "platform/tasks.h"
#include "protocol/server.h"
#include "recognition/segment_engine.h"

namespace zintu::voice::capture {

enum class Phase : std::uint8_t { Starting, Listening, Committing, Stopping, Stopped, Cancelled, Failed };

//! "starting", "listening", … as the messages name them.
std::string_view phase_name(Phase phase);

//! Makes a session's segments. make() blocks and runs off the main thread;
//! the segment reports through `callbacks`.
class SegmentFactory {
 public:
  virtual ~SegmentFactory() = default;
  [[nodiscard]] virtual std::expected<std::shared_ptr<recognition::SegmentEngine>, protocol::HelperError> make(
      std::int64_t index, recognition::SegmentCallbacks callbacks) = 0;
};

struct SessionServices {
  protocol::Server& server;
  platform::MainQueue& main_queue;
  platform::TaskRunner& tasks;
};

struct SessionConfig {
  std::int64_t id = 0;
  recognition::EngineKind engine = recognition::EngineKind::Recognizer;
  double level_interval = 0.05;  // seconds of audio between level events
  std::shared_ptr<audio::AudioSourceDriver> source;
  std::optional<devices::InputDeviceInfo> device;
  std::shared_ptr<SegmentFactory> segments;
};

class CaptureSessionState : public std::enable_shared_from_this<CaptureSessionState> {
 public:
  using StartDone = std::function<void(std::expected<void, protocol::HelperError>)>;

  //! The services must outlive the session.
  static std::shared_ptr<CaptureSessionState> make(SessionConfig config, SessionServices services);

  //! Makes segment 0, starts the source, enters `listening` and sends
  //! "capture.listening"; `done` runs on the main thread. A session that
  //! became terminal meanwhile is answered "capture {id} is {phase}".
  void start(StartDone done);
  //! Answers `complete` itself, now or once the next segment is made.
  void commit(protocol::Completion complete);
  void stop();
  void cancel();
  void fail(protocol::HelperError error);

  std::int64_t id() const { return config_.id; }
  Phase phase() const { return phase_; }
  bool is_terminal() const;
  void set_on_terminal(std::function<void()> on_terminal) { on_terminal_ = std::move(on_terminal); }

 private:
  CaptureSessionState(SessionConfig config, SessionServices services);
  recognition::SegmentCallbacks callbacks();
  void on_buffer(const platform::AudioBufferPtr& buffer);
  void finish_stopped();
  void end_all(Phase phase);
  void terminal();
  protocol::HelperError not_active_now() const;
  //! Makes segment `index` on a task thread; `then` runs on the main queue.
  void make_segment(std::int64_t index,
                    std::function<void(std::expected<std::shared_ptr<recognition::SegmentEngine>, protocol::HelperError>)> then);

  const SessionConfig config_;
  const SessionServices services_;
  // Main thread only.
  Phase phase_ = Phase::Starting;
  std::int64_t next_segment_ = 0;
  std::map<std::int64_t, std::shared_ptr<recognition::SegmentEngine>> closing_;
  std::set<std::int64_t> finalized_segments_;
  std::function<void()> on_terminal_;
  // Shared with the delivery thread.
  std::mutex mu_;
  std::shared_ptr<recognition::SegmentEngine> current_;  // guarded by mu_
  double sum_squares_ = 0;                               // guarded by mu_
  float peak_ = 0;                                       // guarded by mu_
  std::int64_t frames_ = 0;                              // guarded by mu_
  std::int64_t frames_since_emit_ = 0;                   // guarded by mu_
  std::int64_t total_frames_ = 0;                        // guarded by mu_
};

}  // namespace zintu::voice::capture

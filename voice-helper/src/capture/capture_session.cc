/*
 * Runs one capture from its first segment to a terminal phase. Buffers from the source are metered
 * and appended to the current segment. start puts segment 0 in place, commit swaps in the next and
 * keeps the old one in closing_ until its final text comes, and stop waits for closing_ to empty.
 * cancel and fail skip that wait through end_all. phase_ decides which operations and late
 * callbacks still count, so the steps that resume after a segment is made check it again.
 */
#include "capture/capture_session.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zintu::voice::capture {
namespace {

using protocol::HelperError;
using recognition::SegmentEngine;
using SegmentPtr = std::shared_ptr<SegmentEngine>;

// A single-precision value as the shortest decimal that reads back as it.
double single_precision(float value) {
  // 0.1f widened directly would be written as 0.10000000149011612; going through the text "0.1"
  // gives the double 0.1, which keeps the JSON short.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  double out = value;
  std::from_chars(text, end, out);
  return out;
}

}  // namespace

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Starting: return "starting";
    case Phase::Listening: return "listening";
    case Phase::Committing: return "committing";
    case Phase::Stopping: return "stopping";
    case Phase::Stopped: return "stopped";
    case Phase::Cancelled: return "cancelled";
    case Phase::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new phase is missing from the switch.
  return "failed";
}

CaptureSessionState::CaptureSessionState(SessionConfig config, SessionServices services)
    : config_(std::move(config)), services_(services) {}

std::shared_ptr<CaptureSessionState> CaptureSessionState::make(SessionConfig config, SessionServices services) {
  // std::make_shared cannot reach the private constructor. The object must live in a shared_ptr
  // because weak_from_this and shared_from_this depend on it.
  return std::shared_ptr<CaptureSessionState>(new CaptureSessionState(std::move(config), services));
}

// Stopping is not terminal: final texts are still awaited then, so segment callbacks must keep
// getting through.
bool CaptureSessionState::is_terminal() const {
  return phase_ == Phase::Stopped || phase_ == Phase::Cancelled || phase_ == Phase::Failed;
}

// For capture 7 after a cancel, the message reads "capture 7 is cancelled" and the native code is
// 7.
HelperError CaptureSessionState::not_active_now() const {
  return HelperError{.code = "session_not_active",
                     .message = "capture " + std::to_string(config_.id) + " is " + std::string(phase_name(phase_)),
                     .native_code = config_.id};
}

void CaptureSessionState::make_segment(
    std::int64_t index, std::function<void(std::expected<SegmentPtr, HelperError>)> then) {
  std::weak_ptr<CaptureSessionState> weak = weak_from_this();
  platform::MainQueue& queue = services_.main_queue;
  // callbacks() is evaluated here, before the task runs, and the factory pointer is copied, so the
  // task body itself reads no session member.
  services_.tasks.run([weak, index, segments = config_.segments, callbacks = callbacks(), &queue,
                       then = std::move(then)] {
    auto made = segments->make(index, callbacks);
    queue.post([weak, then, made = std::move(made)]() mutable {
      if (weak.expired()) {
        if (made) (*made)->cancel();
        return;
      }
      then(std::move(made));
    });
  });
}

void CaptureSessionState::start(StartDone done) {
  const std::int64_t index = next_segment_++;
  std::weak_ptr<CaptureSessionState> weak = weak_from_this();
  // Held until the start is answered, even when a cancel drops the session meanwhile.
  make_segment(index, [this, self = shared_from_this(), weak, done = std::move(done)](
                          std::expected<SegmentPtr, HelperError> made) {
    if (!made) {
      done(std::unexpected(made.error()));
      return;
    }
    // A cancel (or the shutdown) came while the segment was made: nothing
    // more is started, and the start learns what became of its session.
    if (is_terminal()) {
      (*made)->cancel();
      done(std::unexpected(not_active_now()));
      return;
    }
    {
      // In place before the source starts, because on_buffer drops audio while current_ is null.
      std::lock_guard lock(mu_);
      current_ = *made;
    }
    // The session owns the source through config_, so these callbacks hold weak references; strong
    // ones could keep both alive in a cycle.
    auto started = config_.source->start(
        [weak](platform::AudioBufferPtr buffer) {
          if (const auto s = weak.lock()) s->on_buffer(buffer);
        },
        [weak] {
          const auto s = weak.lock();
          if (s && (s->phase_ == Phase::Listening || s->phase_ == Phase::Committing)) s->stop();
        },
        [weak](HelperError error) {
          if (const auto s = weak.lock()) s->fail(std::move(error));
        });
    if (!started) {
      done(std::unexpected(started.error()));
      return;
    }
    phase_ = Phase::Listening;
    nlohmann::json fields{{"capture", config_.id}, {"engine", recognition::engine_name(config_.engine)}};
    if (config_.device) fields["device"] = config_.device->json();
    services_.server.event("capture.listening", std::move(fields));
    done({});
  });
}

void CaptureSessionState::on_buffer(const platform::AudioBufferPtr& buffer) {
  if (!buffer) return;
  const std::uint32_t n = buffer->frame_length();
  // An empty buffer skips the metering but is still appended to the segment below.
  if (n > 0) {
    const platform::AudioFormat& format = buffer->format();
    double sum = 0;
    float buffer_peak = 0;
    for (std::uint32_t c = 0; c < format.channels; ++c) {
      for (std::uint32_t f = 0; f < n; ++f) {
        // 16-bit samples are scaled to the float range: 16384 becomes 0.5 and -32768 becomes -1.0.
        const float v = format.common_format == platform::SampleFormat::Float32
                            ? buffer->float_channel(c)[f]
                            : static_cast<float>(buffer->int16_channel(c)[f]) / 32768.0f;
        sum += static_cast<double>(v * v);
        if (std::fabs(v) > buffer_peak) buffer_peak = std::fabs(v);  // NaN never raises it
      }
    }
    // Averaged over the channels, so frames_ counts frames and not samples. One channel at a
    // steady 0.5 beside a silent one for 480 frames gives sum 120, square_sum 60 and an rms of
    // sqrt(60 / 480), about 0.354.
    const double square_sum = format.channels == 0 ? 0 : sum / format.channels;
    std::optional<nlohmann::json> level;
    {
      std::lock_guard lock(mu_);
      sum_squares_ += square_sum;
      frames_ += n;
      frames_since_emit_ += n;
      total_frames_ += n;
      if (buffer_peak > peak_) peak_ = buffer_peak;
      const double rate = format.sample_rate;
      // Tested once per buffer, so a level goes out at a buffer's end. At 48000 Hz with an
      // interval of 0.05, 1024-frame buffers trigger it on the third, at 3072 frames or 64 ms. The
      // surplus is not carried over; only total_frames_ runs on, for elapsed_ms.
      if (config_.level_interval <= static_cast<double>(frames_since_emit_) / rate) {
        const double rms = frames_ >= 1 ? std::sqrt(sum_squares_ / static_cast<double>(frames_)) : 0;
        level = nlohmann::json{{"capture", config_.id},
                               {"rms", std::min(rms, 1.0)},
                               {"peak", single_precision(std::min(peak_, 1.0f))},
                               {"elapsed_ms", static_cast<double>(total_frames_) / rate * 1000}};
        sum_squares_ = 0;
        frames_ = 0;
        frames_since_emit_ = 0;
        peak_ = 0;
      }
    }
    if (level) services_.server.event("capture.level", std::move(*level));
  }
  SegmentPtr segment;
  {
    // The copy keeps the segment alive if commit or stop replaces current_ meanwhile. append and
    // wait_for_room run without mu_, since a wait holding it would block the main thread in those
    // operations.
    std::lock_guard lock(mu_);
    segment = current_;
  }
  if (!segment) return;
  segment->append(buffer);
  // A file is read as fast as it is recognised, never faster: what waits is
  // then at most the engine's bound, whatever the file's length.
  if (config_.source->can_wait()) segment->wait_for_room();
}

recognition::SegmentCallbacks CaptureSessionState::callbacks() {
  std::weak_ptr<CaptureSessionState> weak = weak_from_this();
  // The session holds the segments that report here, so the callbacks refer back to it weakly.
  // Texts and errors arriving after a terminal phase are dropped.
  return {
      [weak](std::int64_t index, std::string text) {
        const auto s = weak.lock();
        if (!s || s->is_terminal()) return;
        s->services_.server.event("capture.partial",
                                  {{"capture", s->config_.id}, {"segment", index}, {"text", std::move(text)}});
      },
      [weak](std::int64_t index, std::string text, std::optional<double> confidence) {
        const auto s = weak.lock();
        if (!s || s->is_terminal()) return;
        nlohmann::json fields{{"capture", s->config_.id}, {"segment", index}, {"text", std::move(text)}};
        if (confidence) fields["confidence"] = *confidence;
        s->services_.server.event("capture.final", std::move(fields));
        // A segment can finish while it is still current. Remembering its index keeps commit and
        // stop from waiting for a final that has already come.
        s->finalized_segments_.insert(index);
        s->closing_.erase(index);
        s->finish_stopped();
      },
      [weak](std::int64_t index, HelperError error) {
        const auto s = weak.lock();
        if (!s || s->is_terminal()) return;
        // Erased first, so that end_all, reached through fail, does not cancel a closing segment
        // that has already reported its error.
        s->closing_.erase(index);
        s->fail(std::move(error));
      },
  };
}

void CaptureSessionState::commit(protocol::Completion complete) {
  // Committing is refused too, so two commits cannot overlap.
  if (phase_ != Phase::Listening) {
    complete(std::unexpected(not_active_now()));
    return;
  }
  phase_ = Phase::Committing;
  // The number is used up even if the make fails: after segment 0 and one failed commit, the next
  // successful commit yields segment 2.
  const std::int64_t index = next_segment_++;
  // Held until the commit is answered.
  make_segment(index, [this, self = shared_from_this(), complete](std::expected<SegmentPtr, HelperError> made) {
    if (!made) {
      // A stop or cancel during the make has set its own phase, which must not be overwritten.
      if (phase_ == Phase::Committing) phase_ = Phase::Listening;
      complete(std::unexpected(made.error()));
      return;
    }
    if (phase_ != Phase::Committing) {
      // The session moved on while the segment was made: drop it and say so,
      // so that no client waits for this answer forever.
      (*made)->cancel();
      complete(std::unexpected(not_active_now()));
      return;
    }
    SegmentPtr old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(current_, *made);
    }
    if (old && !finalized_segments_.contains(old->index())) {
      // Entered before end_audio, so that a final reported during that call finds its entry to
      // erase. Entered afterwards, the entry would remain and a later stop would wait on it.
      closing_[old->index()] = old;
      old->end_audio();
    }
    phase_ = Phase::Listening;
    const std::int64_t now = (*made)->index();
    services_.server.event("capture.segment", {{"capture", config_.id}, {"segment", now}});
    complete(nlohmann::json{{"segment", now}});
  });
}

void CaptureSessionState::stop() {
  // A second stop, or one after the end, does nothing. Stopping during a commit is allowed: the
  // commit then finds the phase changed and cancels its new segment.
  if (phase_ != Phase::Listening && phase_ != Phase::Committing) return;
  phase_ = Phase::Stopping;
  config_.source->stop();
  SegmentPtr segment;
  {
    std::lock_guard lock(mu_);
    segment = std::exchange(current_, nullptr);
  }
  if (segment && !finalized_segments_.contains(segment->index())) {
    closing_[segment->index()] = segment;
    segment->end_audio();
  }
  finish_stopped();
}

// Called by stop and after each final text, so the capture ends at whichever comes last. With
// nothing left to close, stop completes at once.
void CaptureSessionState::finish_stopped() {
  if (phase_ != Phase::Stopping || !closing_.empty()) return;
  phase_ = Phase::Stopped;
  services_.server.event("capture.stopped", {{"capture", config_.id}});
  terminal();
}

void CaptureSessionState::end_all(Phase phase) {
  // Set before anything is stopped or cancelled, so that callbacks set off by those calls see a
  // terminal phase and return.
  phase_ = phase;
  config_.source->stop();
  SegmentPtr segment;
  {
    std::lock_guard lock(mu_);
    segment = std::exchange(current_, nullptr);
  }
  if (segment) segment->cancel();
  auto closing = std::exchange(closing_, {});
  for (auto& [index, closing_segment] : closing) closing_segment->cancel();
}

void CaptureSessionState::cancel() {
  if (is_terminal()) return;
  end_all(Phase::Cancelled);
  services_.server.event("capture.cancelled", {{"capture", config_.id}});
  terminal();
}

void CaptureSessionState::fail(HelperError error) {
  if (is_terminal()) return;
  end_all(Phase::Failed);
  services_.server.event("capture.failed", {{"capture", config_.id}, {"error", error.json()}});
  terminal();
}

void CaptureSessionState::terminal() {
  // The hook is moved out before it runs, so it is called at most once and its captures are
  // released afterwards.
  if (auto on_terminal = std::exchange(on_terminal_, nullptr)) on_terminal();
}

}  // namespace zintu::voice::capture

/*
 * Captures audio from one PulseAudio source and passes it to a callback as buffers with a separate
 * float array per channel. Opening connects a context on its own threaded main loop, looks the
 * source up by name to learn its rate and channels, and hands the live loop to the input object.
 * Starting creates the record stream; from then on the loop's thread receives the interleaved
 * samples, splits them and runs the callbacks. The loop's lock guards what the caller and that
 * thread share, and the blocking waits here end only because callbacks signal the loop.
 */
#include "platform/audio_input.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <vector>

namespace zintu::voice::platform {
namespace {

constexpr std::string_view kPulseDomain = "PulseAudio";
constexpr std::uint32_t kFragmentFrames = 2048;

PlatformError pulse_error(int code) { return PlatformError{pa_strerror(code), std::string(kPulseDomain), code}; }

// A threaded main loop with a ready context. All pa_ calls on it hold the
// loop's lock unless they run on its thread.
class PulseLoop {
 public:
  PulseLoop() : loop_(pa_threaded_mainloop_new()) {}
  // The loop's thread is stopped first, without holding the lock, because stopping joins it. After
  // that no callback can run, so the context is released without locking; the loop goes last
  // because the context uses its API.
  ~PulseLoop() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }
  // Not copyable: the context's state callback holds this object's address, and the destructor
  // releases both raw handles.
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  //! Connects; the error code of the failure otherwise.
  int connect() {
    if (loop_ == nullptr) return PA_ERR_INTERNAL;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "zintu-voice-helper");
    if (context_ == nullptr) return PA_ERR_INTERNAL;
    pa_context_set_state_callback(context_, &PulseLoop::signal_state, this);
    // With NOAUTOSPAWN a missing server is an error instead of a reason to launch one. No lock is
    // needed yet, since the loop's thread is not running.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return pa_context_errno(context_);
    // Locked before the thread starts, so that no state change can slip in between reading the
    // state below and waiting for the next one.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return PA_ERR_INTERNAL;
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        const int code = pa_context_errno(context_);
        pa_threaded_mainloop_unlock(loop_);
        // Zero means connected to the caller, so a failed context without an error number must
        // still give a nonzero code.
        return code == 0 ? PA_ERR_CONNECTIONREFUSED : code;
      }
      // Waiting releases the lock until signal_state wakes it. A wake-up only says that something
      // changed, hence the fresh read of the state on each turn.
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return 0;
  }

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return context_; }

  //! Waits (holding the lock) until `operation` is done.
  void wait(pa_operation* operation) {
    // A null operation means that the request was not issued; the caller's result then keeps its
    // initial values.
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(operation);
  }

  static void signal_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseLoop*>(self)->loop_, 0);
  }

 private:
  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
};

// Lives on the stack of open(), which waits for the query to end before it lets go of this.
// `found` stays false unless a source entry arrives.
struct SourceLookup {
  PulseLoop* loop;
  bool found = false;
  pa_sample_spec spec{};
};

// Runs on the loop's thread, once for the entry with eol 0 and once more at the end, or with a
// negative eol on an error such as an unknown name. It signals on each call so that wait() looks
// at the operation again.
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* lookup = static_cast<SourceLookup*>(data);
  if (eol == 0 && info != nullptr) {
    lookup->found = true;
    lookup->spec = info->sample_spec;
  }
  pa_threaded_mainloop_signal(lookup->loop->loop(), 0);
}

class PulseInput final : public AudioInput {
 public:
  PulseInput(std::unique_ptr<PulseLoop> loop, std::string source, AudioFormat format)
      : loop_(std::move(loop)), source_(std::move(source)), format_(format) {}
  // Runs before the members are destroyed, so the stream is dropped while its context and loop
  // still exist.
  ~PulseInput() override { stop(); }

  AudioFormat format() const override { return format_; }
  bool running() const override { return running_.load(); }

  std::expected<void, PlatformError> start(BufferFn on_buffer, std::function<void()> on_change) override {
    pa_threaded_mainloop* loop = loop_->loop();
    // Held until the stream is ready or has failed; only the wait below gives it up for a while,
    // which lets on_state run.
    pa_threaded_mainloop_lock(loop);
    on_buffer_ = std::move(on_buffer);
    on_change_ = std::move(on_change);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format_.sample_rate),
                        static_cast<std::uint8_t>(format_.channels)};
    stream_ = pa_stream_new(loop_->context(), "zintu voice capture", &spec, nullptr);
    if (stream_ == nullptr) {
      const int code = pa_context_errno(loop_->context());
      pa_threaded_mainloop_unlock(loop);
      return std::unexpected(pulse_error(code));
    }
    pa_stream_set_state_callback(stream_, &PulseInput::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInput::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // The size is in bytes: a stereo float frame takes 8, so 2048 frames ask for 16384 bytes,
    // about 43 ms at 48000 Hz.
    attr.fragsize = kFragmentFrames * static_cast<std::uint32_t>(pa_frame_size(&spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_UNMUTED);
    int code = 0;
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
      code = pa_context_errno(loop_->context());
    } else {
      for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
          code = pa_context_errno(loop_->context());
          // Zero counts as success below, so a failed stream needs a nonzero code here.
          if (code == 0) code = PA_ERR_UNKNOWN;
          break;
        }
        pa_threaded_mainloop_wait(loop);
      }
    }
    if (code != 0) {
      drop_stream_locked();
      pa_threaded_mainloop_unlock(loop);
      return std::unexpected(pulse_error(code));
    }
    // Set only once the stream is ready. A failure while connecting is therefore returned by
    // start() and not also reported through on_change_.
    running_ = true;
    pa_threaded_mainloop_unlock(loop);
    return {};
  }

  // Taking the lock waits for a callback in progress, and none can start once the stream is
  // dropped. It must not be called from on_buffer or on_change: they run on the loop's thread,
  // where this lock may not be taken.
  void stop() override {
    pa_threaded_mainloop* loop = loop_->loop();
    if (loop == nullptr) return;
    pa_threaded_mainloop_lock(loop);
    running_ = false;
    drop_stream_locked();
    on_buffer_ = nullptr;
    on_change_ = nullptr;
    pa_threaded_mainloop_unlock(loop);
  }

 private:
  // The callbacks are detached before disconnecting, so the end caused here is not taken for the
  // source going away. Clearing the pointer makes a second call do nothing. The caller holds the
  // loop's lock.
  void drop_stream_locked() {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseInput*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Wakes start(), which waits for the stream to become ready or fail.
    pa_threaded_mainloop_signal(self->loop_->loop(), 0);
    if (self->running_ && !PA_STREAM_IS_GOOD(state)) {
      // The source went away under the stream: it has stopped by itself.
      self->running_ = false;
      if (self->on_change_) self->on_change_();
    }
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseInput*>(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    // Takes all fragments that are queued, asking for the remaining size on each turn instead of
    // relying on the callback's byte count.
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
      // Null data with a nonzero size is a gap in the recording. It is not delivered but must
      // still be dropped, or the next peek would return it again.
      if (bytes != nullptr && self->on_buffer_) self->deliver(static_cast<const float*>(bytes), size);
      pa_stream_drop(stream);
    }
  }

  void deliver(const float* samples, std::size_t bytes) {
    const std::uint32_t channels = format_.channels;
    // For stereo, 16384 bytes / (4 * 2) gives 2048 frames.
    const auto frames = static_cast<std::uint32_t>(bytes / (sizeof(float) * channels));
    auto buffer = AudioBuffer::make(format_, frames);
    if (!buffer || frames == 0) return;
    for (std::uint32_t c = 0; c < channels; ++c) {
      float* out = buffer->float_channel(c);
      // PulseAudio interleaves the channels: in stereo, frame 5 of channel 1 is samples[11].
      for (std::uint32_t f = 0; f < frames; ++f) out[f] = samples[std::size_t{f} * channels + c];
    }
    buffer->set_frame_length(frames);
    on_buffer_(std::move(buffer));
  }

  std::unique_ptr<PulseLoop> loop_;
  const std::string source_;
  const AudioFormat format_;
  // Guarded by the loop's lock (callbacks run holding it).
  pa_stream* stream_ = nullptr;
  BufferFn on_buffer_;
  std::function<void()> on_change_;
  // Atomic because running() reads it without the loop's lock.
  std::atomic<bool> running_{false};
};

}  // namespace

// The numeric id is ignored; the source is chosen by name alone.
std::expected<std::unique_ptr<AudioInput>, DeviceSelectionFailed> PulseAudioInput::open(std::uint32_t,
                                                                                        const std::string& uid) {
  auto loop = std::make_unique<PulseLoop>();
  if (const int code = loop->connect(); code != 0) return std::unexpected(DeviceSelectionFailed{code});
  SourceLookup lookup{loop.get()};
  pa_threaded_mainloop_lock(loop->loop());
  loop->wait(pa_context_get_source_info_by_name(loop->context(), uid.c_str(), on_source, &lookup));
  pa_threaded_mainloop_unlock(loop->loop());
  if (!lookup.found) return std::unexpected(DeviceSelectionFailed{PA_ERR_NOENTITY});
  // Only rate and channels come from the source. The samples are requested as floats whatever the
  // source's own type, and the server converts them.
  const AudioFormat format{static_cast<double>(lookup.spec.rate), lookup.spec.channels, SampleFormat::Float32};
  return std::make_unique<PulseInput>(std::move(loop), uid, format);
}

}  // namespace zintu::voice::platform

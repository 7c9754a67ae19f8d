#pragma once
// What both recognition engines share: the engine kinds, the segment
// interface and the callbacks through which a segment reports.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_buffer.h"
#include "protocol/helper_error.h"

namespace zintu::voice::recognition {

enum class EngineKind : std::uint8_t { Recognizer = 1, Analyzer = 2 };

//! "speech_recognizer" or "speech_analyzer".
std::string_view engine_name(EngineKind kind);
//! The kind with exactly that name.
std::optional<EngineKind> engine_from_name(std::string_view name);

//! Where a segment reports, on the main thread. A segment calls at most one of
//! `final` and `failure`, once, and nothing after it or after a cancel.
struct SegmentCallbacks {
  std::function<void(std::int64_t index, std::string text)> partial;
  std::function<void(std::int64_t index, std::string text, std::optional<double> confidence)> final;
  std::function<void(std::int64_t index, protocol::HelperError error)> failure;
};

//! One recognition run within a capture. Shared by reference. append() on the
//! thread that delivers audio; end_audio() and cancel() on the main thread.
class SegmentEngine {
 public:
  virtual ~SegmentEngine() = default;
  virtual std::int64_t index() const = 0;
  virtual void append(platform::AudioBufferPtr buffer) = 0;
  //! Blocks the delivering thread while the engine holds as much audio as it
  //! keeps waiting, so that a source that can wait (a file) is read no faster
  //! than it is recognised; returns at once once the audio has ended or the
  //! segment was cancelled. Never called for a live source.
  virtual void wait_for_room() {}
  //! No more audio: the segment is to produce its final text.
  virtual void end_audio() = 0;
  //! Abandons the segment: no callback follows.
  virtual void cancel() = 0;
};

}  // namespace zintu::voice::recognition

#pragma once
// The ops "capture.start", "capture.commit", "capture.stop" and
// "capture.cancel", the registry of live captures, and the shutdown hook that
// cancels every live capture.

#include "audio/file_source.h"
#include "capture/capture_session.h"
#include "devices/devices.h"
#include "locales/locale_support.h"
#include "platform/audio_input.h"
#include "platform/consent.h"
#include "platform/speech_recognizer.h"
#include "recognition/analyzer_segment.h"

namespace zintu::voice::capture {

//! Everything a capture runs on. Every member must outlive the server.
struct CaptureServices {
  platform::MainQueue& main_queue;
  platform::TaskRunner& tasks;
  platform::Process& process;
  platform::ConsentSeam& consent;
  devices::DeviceServices devices;
  locales::LocaleServices locales;
  platform::RecognizerSeam& recognizer;
  recognition::AnalyzerPlatform analyzer;
  platform::AudioInputSeam& inputs;
  audio::FileSourcePlatform files;
};

//! Makes the registry, appends the shutdown hook and registers the four ops
//! in that order.
void register_capture_ops(protocol::Server& server, CaptureServices services);

}  // namespace zintu::voice::capture

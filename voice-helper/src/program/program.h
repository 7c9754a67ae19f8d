#pragma once
// Program start: the ops that concern the helper itself ("hello" and
// "shutdown") and the registration of every op family in its fixed order.

#include <string>

#include "platform/audio_converter.h"
#include "platform/audio_devices.h"
#include "platform/audio_file.h"
#include "platform/audio_input.h"
#include "platform/consent.h"
#include "platform/locale_environment.h"
#include "platform/process.h"
#include "platform/sleeper.h"
#include "platform/speech_analyzer.h"
#include "platform/speech_recognizer.h"
#include "platform/speech_synthesizer.h"
#include "platform/tasks.h"
#include "protocol/server.h"

namespace zintu::voice::program {

//! The platform services the ops use. Every member must outlive the server.
struct Platform {
  platform::Process& process;
  platform::ConsentSeam& consent;
  platform::AudioDeviceSeam& audio_devices;
  platform::LocaleEnvironment& locale_environment;
  platform::RecognizerSeam& recognizer;
  platform::AnalyzerAssetSeam& analyzer_assets;
  platform::TaskRunner& tasks;
  platform::SpeechAnalyzerSeam& speech_analyzers;
  platform::AudioConverterSeam& converters;
  platform::AudioInputSeam& audio_inputs;
  platform::AudioFileSeam& audio_files;
  platform::Sleeper& sleeper;
  platform::VoiceSeam& voices;
  platform::SynthesizerSeam& synthesizers;
  platform::AudioFileWriterSeam& audio_writers;
};

//! Registers "hello" and "shutdown", then each op family in its order.
//! Before run(); the families append their shutdown hooks here.
void register_ops(protocol::Server& server, Platform platform);

//! Major, minor and patch in decimal joined by ".": "14.6.1", "15.0.0".
std::string os_version_string(const platform::OsVersion& version);

//! The "hello" result.
nlohmann::json hello_result(platform::Process& process);

}  // namespace zintu::voice::program

// zintu-voice-helper: a client starts it and writes one JSON request per line
// on its standard input; it answers on standard output and exits with code 0
// at end of input, on "shutdown" or when its parent exits.

#include "platform/audio_converter.h"
#include "platform/espeak.h"
#include "platform/main_queue.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "program/program.h"
#include "protocol/server.h"

int main() {
  using namespace zintu::voice;
  platform::prepare_process();
  static platform::SteadyClock clock;
  static platform::MainQueue main_queue(clock);
  static platform::StandardOutput output;
  static platform::LinuxProcess process;
  static platform::LinuxConsent consent;
  static platform::PulseAudioDevices audio_devices;
  static platform::EnvironmentLocale locale_environment;
  static platform::SamplerateConverters converters;
  static platform::PocketsphinxModels recognizer(converters);
  static platform::NoAnalyzerAssets analyzer_assets;
  static platform::ThreadTaskRunner tasks;
  static platform::PulseAudioInput audio_inputs;
  static platform::SndfileAudio audio_files;
  static platform::SystemSleeper sleeper;
  static platform::EspeakSpeech speech(locale_environment);
  const auto server = protocol::Server::create({main_queue, output, process});
  program::register_ops(*server, {process, consent, audio_devices, locale_environment, recognizer, analyzer_assets,
                                  tasks, analyzer_assets, converters, audio_inputs, audio_files, sleeper, speech,
                                  speech, audio_files});
  server->run();
}

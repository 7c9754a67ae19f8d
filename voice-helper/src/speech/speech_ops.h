#pragma once
// The ops "voices.list", "speech.speak", "speech.stop", "speech.pause",
// "speech.continue" and "speech.synthesize_file".

#include "platform/audio_file.h"
#include "platform/speech_synthesizer.h"
#include "protocol/server.h"

namespace zintu::voice::speech {

struct SpeechServices {
  platform::VoiceSeam& voices;
  platform::SynthesizerSeam& synthesizers;
  platform::AudioFileWriterSeam& writers;
};

//! Makes the speech controller, appends its shutdown hook and registers the
//! five speech ops in that order. The services must outlive the server.
void register_speech_ops(protocol::Server& server, SpeechServices services);

}  // namespace zintu::voice::speech

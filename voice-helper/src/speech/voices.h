#pragma once
// Synthesis voices: their records, the ranking that picks the best voice for
// a language, the resolution of a request's "voice" and "language", and the
// op "voices.list". No state: every call asks the platform afresh.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/speech_synthesizer.h"
#include "protocol/helper_error.h"
#include "protocol/server.h"

namespace zintu::voice::speech {

using platform::VoiceInfo;

std::string quality_string(std::int64_t quality);
int quality_rank(std::int64_t quality);
std::string gender_string(std::int64_t gender);
bool is_novelty(const VoiceInfo& voice);
bool is_personal(const VoiceInfo& voice);
//! The seven keys "id", "name", "language", "quality", "gender",
//! "is_personal", "is_novelty".
nlohmann::json voice_json(const VoiceInfo& voice);

//! The preferred installed voice for a language tag; never a novelty voice.
std::optional<VoiceInfo> best_voice(platform::VoiceSeam& voices, std::string_view tag);
//! The voice an identifier names, else the best for a language, else the
//! platform's; "voice_not_found" when an identifier or a language finds none.
[[nodiscard]] std::expected<std::optional<VoiceInfo>, protocol::HelperError> resolve_voice(platform::VoiceSeam& voices,
                                                                             const std::optional<std::string>& id,
                                                                             const std::optional<std::string>& language);

//! Registers "voices.list". `voices` must outlive the server.
void register_voice_ops(protocol::Server& server, platform::VoiceSeam& voices);

}  // namespace zintu::voice::speech

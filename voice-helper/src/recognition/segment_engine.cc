/*
 * Converts engine kinds to names and back. Both directions must keep the same strings, and an
 * unknown name gives nullopt, not a default kind.
 */
#include "recognition/segment_engine.h"

namespace zintu::voice::recognition {

std::string_view engine_name(EngineKind kind) {
  return kind == EngineKind::Recognizer ? "speech_recognizer" : "speech_analyzer";
}

std::optional<EngineKind> engine_from_name(std::string_view name) {
  if (name == "speech_recognizer") return EngineKind::Recognizer;
  if (name == "speech_analyzer") return EngineKind::Analyzer;
  return std::nullopt;
}

}  // namespace zintu::voice::recognition

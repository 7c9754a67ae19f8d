#pragma once
// Segment callbacks that write down each call as one line of text:
// "partial 0 hel", "final 0 hello 0.75", "final 0 hello -",
// "failure 0 native recognition: gone".

#include <cstdio>
#include <string>
#include <vector>

#include "recognition/segment_engine.h"

namespace zintu::voice::testing {

struct SegmentRecorder {
  std::vector<std::string> calls;

  recognition::SegmentCallbacks callbacks() {
    return {
        [this](std::int64_t index, std::string text) { calls.push_back("partial " + std::to_string(index) + " " + text); },
        [this](std::int64_t index, std::string text, std::optional<double> confidence) {
          char number[32] = "-";
          if (confidence) std::snprintf(number, sizeof number, "%g", *confidence);
          calls.push_back("final " + std::to_string(index) + " " + text + " " + number);
        },
        [this](std::int64_t index, protocol::HelperError error) {
          calls.push_back("failure " + std::to_string(index) + " " + error.code + " " + error.message);
        },
    };
  }
};

}  // namespace zintu::voice::testing

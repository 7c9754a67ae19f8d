#pragma once
// A Myers line diff under a time limit, and its unified text. Past the
// deadline the diff stays correct but may be less than minimal.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

namespace zintu::projects {

//! Lines of a text, each keeping its ending ("\n", "\r\n" or a lone "\r").
std::vector<std::string_view> split_lines(std::string_view text);

enum class LineOp { Equal, Delete, Insert };

struct LineRun {
  LineOp op;
  std::size_t old_index;
  std::size_t new_index;
  std::size_t len;
};

//! The runs that turn `a` into `b`; each changed region lists its deletions
//! before its insertions.
std::vector<LineRun> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                std::chrono::steady_clock::time_point deadline);

//! Receives the unified text piece by piece; returning false stops the writer.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual bool write(std::string_view bytes) = 0;
};

//! Writes the unified diff ("--- old", "+++ new", hunks with `context` lines)
//! of the runs; nothing when there is no change. False when the sink stopped.
bool write_unified(TextSink& sink, const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                   const std::vector<LineRun>& runs, std::string_view old_label, std::string_view new_label,
                   std::size_t context);

}  // namespace zintu::projects

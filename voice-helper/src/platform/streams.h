#pragma once
// The standard streams: where the helper's output goes and where its input
// comes from. Output is written only from the server's write queue.

#include <cstddef>
#include <span>
#include <string_view>

namespace zintu::voice::platform {

//! Standard output and standard error. A failed write is dropped: the helper
//! has nowhere to report it, and it must not stop the caller.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write_output(std::string_view bytes) = 0;
  virtual void write_error(std::string_view bytes) = 0;
};

//! The process's descriptors 1 and 2. SIGPIPE must be ignored (see
//! prepare_process) so that a closed reader makes a write fail, not the
//! process die.
class StandardOutput final : public OutputSink {
 public:
  void write_output(std::string_view bytes) override;
  void write_error(std::string_view bytes) override;
};

//! Reads standard input: the number of bytes read into `buffer`, 0 at end of
//! input; a read error counts as end of input. Interrupted reads are retried.
std::size_t read_standard_input(std::span<char> buffer);

}  // namespace zintu::voice::platform

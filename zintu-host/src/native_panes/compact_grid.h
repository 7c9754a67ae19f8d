#pragma once
// The compact grid of one terminal pane, as frame after frame shows it.
// Between two frames of a terminal someone types into, most lines stay as
// they were; the writer keeps each line's JSON compressed on its own from the
// frame before, and writes and compresses again only the lines that changed
// and the few members around them. What it gives is the wire form of
// terminal_snapshot_codec::encode_terminal_snapshot for the snapshot's JSON,
// expanding to the same text. Any thread; one frame at a time per writer.

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/terminal/snapshot.h"
#include "zintu/terminal_snapshot_codec/zlib_stream.h"

namespace zintu::native_panes {

class CompactGridWriter {
 public:
  //! The snapshot's grid in its compact wire form: the value itself when its
  //! JSON is small, else the compressed wrapper; the codec's texts, or the
  //! JSON engine's for a text that is not UTF-8, on failure.
  [[nodiscard]] std::expected<json::Value, std::string> encode(terminal::TerminalSnapshot snapshot);

 private:
  struct KeptLine {
    terminal::Line line;
    //! Its JSON, after a comma but for the first line.
    terminal_snapshot_codec::DeflatedPart part;
  };

  std::mutex mu_;
  std::vector<KeptLine> lines_;  // guarded by mu_, by row
};

}  // namespace zintu::native_panes

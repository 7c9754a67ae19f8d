/*
 * Turns a terminal snapshot into its wire form by cutting the JSON at the empty lines array,
 * compressing head, rows and tail as separate parts and joining them in that order. A row equal to
 * the one kept at the same index reuses its compressed part; the others are written and compressed
 * again. Kept rows are brought up to date before the size is known, so even a grid small enough
 * for the plain form prepares the next frame.
 */
#include "native_panes/compact_grid.h"

#include <string_view>

#include "zintu/terminal/snapshot_json.h"
#include "zintu/terminal_snapshot_codec/codec.h"

namespace zintu::native_panes {
namespace {

namespace codec = terminal_snapshot_codec;

// Where the lines go in the JSON of a snapshot without any: its members
// before are numbers and colours, so this is the first such text.
constexpr std::string_view kNoLines = R"("lines":[])";

}  // namespace

std::expected<json::Value, std::string> CompactGridWriter::encode(terminal::TerminalSnapshot snapshot) {
  std::vector<terminal::Line> lines = std::move(snapshot.lines);
  snapshot.lines.clear();
  auto outline = json::to_json_checked(snapshot);
  if (!outline) return std::unexpected(outline.error().text());
  const std::size_t at = outline->find(kNoLines);
  if (at == std::string::npos) return std::unexpected(std::string("Invalid terminal JSON"));
  // The cut falls between the brackets: of the match's ten characters, nine end the head and the
  // closing bracket starts the tail. Both are views into outline, which has to outlive them.
  const std::string_view head = std::string_view(*outline).substr(0, at + kNoLines.size() - 1);
  const std::string_view tail = std::string_view(*outline).substr(at + kNoLines.size() - 1);

  // Held until the return, because the list of parts joined at the end points into lines_.
  std::lock_guard lock(mu_);
  lines_.resize(lines.size());
  std::size_t length = head.size() + tail.size();
  for (std::size_t row = 0; row < lines.size(); ++row) {
    KeptLine& kept = lines_[row];
    // Empty bytes mark a row with no usable part, such as one the resize just added; without this
    // test a default line could pass for one already compressed.
    if (kept.part.bytes.empty() || !(kept.line == lines[row])) {
      auto text = json::to_json_checked(lines[row]);
      if (!text) {
        kept = {};
        return std::unexpected(text.error().text());
      }
      if (row > 0) text->insert(text->begin(), ',');
      auto part = codec::deflate_part(*text);
      if (!part) {
        kept = {};
        return std::unexpected(std::string("Terminal compression failed"));
      }
      kept = {lines[row], std::move(*part)};
    }
    length += kept.part.length;
  }
  // The length counts uncompressed text, commas included, so both limits are judged without
  // building the whole JSON.
  if (length > codec::kExpandedLimit) return std::unexpected(std::string("Expanded terminal grid exceeds limits"));
  if (length <= codec::kPlainLimit) {
    snapshot.lines = std::move(lines);
    auto text = json::to_json_checked(snapshot);
    if (!text) return std::unexpected(text.error().text());
    return codec::encode_terminal_snapshot_text(*text);
  }

  auto first = codec::deflate_part(head);
  auto last = codec::deflate_part(tail);
  if (!first || !last) return std::unexpected(std::string("Terminal compression failed"));
  std::vector<const codec::DeflatedPart*> parts;
  parts.reserve(lines_.size() + 2);
  parts.push_back(&*first);
  for (const KeptLine& kept : lines_) parts.push_back(&kept.part);
  parts.push_back(&*last);
  return codec::wrap_compressed_snapshot(codec::join_deflated_parts(parts));
}

}  // namespace zintu::native_panes

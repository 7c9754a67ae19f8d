/*
 * Picks the notes written by agents of the requester's space, orders them by falling revision and
 * cuts the list to size. shared_notes_page makes that choice for both public functions, which then
 * render it as a paged reply or as a shorter summary. The page holds pointers into the state
 * rather than copies, so the state must stay alive and unchanged until the JSON has been built.
 */
#include "shared_notes/shared_notes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "text/cuts.h"
#include "zintu/json/codec.h"
#include "zintu/json/writer.h"

namespace zintu::shared_notes {

namespace {

constexpr std::size_t kNotesRawBudget = 8192;
constexpr std::size_t kNotesJsonLimit = 16384;
constexpr std::size_t kSummaryEntries = 4;
constexpr std::size_t kSummaryNoteBytes = 512;
constexpr std::size_t kSummaryStart = 256;
constexpr std::size_t kSummaryBudget = 4096;

// A record in its JSON form; the state's records always have one.
template <class T>
json::Value note_form(const T& record) {
  auto value = json::to_value(record);
  return value ? std::move(*value) : json::Value();
}

}  // namespace

namespace {

struct NotesPage {
  std::vector<const domain::SharedMemory*> entries;
  bool has_more = false;
};

NotesPage shared_notes_page(const domain::AppState& state, Uuid requester, std::optional<std::uint64_t> before) {
  std::vector<const domain::SharedMemory*> kept;
  // A requester without a space gets an empty page with has_more false, not an error.
  if (const std::optional<Uuid> space = state.agent_space_id(requester)) {
    for (const auto& [key, note] : state.shared_memories) {
      if (!state.agent_in_space(note.agent, *space)) continue;
      // The cursor is exclusive: with before = 7, revisions 6 and lower stay, so passing the last
      // revision shown does not show it again.
      if (before && note.revision >= *before) continue;
      kept.push_back(&note);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->revision > b->revision; });

  NotesPage page;
  std::size_t sum = 0;
  std::string json_text = "[";
  for (const domain::SharedMemory* note : kept) {
    // Stops at the first note that does not fit instead of trying smaller ones behind it, so the
    // page stays an unbroken run of the sorted list.
    if (sum + note->notes.size() > kNotesRawBudget) break;
    // The page's JSON is the array of its entries; checked as it grows.
    std::string entry = json::to_json(*note);
    // Counts the separating comma and the closing bracket too. A first entry of 100 bytes gives 1
    // + 0 + 100 + 1 = 102; a second of 50 gives 101 + 1 + 50 + 1 = 153.
    const std::size_t grown = json_text.size() + (page.entries.empty() ? 0 : 1) + entry.size() + 1;
    if (grown > kNotesJsonLimit) break;
    if (!page.entries.empty()) json_text.push_back(',');
    json_text.append(entry);
    page.entries.push_back(note);
    sum += note->notes.size();
  }
  page.has_more = page.entries.size() < kept.size();
  return page;
}

}  // namespace

json::Value paginate_shared_notes(const domain::AppState& state, Uuid requester, std::optional<std::uint64_t> before) {
  NotesPage page = shared_notes_page(state, requester, before);
  json::Array entries;
  for (const domain::SharedMemory* note : page.entries) entries.push_back(note_form(*note));
  json::Object reply;
  const std::optional<std::uint64_t> next =
      page.has_more ? std::optional<std::uint64_t>(page.entries.back()->revision) : std::nullopt;
  reply.push_back("entries", std::move(entries));
  reply.push_back("has_more", page.has_more);
  reply.push_back("next_cursor", next ? json::Value(*next) : json::Value());
  return json::Value(std::move(reply));
}

json::Value shared_memory_page(const domain::AppState& state, Uuid requester) {
  // An unknown requester gets null, which a reader can tell from a known one whose entries are
  // empty.
  if (state.agent(requester) == nullptr) return json::Value();
  NotesPage page = shared_notes_page(state, requester, std::nullopt);
  json::Array entries;
  // The count starts at 256 rather than zero, and each entry adds its length plus one for a comma.
  // Entries of 1000 bytes reach 3259 after three; a fourth would make 4260, over 4096, and is left
  // out.
  std::size_t size = kSummaryStart;
  for (const domain::SharedMemory* note : page.entries) {
    if (entries.size() == kSummaryEntries) break;
    // The cut falls on a character boundary, so the text can be a little shorter than 512 bytes
    // but does not end inside a character.
    const std::string_view notes = text::cut_at_char_boundary(note->notes, kSummaryNoteBytes);
    json::Object entry;
    entry.push_back("agent", note->agent.to_string());
    entry.push_back("author", note_form(note->author));
    entry.push_back("revision", note->revision);
    entry.push_back("notes", notes);
    entry.push_back("truncated", notes.size() < note->notes.size());
    json::Value value(std::move(entry));
    const std::size_t length = json::to_text(value).size();
    if (size + length + 1 > kSummaryBudget) break;
    size += length + 1;
    entries.push_back(std::move(value));
  }
  json::Object summary;
  // Worked out before entries is moved from below. It is also true when only the summary stopped
  // early, as with four entries shown of a page of six.
  const bool has_more = page.has_more || entries.size() < page.entries.size();
  summary.push_back("entries", std::move(entries));
  summary.push_back("has_more", has_more);
  summary.push_back("read_more", kSharedNotesReadMore);
  return json::Value(std::move(summary));
}

}  // namespace zintu::shared_notes

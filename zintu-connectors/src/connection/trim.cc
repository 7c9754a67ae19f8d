#include "connection/trim.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <utility>

#include "zintu/json/written_size.h"

namespace zintu::connection::detail {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a complete "\uXXXX" escape; -1 when it is not one.
long code_unit(std::string_view escape) {
  if (escape.size() != 6 || escape[1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int d = hex_digit(escape[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

void MessageTrimmer::refuse(Refusal why) {
  refusal_ = why;
  out_ = std::string();
}

void MessageTrimmer::put(std::string_view bytes) {
  if (refusal_ != Refusal::None || dropping_now()) return;
  if (out_.size() + bytes.size() > limits_.text_limit) {
    refuse(Refusal::TooLarge);
    return;
  }
  // Grown by an eighth at a time rather than doubled, so that a long kept
  // string does not hold twice its room while it is parsed. Past a small
  // message it is given room for a whole result at once (its content at its
  // full weight, which a text of control characters reaches): every growth
  // leaves the old room behind, freed but still the process's while the
  // rest of the message is read, and room not yet written into is not
  // taken from the system.
  if (out_.size() + bytes.size() > out_.capacity()) {
    constexpr std::size_t kSmallMessage = 64 * 1024;
    std::size_t room = out_.size() + bytes.size() + std::max<std::size_t>(4096, out_.size() / 8);
    if (room > kSmallMessage) {
      const std::size_t result = std::max(2 * limits_.content_limit, limits_.weight_limit + 4096);
      room = std::max(room, std::min(limits_.text_limit, result));
    }
    out_.reserve(room);
  }
  out_.append(bytes);
}

void MessageTrimmer::unit(std::string_view text, std::size_t decoded, std::size_t weight) {
  if (!cutting_ && (decoded_ > limits_.string_limit || (budgeted_ && content_weight_ + weight_ > limits_.weight_limit))) {
    cutting_ = true;
  }
  decoded_ += decoded;
  // Past the cut the weight counts no more: the string is over its bound
  // either way.
  if (cutting_) return;
  put(text);
  weight_ += weight;
}

void MessageTrimmer::flush_held() {
  if (held_.empty()) return;
  const std::string held = std::exchange(held_, {});
  unit(held, 3, 3);
}

void MessageTrimmer::end_escape() {
  const std::string escape = std::exchange(escape_, {});
  const long v = code_unit(escape);
  if (v >= 0xD800 && v <= 0xDBFF) {
    flush_held();
    held_ = escape;
    return;
  }
  if (v >= 0xDC00 && v <= 0xDFFF && !held_.empty()) {
    const std::string pair = std::exchange(held_, {}) + escape;
    unit(pair, 4, 4);
    return;
  }
  flush_held();
  if (v < 0) {
    // A short escape, one byte decoded: \/ is written back as a plain
    // slash, the others (\" \\ \b \f \n \r \t) as they came.
    unit(escape, 1, escape.size() == 2 && escape[1] == '/' ? 1 : 2);
    return;
  }
  const std::size_t decoded = v < 0x80 ? 1 : v < 0x800 ? 2 : 3;
  unit(escape, decoded, v < 0x80 ? json::written_size(static_cast<unsigned char>(v)) : decoded);
}

// The message object, its "result" object, that object's "content" array.
bool MessageTrimmer::in_content_array() const {
  return stack_.size() >= 3 && stack_[0].object && stack_[0].key == "result" && stack_[1].object &&
         stack_[1].key == "content" && !stack_[2].object;
}

bool MessageTrimmer::reading_item() const {
  return stack_.size() >= 4 && stack_[3].object && in_content_array();
}

MessageTrimmer::Counted MessageTrimmer::item_budget() const {
  if (item_.type == "text") return item_.text.value_or(Counted{});
  if (item_.type == "image" || item_.type == "audio") return item_.data.value_or(Counted{});
  if (item_.type == "resource") return item_.resource_text ? *item_.resource_text : item_.resource_blob.value_or(Counted{});
  return {};
}

// An item's "text" or "data", or its resource's "text" or "blob" (which of
// them counts depends on the item's type, which may come after them).
bool MessageTrimmer::budgeted_string() const {
  if (stack_.size() == 4 && reading_item()) return stack_[3].key == "text" || stack_[3].key == "data";
  return stack_.size() == 5 && stack_[4].object && reading_item() && stack_[3].key == "resource" &&
         (stack_[4].key == "text" || stack_[4].key == "blob");
}

void MessageTrimmer::structural(char c) {
  const std::string_view one(&c, 1);
  switch (c) {
    case '{':
    case '[':
      if (stack_.size() >= kMostLevels) {
        // The reader would refuse the message here; only its end is looked
        // for now, past levels that are counted, not kept.
        if (refusal_ == Refusal::None) refuse(Refusal::TooDeep);
        ++deeper_;
        return;
      }
      if (c == '{' && stack_.size() == 3 && in_content_array()) item_ = Item{};
      put(one);
      stack_.push_back(Frame{.object = c == '{', .expect_key = c == '{', .key = {}});
      return;
    case '}':
    case ']': {
      if (deeper_ > 0) {
        --deeper_;
        return;
      }
      if (stack_.empty()) {
        put(one);
        return;
      }
      const bool closes_item = stack_.size() == 4 && reading_item();
      const bool closes_content = stack_.size() == 3 && in_content_array();
      if (closes_content) dropping_ = false;
      put(one);
      stack_.pop_back();
      if (closes_item && !dropping_) {
        const Counted budget = item_budget();
        content_bytes_ += budget.bytes;
        content_weight_ += budget.weight;
        ++content_items_;
        // This item is kept for the result bound to cut; those after it go.
        if (content_bytes_ > limits_.content_limit || content_weight_ > limits_.weight_limit ||
            content_items_ > limits_.item_limit) {
          dropping_ = true;
        }
      }
      return;
    }
    case ',':
      if (deeper_ > 0) return;
      put(one);
      if (!stack_.empty() && stack_.back().object) stack_.back().expect_key = true;
      return;
    case ':':
      if (deeper_ > 0) return;
      put(one);
      if (!stack_.empty() && stack_.back().object) stack_.back().expect_key = false;
      return;
    default:
      if (deeper_ > 0) return;
      put(one);
      if (stack_.size() == 1 && stack_[0].object && !stack_[0].expect_key && stack_[0].key == "id" &&
          id_.size() < 24) {
        id_.push_back(c);
      }
      return;
  }
}

void MessageTrimmer::string_started() {
  string_is_key_ = deeper_ == 0 && !stack_.empty() && stack_.back().object && stack_.back().expect_key;
  captured_.clear();
}

void MessageTrimmer::string_ended() {
  if (string_is_key_) {
    stack_.back().key = captured_;
    if (stack_.size() == 1 && captured_ == "method") request_ = true;
    return;
  }
  const Counted counted{.bytes = decoded_, .weight = weight_};
  if (stack_.size() == 4 && reading_item()) {
    const std::string& key = stack_[3].key;
    if (key == "type") item_.type = captured_;
    if (key == "text") item_.text = counted;
    if (key == "data") item_.data = counted;
    return;
  }
  if (stack_.size() == 5 && stack_[4].object && reading_item() && stack_[3].key == "resource") {
    if (stack_[4].key == "text") item_.resource_text = counted;
    if (stack_[4].key == "blob") item_.resource_blob = counted;
  }
}

std::size_t MessageTrimmer::cut_string_end(std::string_view bytes, std::size_t at) {
  const char* p = bytes.data() + at;
  const char* const end = bytes.data() + bytes.size();
  const auto find = [&](char c, const char* until) {
    const void* found = std::memchr(p, c, static_cast<std::size_t>(until - p));
    return found ? static_cast<const char*>(found) : until;
  };
  const char* quote = find('"', end);
  for (;;) {
    const char* escape = find('\\', quote);
    if (escape == quote || escape + 1 == end) {
      p = escape;
      break;
    }
    p = escape + 2;
    if (p > quote) quote = find('"', end);  // the quote was escaped
  }
  return static_cast<std::size_t>(p - bytes.data());
}

bool MessageTrimmer::feed(std::string_view bytes) {
  // Keys and the item types compared are short: their first bytes suffice.
  constexpr std::size_t kCaptured = 16;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (in_string_ && cutting_ && escape_.empty() && held_.empty() && (budgeted_ || captured_.size() >= kCaptured)) {
      // Past its cut a string is over its bound for good: nothing more of
      // it is kept or counted, and only its end is looked for, past its
      // escapes. What is left for the character by character way below is
      // the closing quote, or an escape that the next bytes finish.
      at = cut_string_end(bytes, at);
      if (at == bytes.size()) break;
    }
    const char ch = bytes[at];
    const auto c = static_cast<unsigned char>(ch);
    if (!in_string_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') {
        string_started();
        put(std::string_view(&ch, 1));
        in_string_ = true;
        decoded_ = 0;
        weight_ = 0;
        budgeted_ = !string_is_key_ && budgeted_string();
        cutting_ = false;
        continue;
      }
      structural(ch);
      continue;
    }
    if (c != '"' || !escape_.empty()) {
      if (captured_.size() < kCaptured) captured_.push_back(ch);
    }
    if (!escape_.empty()) {
      escape_.push_back(ch);
      if ((escape_.size() == 2 && ch != 'u') || escape_.size() == 6) end_escape();
      continue;
    }
    if (c == '\\') {
      escape_.push_back(ch);
      continue;
    }
    if (c == '"') {
      flush_held();
      put(std::string_view(&ch, 1));
      in_string_ = false;
      string_ended();
      continue;
    }
    // A continuation byte belongs to the character before it, kept or not
    // with it; the cut falls only where a character starts.
    if (c >= 0x80 && c < 0xC0) {
      if (!cutting_) {
        put(std::string_view(&ch, 1));
        ++weight_;
      }
      ++decoded_;
      continue;
    }
    flush_held();
    // A byte that stands for itself weighs one: the quote, the backslash and
    // the control bytes, which weigh more, come escaped in JSON.
    unit(std::string_view(&ch, 1), 1, 1);
  }
  return refusal_ == Refusal::None;
}

std::optional<std::int64_t> MessageTrimmer::id() const {
  std::int64_t value = 0;
  const char* end = id_.data() + id_.size();
  const auto [at, error] = std::from_chars(id_.data(), end, value);
  if (request_ || error != std::errc() || at != end || id_.empty()) return std::nullopt;
  return value;
}

std::string MessageTrimmer::take() {
  std::string out = std::exchange(out_, {});
  refusal_ = Refusal::None;
  deeper_ = 0;
  in_string_ = false;
  decoded_ = 0;
  weight_ = 0;
  budgeted_ = false;
  cutting_ = false;
  escape_.clear();
  held_.clear();
  stack_.clear();
  string_is_key_ = false;
  captured_.clear();
  id_.clear();
  request_ = false;
  item_ = Item{};
  content_bytes_ = 0;
  content_weight_ = 0;
  content_items_ = 0;
  dropping_ = false;
  return out;
}

}  // namespace zintu::connection::detail

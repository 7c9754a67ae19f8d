#include "store/snapshot_layout.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "zintu/json/codec.h"
#include "zintu/json/writer.h"

#include "store/helper_threads.h"

namespace zintu::store {
namespace {

using domain::AppState;

template <class T>
struct IsList : std::false_type {};
template <class E, class A>
struct IsList<std::vector<E, A>> : std::true_type {};
template <class E>
struct IsList<domain::SharedList<E>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class E>
struct IsShared<domain::SharedList<E>> : std::true_type {};
template <class T>
struct IsKeyed : std::false_type {};
template <class K, class V, class C, class A>
struct IsKeyed<std::map<K, V, C, A>> : std::true_type {};

template <class M>
constexpr bool kCollection = IsList<M>::value || IsKeyed<M>::value;

// The members of the state in the order of its description (checked by
// layout_members()). Lists are laid out by element, maps by entry, every
// other member as one value.
constexpr auto kStateMembers = std::tuple{
    &AppState::revision,          &AppState::active_desktop,         &AppState::settings,
    &AppState::provider_updates,  &AppState::desktops,               &AppState::agents,
    &AppState::tasks,             &AppState::workflow_jobs,          &AppState::windows,
    &AppState::profiles,          &AppState::channels,               &AppState::teams,
    &AppState::messages,          &AppState::agent_memories,         &AppState::shared_memories,
    &AppState::forms,             &AppState::accounts,               &AppState::provider_accounts,
    &AppState::connectors,        &AppState::skills,                 &AppState::devices,
    &AppState::account_host,      &AppState::removed_device_ids,     &AppState::archived_agent_ids,
    &AppState::pending_agent_deletions, &AppState::pending_desktop_deletions, &AppState::people,
    &AppState::spaces,            &AppState::account_sharing,        &AppState::account_usage,
};
constexpr std::size_t kMemberCount = std::tuple_size_v<decltype(kStateMembers)>;

// The agents' memories, whose entries lead with a counter laid out apart
// (SnapshotLayout::Member::counters): every commit moves each memory's
// observed revision, and most commits nothing else of them.
template <class M>
struct LeadingCounter : std::false_type {};
template <>
struct LeadingCounter<decltype(AppState::agent_memories)> : std::true_type {};

// Whether a memory's text starts with its observed revision, always written:
// then an entry's counter lies at a place known from its key alone. Should
// the description ever say otherwise, entries are printed whole.
bool counter_leads() {
  static const bool leads = [] {
    const std::span<const json::Field> fields = json_description(json::Tag<domain::AgentMemory>{}).fields;
    domain::AgentMemory probe;
    return !fields.empty() && fields[0].locate(&probe) == &probe.observed_revision &&
           fields[0].ops == &json::kOps<std::uint64_t> && !(fields[0].flags & json::kOmitEmpty) &&
           fields[0].skip_write == nullptr;
  }();
  return leads;
}

// A memory that domain::same_but_observed() finds equal but for its counter
// has only its counter's digits written: a member that function missed would
// never reach the stored text. This fails the build when the members change
// (on the one platform where the size is known), so that it is looked at.
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(domain::AgentMemory) == 224,
              "compare the new member of AgentMemory in domain::same_but_observed, then update the size here");
#endif

template <class M>
bool counted() {
  if constexpr (LeadingCounter<M>::value) {
    return counter_leads();
  } else {
    return false;
  }
}

// The counters of a collection's entries in order, when counted().
template <class M>
void read_counters(const M& collection, std::vector<std::uint64_t>& counters) {
  if constexpr (LeadingCounter<M>::value) {
    if (!counted<M>()) return;
    counters.reserve(collection.size());
    for (const auto& [key, record] : collection) counters.push_back(record.observed_revision);
  }
}

// The bytes of a memory entry's text before its counter's digits: the key,
// the colon, the brace and the counter's name. Every key is written in as
// many bytes, so every entry has the same.
std::size_t counter_offset() {
  static const std::size_t offset = [] {
    std::string text;
    const Uuid key;
    json::kOps<Uuid>.write_key(text, &key);
    text += ":{";
    json::write_string(text, json_description(json::Tag<domain::AgentMemory>{}).fields[0].name);
    text += ':';
    return text.size();
  }();
  return offset;
}

// How many digits the counter's text has.
std::size_t counter_digits(std::uint64_t counter) {
  std::size_t digits = 1;
  for (; counter >= 10; counter /= 10) ++digits;
  return digits;
}

std::string counter_text(std::uint64_t counter) {
  std::string text;
  json::kOps<std::uint64_t>.write(text, &counter);
  return text;
}

// One element or entry of a collection member, as the codec writes it.
template <class C, class Item>
void write_item(std::string& out, const Item& item) {
  if constexpr (IsKeyed<C>::value) {
    json::kOps<typename C::key_type>.write_key(out, &item.first);
    out.push_back(':');
    json::kOps<typename C::mapped_type>.write(out, &item.second);
  } else {
    json::kOps<typename C::value_type>.write(out, &item);
  }
}

// The fingerprint of one element or entry of a collection member, of a map
// entry's key and value together (without its counter, when counted()).
template <class C, class Item>
json::Fingerprint print_item(json::Printer& p, const Item& item) {
  if constexpr (IsKeyed<C>::value) {
    json::print(p, json::kOps<typename C::key_type>, &item.first);
    if (counted<C>()) {
      // The record's print (json::print_record) after its first field.
      const std::span<const json::Field> fields = json_description(json::Tag<typename C::mapped_type>{}).fields;
      auto* record = const_cast<typename C::mapped_type*>(&item.second);
      for (std::size_t f = 1; f < fields.size(); ++f) json::print(p, *fields[f].ops, fields[f].locate(record));
    } else {
      json::print(p, json::kOps<typename C::mapped_type>, &item.second);
    }
  } else {
    json::print(p, json::kOps<typename C::value_type>, &item);
  }
  return p.finish();
}

// The fingerprint of a member that is laid out as one value.
template <class M>
json::Fingerprint print_value(json::Printer& p, const M& value) {
  json::print(p, json::kOps<M>, &value);
  return p.finish();
}

// The fingerprints of the elements or entries of every list and map of a
// state, one vector per member (empty for the other members), found by
// stretches: each stretch prints a run of one collection's records into
// their places, so that the stretches can be taken by any thread in any
// order. A stretch holds about `work.stretch_bytes` of the stored text,
// judged by the stored collection's bytes per record.
using PrintStretch = std::function<void(json::Printer&)>;

template <class M>
void add_print_stretches(const M& collection, const SnapshotLayout::Member& stored, std::size_t stretch_bytes,
                         std::vector<json::Fingerprint>& out, std::vector<std::uint64_t>& counters,
                         std::vector<PrintStretch>& stretches) {
  out.resize(collection.size());
  // Read here: a counter costs far less to read than a stretch to print.
  read_counters(collection, counters);
  if (collection.empty()) return;
  const std::size_t per_record = stored.items.empty() ? 0 : (stored.end - stored.begin) / stored.items.size();
  const std::size_t run =
      per_record == 0 ? collection.size() : std::max<std::size_t>(1, stretch_bytes / per_record);
  auto first = collection.begin();
  for (std::size_t from = 0; from < collection.size(); from += run) {
    const std::size_t count = std::min(run, collection.size() - from);
    stretches.emplace_back([first, count, at = out.data() + from](json::Printer& p) {
      auto item = first;
      for (std::size_t k = 0; k < count; ++k, ++item) at[k] = print_item<M>(p, *item);
    });
    std::advance(first, static_cast<std::ptrdiff_t>(count));
  }
}

// Takes stretches in turn until none is left; a failure (memory) stops the
// others from taking more and is kept for the caller.
struct StretchTaker {
  const std::vector<PrintStretch>& stretches;
  std::atomic<std::size_t> next{0};
  std::mutex failed_mu;
  std::exception_ptr failed;

  void take() {
    json::Printer printer;
    try {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < stretches.size();) stretches[i](printer);
    } catch (...) {
      next.store(stretches.size(), std::memory_order_relaxed);
      const std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  }
};

void run_print_stretches(const std::vector<PrintStretch>& stretches, unsigned helpers) {
  StretchTaker taker{stretches};
  {
    std::vector<HelperThreads::Handle> taking;
    const std::size_t wanted = std::min<std::size_t>(helpers, stretches.empty() ? 0 : stretches.size() - 1);
    taking.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
      HelperThreads::Handle helper = HelperThreads::start([&taker] { taker.take(); });
      if (!helper) break;  // no helper free: the threads there are take the rest
      taking.push_back(std::move(helper));
    }
    taker.take();
  }  // waited for
  if (taker.failed) std::rethrow_exception(taker.failed);
}

// Writes a member's value, noting where its elements start (offsets in the
// whole text: `base` is the offset of out[0]); hands `out` on between
// elements once it has grown past the piece size.
struct Writer {
  std::string& out;
  std::size_t base = 0;
  std::size_t piece = 0;
  const std::function<bool(std::string_view)>* put = nullptr;
  bool handing = true;
  json::Printer* printer = nullptr;  // set when the layout is printed

  std::size_t at() const { return base + out.size(); }
  void maybe_hand_on() {
    if (put == nullptr || !*put || out.size() < piece) return;
    if (handing) handing = (*put)(out);
    base += out.size();
    out.clear();
  }
  // `count` spaces, handed on a piece at a time.
  void spaces(std::size_t count) {
    const std::size_t step = piece == 0 ? count : piece;
    while (count > 0) {
      const std::size_t n = std::min(count, step);
      out.append(n, ' ');
      count -= n;
      maybe_hand_on();
    }
  }

  template <class M>
  void value(const M& v, SnapshotLayout::Member& laid) {
    laid.begin = at();
    laid.items.clear();
    laid.prints.clear();
    laid.counters.clear();
    if constexpr (IsList<M>::value || IsKeyed<M>::value) {
      laid.items.reserve(v.size());
      if (printer != nullptr) laid.prints.reserve(v.size());
      if (printer != nullptr) read_counters(v, laid.counters);
      out.push_back(IsKeyed<M>::value ? '{' : '[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        laid.items.push_back(at());
        write_item<M>(out, item);
        if (printer != nullptr) laid.prints.push_back(print_item<M>(*printer, item));
        maybe_hand_on();
      }
      out.push_back(IsKeyed<M>::value ? '}' : ']');
    } else {
      json::kOps<M>.write(out, &v);
      if (printer != nullptr) laid.prints.push_back(print_value(*printer, v));
    }
    laid.end = at();
  }
};

// The description's fields, when they are the members above in that order:
// the writer then takes each member's key and omission rule from them.
const std::span<const json::Field>* layout_members() {
  static const std::span<const json::Field>* checked = [] {
    static const std::span<const json::Field> fields = json_description(json::Tag<AppState>{}).fields;
    if (fields.size() != kMemberCount) return static_cast<const std::span<const json::Field>*>(nullptr);
    AppState probe;
    bool same = true;
    std::size_t i = 0;
    std::apply([&](auto... member) { ((same = same && fields[i++].locate(&probe) == &(probe.*member)), ...); },
               kStateMembers);
    return same ? &fields : nullptr;
  }();
  return checked;
}

bool is_written(const json::Field& f, const void* member) {
  if ((f.flags & json::kOmitEmpty) && f.ops->is_empty && f.ops->is_empty(member)) return false;
  return !(f.skip_write && f.skip_write(member));
}

void write_key(std::string& out, const json::Field& f, bool first) {
  if (!first) out.push_back(',');
  json::write_string(out, f.name);
  out.push_back(':');
}

template <std::size_t I = 0, class F>
void for_each_member(F&& f) {
  if constexpr (I < kMemberCount) {
    f(std::integral_constant<std::size_t, I>{}, std::get<I>(kStateMembers));
    for_each_member<I + 1>(std::forward<F>(f));
  }
}

// Whether an old element is the new one. An element a shared list still
// shares between both states is the very same object, unchanged: known by
// its address without a look at its fields.
template <class E>
bool same_element(const E& was, const E& is) {
  return &was == &is || was == is;
}

// The splices of one collection member whose elements or entries may have
// changed; `delta` is how much longer its new text is so far. The
// old elements are known by the state the stored text was written from
// (`before`) or, in a printed layout, by their fingerprints alone (`before`
// none, `now` the fingerprints of the new elements).
template <class M>
struct CollectionDiff {
  const M* before;
  const M& after;
  const SnapshotLayout::Member& old_laid;
  SnapshotLayout::Member& new_laid;
  std::vector<Splice>& splices;
  std::ptrdiff_t& delta;
  std::vector<json::Fingerprint>* now = nullptr;
  std::vector<std::uint64_t>* now_counters = nullptr;  // when counted<M>()

  std::size_t item_end(std::size_t k) const {
    return k + 1 < old_laid.items.size() ? old_laid.items[k + 1] - 1 : old_laid.end - 1;
  }
  std::size_t shifted(std::size_t offset) const { return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + delta); }

  void splice(std::size_t begin, std::size_t end, std::string text) {
    const auto grown = static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(end - begin);
    splices.push_back(Splice{begin, end, std::move(text)});
    delta += grown;
  }

  // Elements at the same places: each changed one is encoded again.
  // `same(k, a)` tells whether the k-th old element is `a`, asked for each
  // element in order.
  template <class Same>
  void pairwise(std::size_t count, Same same) {
    auto a = after.begin();
    for (std::size_t k = 0; k < count; ++k, ++a) {
      new_laid.items.push_back(shifted(old_laid.items[k]));
      if (!same(k, *a)) rewrite_item(k, *a);
    }
  }

  // The k-th old entry's counter digits, `was`, replaced by those of `is`.
  void splice_counter(std::size_t k, std::uint64_t was, std::uint64_t is) {
    const std::size_t digits = old_laid.items[k] + counter_offset();
    splice(digits, digits + counter_digits(was), counter_text(is));
  }

  // The k-th old element encoded again as `a`.
  template <class Item>
  void rewrite_item(std::size_t k, const Item& a) {
    std::string text;
    write_item<M>(text, a);
    splice(old_laid.items[k], item_end(k), std::move(text));
  }

  // The elements that stay at the front and at the back are kept, the ones
  // between them replaced; `same(k, j)` tells whether the k-th old element
  // is the j-th new one.
  template <class Same>
  void ends_kept(Same same) {
    const std::size_t n_old = old_laid.items.size();
    const std::size_t n_new = after.size();
    std::size_t front = 0;
    const std::size_t most = std::min(n_old, n_new);
    while (front < most && same(front, front)) ++front;
    std::size_t back = 0;
    while (back < most - front && same(n_old - 1 - back, n_new - 1 - back)) ++back;
    for (std::size_t k = 0; k < front; ++k) new_laid.items.push_back(shifted(old_laid.items[k]));
    middle(front, back, std::next(after.begin(), static_cast<std::ptrdiff_t>(front)), n_new - front - back);
    for (std::size_t k = n_old - back; k < n_old; ++k) new_laid.items.push_back(shifted(old_laid.items[k]));
  }

  void run() {
    new_laid.written = true;
    new_laid.begin = shifted(old_laid.begin);
    new_laid.items.clear();
    new_laid.items.reserve(after.size());
    const std::size_t n_old = old_laid.items.size();
    const std::size_t n_new = after.size();
    if (now != nullptr && now_counters != nullptr) {
      if constexpr (LeadingCounter<M>::value) counted_pairs();
      new_laid.prints = std::move(*now);
      new_laid.counters = std::move(*now_counters);
    } else if (now != nullptr) {
      const std::vector<json::Fingerprint>& was = old_laid.prints;
      const std::vector<json::Fingerprint>& is = *now;
      if (n_old == n_new) {
        pairwise(n_old, [&](std::size_t k, const auto&) { return was[k] == is[k]; });
      } else {
        ends_kept([&](std::size_t k, std::size_t j) { return was[k] == is[j]; });
      }
      new_laid.prints = std::move(*now);
    } else if constexpr (IsKeyed<M>::value) {
      // One walk over both maps, their entries paired in order while the
      // keys agree; at the first pair that differs, what it found is let go
      // of and the whole map is written again.
      const std::size_t first_splice = splices.size();
      const std::ptrdiff_t delta_before = delta;
      bool same_keys = n_old == n_new;
      // Every memory's counter moves at most commits: a splice for each.
      if constexpr (LeadingCounter<M>::value) splices.reserve(splices.size() + n_new);
      auto b = before->begin();
      auto a = after.begin();
      for (std::size_t k = 0; same_keys && k < n_new; ++k, ++b, ++a) {
        if (!(b->first == a->first)) {
          same_keys = false;
          break;
        }
        new_laid.items.push_back(shifted(old_laid.items[k]));
        if constexpr (LeadingCounter<M>::value) {
          // An entry the same but for its counter has the counter's digits
          // replaced, as by prints.
          if (counted<M>()) {
            if (!domain::same_but_observed(b->second, a->second)) {
              rewrite_item(k, *a);
            } else if (b->second.observed_revision != a->second.observed_revision) {
              splice_counter(k, b->second.observed_revision, a->second.observed_revision);
            }
            continue;
          }
        }
        if (!(*b == *a)) rewrite_item(k, *a);
      }
      if (!same_keys) {
        splices.resize(first_splice);
        delta = delta_before;
        new_laid.items.clear();
        middle(0, 0, after.begin(), n_new);
      }
    } else {
      const M& b = *before;
      if (n_old == n_new) {
        pairwise(n_old, [&b](std::size_t k, const auto& a) { return same_element(b[k], a); });
      } else {
        ends_kept([&](std::size_t k, std::size_t j) { return same_element(b[k], after[j]); });
      }
    }
    new_laid.end = shifted(old_laid.end);
  }

  // By prints, of a member whose entries lead with a counter: an entry the
  // same but for its counter has the counter's digits replaced.
  void counted_pairs() {
    const std::vector<json::Fingerprint>& was = old_laid.prints;
    const std::vector<json::Fingerprint>& is = *now;
    const std::vector<std::uint64_t>& was_counter = old_laid.counters;
    const std::vector<std::uint64_t>& is_counter = *now_counters;
    if (old_laid.items.size() != after.size()) {
      ends_kept([&](std::size_t k, std::size_t j) { return was[k] == is[j] && was_counter[k] == is_counter[j]; });
      return;
    }
    // An entry the same but for its counter counts as kept, its digits spliced.
    pairwise(after.size(), [&](std::size_t k, const auto&) {
      if (was[k] != is[k]) return false;
      if (was_counter[k] != is_counter[k]) splice_counter(k, was_counter[k], is_counter[k]);
      return true;
    });
  }

  // The old elements between the `front` and `back` ones kept replaced by
  // `count` new ones from `first` (the whole collection for a map whose
  // keys changed: front and back 0).
  template <class It>
  void middle(std::size_t front, std::size_t back, It first, std::size_t count) {
    const std::size_t n_old = old_laid.items.size();
    const std::size_t old_count = n_old - front - back;
    // The replaced bytes run from the first old element replaced to the end
    // of the last one; with none replaced, the new ones go in after the
    // element before them (a comma first) or before the one after them (a
    // comma after).
    std::size_t begin;
    std::size_t end;
    std::string text;
    std::vector<std::size_t> starts;
    const auto write_new = [&] {
      for (std::size_t k = 0; k < count; ++k, ++first) {
        if (k > 0) text.push_back(',');
        starts.push_back(text.size());
        write_item<M>(text, *first);
      }
    };
    if (old_count > 0 && count > 0) {
      begin = old_laid.items[front];
      end = item_end(front + old_count - 1);
      write_new();
    } else if (old_count == 0 && count > 0) {
      if (front > 0) {
        begin = end = item_end(front - 1);
        text.push_back(',');
        write_new();
      } else {
        begin = end = old_laid.begin + 1;
        write_new();
        if (n_old > 0) text.push_back(',');
      }
    } else if (old_count > 0) {  // elements removed, none added
      if (front > 0) {
        begin = item_end(front - 1);
        end = item_end(front + old_count - 1);
      } else if (back > 0) {
        begin = old_laid.items[0];
        end = old_laid.items[old_count];
      } else {
        begin = old_laid.items[0];
        end = item_end(n_old - 1);
      }
    } else {
      return;  // nothing changed
    }
    const std::size_t placed = shifted(begin);
    for (std::size_t s : starts) new_laid.items.push_back(placed + s);
    splice(begin, end, std::move(text));
  }
};

// Whether the member `member` may differ from its stored text: always for
// the revision, else when `reach` (if any) holds it.
template <class P>
bool may_differ(P member, const StateMembers* reach) {
  if (reach == nullptr) return true;
  const std::size_t offset = StateMembers::offset_of(member);
  return offset == StateMembers::offset_of(&AppState::revision) || reach->holds_offset(offset);
}

// A member left as it is stored, in the new layout, with its prints.
SnapshotLayout::Member moved_member(const SnapshotLayout::Member& old_laid) {
  if (!old_laid.written) return {};  // left out, as it still is
  return old_laid;
}

// A member whose splices (from `first` on) change its length, written
// within its room instead: the splices in front of the first one that
// changes a length stay, and from there (the start of the record it lies
// in, or the comma after the record before it) the member's new text is
// encoded to its end, followed by spaces over what is left of its old text.
// The member keeps its place and its room's end. False when the new text
// does not fit in the room, or leaves more than twice a fresh room: the
// whole text is then written afresh.
template <class M>
bool pack_member(const M& after, const SnapshotLayout::Member& old_laid, SnapshotLayout::Member& new_laid,
                 std::vector<Splice>& splices, std::size_t first) {
  std::size_t s = first;
  while (s < splices.size() && splices[s].text.size() == splices[s].end - splices[s].begin) ++s;
  if (s == splices.size()) return true;
  const std::size_t at = splices[s].begin;
  std::size_t start = old_laid.begin;
  std::string text;
  if constexpr (kCollection<M>) {
    const std::vector<std::size_t>& items = old_laid.items;
    std::size_t from = 0;
    bool comma_first = false;
    const auto up = std::upper_bound(items.begin(), items.end(), at);
    if (up != items.begin()) {
      const auto j = static_cast<std::size_t>(up - items.begin()) - 1;
      const std::size_t slot_end = j + 1 < items.size() ? items[j + 1] - 1 : old_laid.end - 1;
      if (at >= slot_end) {
        start = slot_end;  // record j stays; the ones after it follow a comma
        from = j + 1;
        comma_first = true;
      } else {
        start = items[j];
        from = j;
      }
    } else {
      text.push_back(IsKeyed<M>::value ? '{' : '[');
    }
    // The records in front of `from` lie where they lay.
    std::vector<std::size_t> starts(new_laid.items.begin(),
                                    new_laid.items.begin() + static_cast<std::ptrdiff_t>(std::min(from, new_laid.items.size())));
    auto item = std::next(after.begin(), static_cast<std::ptrdiff_t>(from));
    for (std::size_t k = from; k < after.size(); ++k, ++item) {
      if (k > from || comma_first) text.push_back(',');
      starts.push_back(start + text.size());
      write_item<M>(text, *item);
    }
    text.push_back(IsKeyed<M>::value ? '}' : ']');
    new_laid.items = std::move(starts);
  } else {
    json::kOps<M>.write(text, &after);
  }
  const std::size_t end = start + text.size();
  if (end > old_laid.room_end ||
      old_laid.room_end - end > 2 * member_room(end - old_laid.begin, kCollection<M>)) {
    return false;
  }
  text.append(std::max(end, old_laid.end) - end, ' ');
  while (splices.size() > first && splices.back().begin >= start) splices.pop_back();
  const std::size_t covered = start + text.size();
  splices.push_back(Splice{start, covered, std::move(text)});
  new_laid.begin = old_laid.begin;
  new_laid.end = end;
  new_laid.room_end = old_laid.room_end;
  return true;
}

// The splices of every member, its old records known by `before` or, when
// `before` is none, by the prints of `layout`; of the members `reach` (if
// any) holds and the revision only.
std::optional<SnapshotSplices> find_splices(const AppState* before, const SnapshotLayout& layout, const AppState& after,
                                            const PrintWork& work, const StateMembers* reach) {
  const auto* fields = layout_members();
  if (fields == nullptr || layout.members.size() != kMemberCount) return std::nullopt;
  if (before == nullptr && !layout.printed) return std::nullopt;
  // By prints: the collections' records are printed first, on several
  // threads; the members are then compared in order as by values.
  std::array<std::vector<json::Fingerprint>, kMemberCount> fresh;
  std::array<std::vector<std::uint64_t>, kMemberCount> fresh_counters;
  if (before == nullptr) {
    std::vector<PrintStretch> stretches;
    for_each_member([&](auto index, auto member) {
      using M = std::remove_cvref_t<decltype(after.*member)>;
      if constexpr (IsList<M>::value || IsKeyed<M>::value) {
        if (may_differ(member, reach)) {
          add_print_stretches(after.*member, layout.members[index], work.stretch_bytes, fresh[index],
                              fresh_counters[index], stretches);
        }
      }
    });
    run_print_stretches(stretches, work.helpers);
  }
  SnapshotSplices found;
  found.layout.members.resize(kMemberCount);
  found.layout.printed = before == nullptr;
  json::Printer printer;
  bool usable = true;
  // The bytes of the text outside the members' values and rooms (keys,
  // commas, braces), and those of the values and fresh rooms a text written
  // afresh would have.
  std::size_t outside = layout.size;
  std::size_t afresh = 0;
  for_each_member([&](auto index, auto member) {
    if (!usable) return;
    using M = std::remove_cvref_t<decltype(after.*member)>;
    const json::Field& f = (*fields)[index];
    const M& a = after.*member;
    const SnapshotLayout::Member& old_laid = layout.members[index];
    SnapshotLayout::Member& new_laid = found.layout.members[index];
    if (old_laid.written) outside -= old_laid.room_end - old_laid.begin;
    // Each member changes within its room, so nothing moves across members.
    std::ptrdiff_t delta = 0;
    const std::size_t first = found.splices.size();
    [&] {
      if (!may_differ(member, reach)) {
        new_laid = moved_member(old_laid);
        return;
      }
      const bool written = is_written(f, &a);
      if (written != old_laid.written) {
        usable = false;
        return;
      }
      if (!written) return;
      const M* b = before != nullptr ? &(before->*member) : nullptr;
      if constexpr (IsShared<M>::value) {
        // A list both states still share is the one whose text is stored.
        if (b != nullptr && b->shares(a)) {
          new_laid = moved_member(old_laid);
          return;
        }
      }
      new_laid.room_end = old_laid.room_end;
      if constexpr (kCollection<M>) {
        std::optional<std::vector<json::Fingerprint>> now;
        std::optional<std::vector<std::uint64_t>> now_counters;
        if (b == nullptr) {
          if (old_laid.prints.size() != old_laid.items.size() ||
              (counted<M>() && old_laid.counters.size() != old_laid.items.size())) {
            usable = false;
            return;
          }
          now = std::move(fresh[index]);
          if (counted<M>()) now_counters = std::move(fresh_counters[index]);
        } else if (old_laid.items.size() != b->size()) {
          usable = false;
          return;
        }
        CollectionDiff<M>{b,
                          a,
                          old_laid,
                          new_laid,
                          found.splices,
                          delta,
                          now ? &*now : nullptr,
                          now_counters ? &*now_counters : nullptr}
            .run();
      } else {
        new_laid.written = true;
        new_laid.begin = old_laid.begin;
        bool same;
        if (b == nullptr) {
          if (old_laid.prints.size() != 1) {
            usable = false;
            return;
          }
          new_laid.prints.push_back(print_value(printer, a));
          same = new_laid.prints.front() == old_laid.prints.front();
        } else {
          same = *b == a;
        }
        if (same) {
          new_laid.end = old_laid.end;
          return;
        }
        std::string text;
        json::kOps<M>.write(text, &a);
        new_laid.end = new_laid.begin + text.size();
        found.splices.push_back(Splice{old_laid.begin, old_laid.end, std::move(text)});
      }
      if (!pack_member(a, old_laid, new_laid, found.splices, first)) found.fits = false;
    }();
    if (usable && new_laid.written) {
      afresh += (new_laid.end - new_laid.begin) + member_room(new_laid.end - new_laid.begin, kCollection<M>);
    }
  });
  if (!usable) return std::nullopt;
  found.layout.size = found.fits ? layout.size : outside + afresh;
  return found;
}

}  // namespace

std::size_t member_room(std::size_t bytes, bool collection) {
  return std::max<std::size_t>(bytes / 8, collection ? 2048 : 64);
}

bool write_with_layout(const AppState& state, std::string& out, SnapshotLayout& layout, std::size_t piece,
                       const std::function<bool(std::string_view)>& put, bool prints) {
  const auto* fields = layout_members();
  json::Printer printer;
  Writer w{out, 0, piece, &put, true, prints ? &printer : nullptr};
  if (fields == nullptr) {
    // A description this encoder does not know: the codec's own text, laid
    // out as one value (no splices can be found in it).
    json::write(out, state);
    layout = SnapshotLayout{};
  } else {
    layout.members.resize(kMemberCount);
    layout.printed = prints;
    out.push_back('{');
    bool first = true;
    for_each_member([&](auto index, auto member) {
      const json::Field& f = (*fields)[index];
      const auto& value = state.*member;
      SnapshotLayout::Member& laid = layout.members[index];
      laid.written = is_written(f, &value);
      if (!laid.written) {
        laid.items.clear();
        laid.prints.clear();
        laid.counters.clear();
        return;
      }
      write_key(out, f, first);
      first = false;
      w.value(value, laid);
      w.spaces(member_room(laid.end - laid.begin, kCollection<std::remove_cvref_t<decltype(value)>>));
      laid.room_end = w.at();
      w.maybe_hand_on();
    });
    out.push_back('}');
  }
  layout.size = w.at();
  if (put && w.handing && !out.empty()) w.handing = put(out);
  if (put) {
    w.base += out.size();
    out.clear();
  }
  return w.handing;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that starts at `at` (one past its last byte),
// noting in `items`, when given, where each element or entry of an array or
// object starts; none when it is cut short or an element follows white space.
std::optional<std::size_t> value_end(std::string_view text, std::size_t at, std::vector<std::size_t>* items) {
  const std::size_t n = text.size();
  if (at >= n) return std::nullopt;
  const char first = text[at];
  if (first != '[' && first != '{' && first != '"') {
    std::size_t i = at;
    while (i < n && !is_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i > at ? std::optional<std::size_t>(i) : std::nullopt;
  }
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < n; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
      if (depth == 1 && items != nullptr && i + 1 < n && text[i + 1] != ']' && text[i + 1] != '}') {
        if (is_space(text[i + 1])) return std::nullopt;
        items->push_back(i + 1);
      }
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 1 && items != nullptr) {
      if (i + 1 >= n || is_space(text[i + 1])) return std::nullopt;
      items->push_back(i + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<SnapshotLayout> read_layout(std::string_view text) {
  const auto* fields = layout_members();
  if (fields == nullptr || text.empty() || text[0] != '{') return std::nullopt;
  std::array<bool, kMemberCount> collection{};
  for_each_member([&](auto index, auto member) {
    collection[index] = kCollection<std::remove_cvref_t<decltype(std::declval<const AppState&>().*member)>>;
  });
  SnapshotLayout layout;
  layout.members.resize(kMemberCount);
  layout.size = text.size();
  std::size_t m = 0;
  std::size_t i = 1;
  if (i < text.size() && text[i] == '}') ++i;  // no member at all
  while (i < text.size() && text[i - 1] != '}') {
    // A key, right after the brace or the comma.
    if (text[i] != '"') return std::nullopt;
    const std::size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view key = text.substr(i + 1, close - i - 1);
    while (m < kMemberCount && (*fields)[m].name != key) ++m;
    if (m == kMemberCount || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    SnapshotLayout::Member& laid = layout.members[m];
    laid.written = true;
    laid.begin = close + 2;
    auto end = value_end(text, laid.begin, collection[m] ? &laid.items : nullptr);
    if (!end) return std::nullopt;
    laid.end = *end;
    std::size_t room = laid.end;
    while (room < text.size() && is_space(text[room])) ++room;
    laid.room_end = room;
    if (room >= text.size() || (text[room] != ',' && text[room] != '}')) return std::nullopt;
    i = room + 1;
    ++m;
  }
  if (text[i - 1] != '}') return std::nullopt;
  for (; i < text.size(); ++i) {
    if (!is_space(text[i])) return std::nullopt;
  }
  // A memory's observed revision is written over where this encoder puts
  // it: right after the entry's key and the name of its first field.
  bool counted_found = true;
  for_each_member([&](auto index, auto member) {
    using M = std::remove_cvref_t<decltype(std::declval<const AppState&>().*member)>;
    if constexpr (LeadingCounter<M>::value) {
      SnapshotLayout::Member& laid = layout.members[index];
      if (!laid.written || !counted<M>()) return;
      const std::size_t offset = counter_offset();
      std::string between = ":{";  // from the key's closing quote to the digits
      json::write_string(between, json_description(json::Tag<domain::AgentMemory>{}).fields[0].name);
      between += ':';
      for (const std::size_t at : laid.items) {
        std::uint64_t counter = 0;
        std::size_t d = at + offset;
        const std::size_t first = d;
        while (d < text.size() && text[d] >= '0' && text[d] <= '9' && d - first < 20) {
          counter = counter * 10 + static_cast<std::uint64_t>(text[d] - '0');
          ++d;
        }
        const bool digits = d > first && d < text.size() && (text[d] == ',' || text[d] == '}') &&
                            counter_text(counter).size() == d - first;
        if (!digits || text[at] != '"' || text.substr(first - between.size(), between.size()) != between ||
            text[first - between.size() - 1] != '"') {
          counted_found = false;
          return;
        }
        laid.counters.push_back(counter);
      }
    }
  });
  if (!counted_found) return std::nullopt;
  return layout;
}

bool layout_matches(SnapshotLayout& layout, const AppState& state) {
  const auto* fields = layout_members();
  if (fields == nullptr || layout.members.size() != kMemberCount || layout.printed) return false;
  bool matches = true;
  for_each_member([&](auto index, auto member) {
    using M = std::remove_cvref_t<decltype(state.*member)>;
    SnapshotLayout::Member& laid = layout.members[index];
    const M& value = state.*member;
    if (laid.written != is_written((*fields)[index], &value)) matches = false;
    if constexpr (kCollection<M>) {
      if (laid.written && laid.items.size() != value.size()) matches = false;
      if constexpr (LeadingCounter<M>::value) {
        if (matches && laid.written && counted<M>()) {
          std::size_t k = 0;
          for (const auto& [key, memory] : value) matches = matches && laid.counters[k++] == memory.observed_revision;
        }
      }
    }
    std::vector<std::uint64_t>().swap(laid.counters);
  });
  return matches;
}

std::optional<SnapshotSplices> snapshot_splices(const AppState& before, const SnapshotLayout& layout,
                                                const AppState& after, const StateMembers* reach) {
  return find_splices(&before, layout, after, PrintWork{}, reach);
}

std::optional<SnapshotSplices> snapshot_splices(const SnapshotLayout& layout, const AppState& after,
                                                const PrintWork& work, const StateMembers* reach) {
  return find_splices(nullptr, layout, after, work, reach);
}

unsigned PrintWork::default_print_helpers() {
  static const unsigned helpers = [] {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors > 1 ? std::min(3u, processors - 1) : 0u;
  }();
  return helpers;
}

}  // namespace zintu::store

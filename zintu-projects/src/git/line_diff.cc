/*
 * Splits texts into lines, finds the runs that turn one list of lines into another, and prints
 * them as unified diff hunks. diff_lines has Builder divide both lists recursively at points on an
 * edit path, then normalise tidies each changed region. write_unified has group_runs cut the runs
 * into hunks and passes the text to the sink. Lines are views and runs hold only indexes, so the
 * text must outlive its lines, and write_unified needs the same two lists the runs came from.
 */
#include "git/line_diff.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace zintu::projects {
namespace {

using Lines = std::vector<std::string_view>;
using Clock = std::chrono::steady_clock;

// A diagonal-indexed vector: k runs from -max to max.
class VArray {
 public:
  explicit VArray(std::size_t max) : offset_(static_cast<std::ptrdiff_t>(max) + 1), v_(2 * max + 3, 0) {}
  std::size_t& operator[](std::ptrdiff_t k) { return v_[static_cast<std::size_t>(k + offset_)]; }

 private:
  std::ptrdiff_t offset_;
  std::vector<std::size_t> v_;
};

struct Builder {
  const Lines& a;
  const Lines& b;
  Clock::time_point deadline;
  std::vector<LineRun> runs;

  // Runs must arrive in text order, since only the last one is tried for merging: a Delete of
  // length 1 at old 4, new 2, then another at old 5, new 2, become one Delete of length 2.
  void push(LineOp op, std::size_t oi, std::size_t ni, std::size_t len) {
    if (len == 0) return;
    if (!runs.empty()) {
      LineRun& last = runs.back();
      if (last.op == op && last.old_index + (op == LineOp::Insert ? 0 : last.len) == oi &&
          last.new_index + (op == LineOp::Delete ? 0 : last.len) == ni) {
        last.len += len;
        return;
      }
    }
    runs.push_back(LineRun{op, oi, ni, len});
  }

  // Views are compared with their endings, so "x\n" and "x\r\n" count as different lines.
  std::size_t prefix(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi) const {
    std::size_t n = 0;
    while (a_lo + n < a_hi && b_lo + n < b_hi && a[a_lo + n] == b[b_lo + n]) ++n;
    return n;
  }

  std::size_t suffix(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi) const {
    std::size_t n = 0;
    while (a_hi - n > a_lo && b_hi - n > b_lo && a[a_hi - n - 1] == b[b_hi - n - 1]) ++n;
    return n;
  }

  // Searches from both corners of the box until the two paths overlap, and returns the split as
  // absolute indexes. For a = A, B and b = B, C, round 1 has vf[1] = 2 and then vb[-1] = 1; 1 + 2
  // >= 2 gives the split (1, 0), hence delete A, keep B, insert C.
  std::optional<std::pair<std::size_t, std::size_t>> middle_snake(std::size_t a_lo, std::size_t a_hi,
                                                                  std::size_t b_lo, std::size_t b_hi, VArray& vf,
                                                                  VArray& vb) const {
    const std::size_t n = a_hi - a_lo;
    const std::size_t m = b_hi - b_lo;
    const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(n) - static_cast<std::ptrdiff_t>(m);
    const bool odd = (delta & 1) != 0;
    // Round 0 reads only this cell. Later rounds read cells written earlier in this call, so
    // leftovers from other boxes do no harm.
    vf[1] = 0;
    vb[1] = 0;
    // Each side needs to cover only half of the at most n + m edits.
    const std::ptrdiff_t d_max = static_cast<std::ptrdiff_t>((n + m + 1) / 2 + 1);
    for (std::ptrdiff_t d = 0; d < d_max; ++d) {
      if (Clock::now() >= deadline) return std::nullopt;
      for (std::ptrdiff_t k = d; k >= -d; k -= 2) {
        // Takes the neighbour that reaches further: from k + 1 a line of b is inserted and x
        // stays, from k - 1 a line of a is deleted and x grows by one.
        std::size_t x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
        const std::size_t y = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(x) - k);
        const std::size_t x0 = x, y0 = y;
        if (x < n && y < m) x += prefix(a_lo + x, a_hi, b_lo + y, b_hi);
        vf[k] = x;
        // With an odd delta the paths can first meet in the forward pass, so this compares with
        // the backward cells of round d - 1.
        if (odd && std::abs(k - delta) <= d - 1 && vf[k] + vb[-(k - delta)] >= n) {
          return std::pair{x0 + a_lo, y0 + b_lo};
        }
      }
      for (std::ptrdiff_t k = d; k >= -d; k -= 2) {
        std::size_t x = (k == -d || (k != d && vb[k - 1] < vb[k + 1])) ? vb[k + 1] : vb[k - 1] + 1;
        std::size_t y = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(x) - k);
        // Paths may run past the box; without this test the unsigned ends passed to suffix could
        // wrap.
        if (x < n && y < m) {
          const std::size_t adv = suffix(a_lo, a_lo + n - x, b_lo, b_lo + m - y);
          x += adv;
          y += adv;
        }
        vb[k] = x;
        if (!odd && std::abs(k - delta) <= d && vb[k] + vf[-(k - delta)] >= n) {
          return std::pair{n - x + a_lo, m - y + b_lo};
        }
      }
    }
    return std::nullopt;
  }

  // Emits prefix, middle and suffix in that order, which keeps the runs contiguous for push.
  void conquer(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi, VArray& vf, VArray& vb) {
    const std::size_t p = prefix(a_lo, a_hi, b_lo, b_hi);
    push(LineOp::Equal, a_lo, b_lo, p);
    a_lo += p;
    b_lo += p;
    // Measured after the prefix is cut off, so no line is counted twice: x against x, x gives one
    // Equal and one Insert.
    const std::size_t s = suffix(a_lo, a_hi, b_lo, b_hi);
    a_hi -= s;
    b_hi -= s;
    if (a_lo == a_hi) {
      push(LineOp::Insert, a_lo, b_lo, b_hi - b_lo);
    } else if (b_lo == b_hi) {
      push(LineOp::Delete, a_lo, b_lo, a_hi - a_lo);
    } else if (auto snake = middle_snake(a_lo, a_hi, b_lo, b_hi, vf, vb)) {
      conquer(a_lo, snake->first, b_lo, snake->second, vf, vb);
      conquer(snake->first, a_hi, snake->second, b_hi, vf, vb);
    } else {
      // Without a split, the rest of the box is replaced whole. The insertion sits at a_hi because
      // the deletion has already consumed the old lines.
      push(LineOp::Delete, a_lo, b_lo, a_hi - a_lo);
      push(LineOp::Insert, a_hi, b_lo, b_hi - b_lo);
    }
    push(LineOp::Equal, a_hi, b_hi, s);
  }
};

// Rewrites each changed region between two equal runs as one deletion
// followed by one insertion.
std::vector<LineRun> normalise(const std::vector<LineRun>& runs) {
  std::vector<LineRun> out;
  std::size_t i = 0;
  while (i < runs.size()) {
    if (runs[i].op == LineOp::Equal) {
      out.push_back(runs[i++]);
      continue;
    }
    const std::size_t old_start = runs[i].old_index;
    const std::size_t new_start = runs[i].new_index;
    std::size_t deleted = 0, inserted = 0;
    while (i < runs.size() && runs[i].op != LineOp::Equal) {
      (runs[i].op == LineOp::Delete ? deleted : inserted) += runs[i].len;
      ++i;
    }
    // Delete 1, Insert 1, Delete 1 starting at old 3, new 3 become Delete 2 at old 3 and Insert 1
    // at old 5, new 3.
    if (deleted) out.push_back(LineRun{LineOp::Delete, old_start, new_start, deleted});
    if (inserted) out.push_back(LineRun{LineOp::Insert, old_start + deleted, new_start, inserted});
  }
  return out;
}

std::vector<std::vector<LineRun>> group_runs(std::vector<LineRun> runs, std::size_t n) {
  std::vector<std::vector<LineRun>> groups;
  if (runs.empty()) return groups;
  if (runs.front().op == LineOp::Equal) {
    LineRun& first = runs.front();
    const std::size_t offset = first.len > n ? first.len - n : 0;
    first.old_index += offset;
    first.new_index += offset;
    first.len -= offset;
  }
  if (runs.back().op == LineOp::Equal) {
    LineRun& last = runs.back();
    last.len -= last.len > n ? last.len - n : 0;
  }
  std::vector<LineRun> pending;
  for (const LineRun& run : runs) {
    // With n = 3, an equal run of 10 ends one hunk with its first 3 lines and opens the next with
    // its last 3; a run of 6 stays whole.
    if (run.op == LineOp::Equal && run.len > n * 2) {
      pending.push_back(LineRun{LineOp::Equal, run.old_index, run.new_index, n});
      groups.push_back(std::move(pending));
      const std::size_t offset = run.len - n;
      pending = {LineRun{LineOp::Equal, run.old_index + offset, run.new_index + offset, run.len - offset}};
      continue;
    }
    pending.push_back(run);
  }
  // A lone equal run holds no change, so identical inputs yield no groups.
  if (!(pending.empty() || (pending.size() == 1 && pending[0].op == LineOp::Equal))) groups.push_back(pending);
  return groups;
}

// Starts are zero-based, but an empty range names the line before it: start 4 gives "4,0", "5" or
// "5,3" for counts 0, 1 and 3.
std::string range_text(std::size_t start, std::size_t count) {
  if (count == 0) return fmt::format("{},0", start);
  if (count == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", start + 1, count);
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  Lines lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    } else if (text[i] == '\r') {
      const std::size_t end = (i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1;
      lines.push_back(text.substr(start, end - start));
      start = end;
      // The loop's increment then lands on end, so the "\n" of a "\r\n" is not split off as
      // another line.
      i = end - 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<LineRun> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                std::chrono::steady_clock::time_point deadline) {
  Builder builder{a, b, deadline, {}};
  // Sized for the whole input, so every smaller box can share the two arrays.
  const std::size_t max_d = (a.size() + b.size() + 1) / 2 + 1;
  VArray vf(max_d), vb(max_d);
  builder.conquer(0, a.size(), 0, b.size(), vf, vb);
  return normalise(builder.runs);
}

bool write_unified(TextSink& sink, const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                   const std::vector<LineRun>& runs, std::string_view old_label, std::string_view new_label,
                   std::size_t context) {
  const auto groups = group_runs(runs, context);
  if (groups.empty()) return true;
  if (!sink.write(fmt::format("--- {}\n+++ {}\n", old_label, new_label))) return false;
  const auto line = [&](char tag, std::string_view text) {
    std::string out(1, tag);
    out.append(text);
    // Of the lines from split_lines, only the last can lack an ending.
    if (!text.ends_with('\n') && !text.ends_with('\r')) out.append("\n\\ No newline at end of file\n");
    return sink.write(out);
  };
  for (const auto& group : groups) {
    const std::size_t old_start = group.front().old_index;
    const std::size_t new_start = group.front().new_index;
    std::size_t old_count = 0, new_count = 0;
    // The hunk header carries both counts, so they are summed before any line is written.
    for (const LineRun& run : group) {
      if (run.op != LineOp::Insert) old_count += run.len;
      if (run.op != LineOp::Delete) new_count += run.len;
    }
    if (!sink.write(fmt::format("@@ -{} +{} @@\n", range_text(old_start, old_count), range_text(new_start, new_count)))) {
      return false;
    }
    for (const LineRun& run : group) {
      for (std::size_t i = 0; i < run.len; ++i) {
        bool ok = true;
        switch (run.op) {
          case LineOp::Equal: ok = line(' ', a[run.old_index + i]); break;
          case LineOp::Delete: ok = line('-', a[run.old_index + i]); break;
          case LineOp::Insert: ok = line('+', b[run.new_index + i]); break;
        }
        if (!ok) return false;
      }
    }
  }
  return true;
}

}  // namespace zintu::projects

// A private copy's three costs on a 10,000-file repository (100 folders of
// 100 files of about 1 KiB, one commit), each beside what git or the shell
// does with the same files in the same run:
// - preparing a copy, beside `cp -a` of the repository and `git worktree add`
//   of its HEAD;
// - the review of 1,200 changes (1,000 files edited, 200 added), beside
//   `git status` and `git diff` of the same changes in the copy;
// - applying those 1,200 changes to the user's folder in two requests (1,024
//   paths, then the other 176), beside `git apply` of the same change.
// - the same 1,200 changes applied in 30 requests of 40 paths, as a long
//   apply goes in pages, beside the two requests above; and the report of
//   that finished apply read again (what a retry and the owner's view read),
//   beside one reading of its review;
// - the refusal of a 100,000-file folder (over the 20,000 entries a copy
//   takes), beside `find` listing the same folder: the limit is found by a
//   count before anything is written.
// What an iteration needs first (a fresh copy, a fresh user's folder) is made
// with the timer paused.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zintu/projects/landing.h"
#include "zintu/projects/store.h"
#include "zintu/projects/store_open.h"
#include "zintu/test_support/temp_dir.h"

namespace bench {
namespace {

namespace projects = zintu::projects;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kEdited = 1000;
constexpr int kAdded = 200;
constexpr std::size_t kFirstRequest = 1024;

constexpr std::string_view kGitEnv =
    "GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b GIT_CONFIG_NOSYSTEM=1 "
    "HOME=/nonexistent";

bool sh(const std::string& command) {
  return std::system(fmt::format("{} sh -c '{}' >/dev/null", kGitEnv, command).c_str()) == 0;
}

std::string file_text(int folder, int file) {
  std::string text;
  for (int line = 0; line < 24; ++line) text += fmt::format("folder {} file {} line {} of the fixture\n", folder, file, line);
  return text;
}

void write(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

std::string edited_path(int n) { return fmt::format("d{:03}/f{:03}.txt", n % kFolders, n / kFolders); }
std::string added_path(int n) { return fmt::format("d{:03}/new{:03}.txt", n % kFolders, n / kFolders); }

// The 1,200 changes, made under `root`.
void change_tree(const std::string& root) {
  for (int n = 0; n < kEdited; ++n) write(root + "/" + edited_path(n), "an edited line\n", true);
  for (int n = 0; n < kAdded; ++n) write(root + "/" + added_path(n), file_text(-1, n));
}

// The repository every benchmark starts from, made once, and the patch of
// the 1,200 changes.
struct Fixture {
  zintu::test_support::TempDir tmp;
  std::string repo = tmp / "repo";
  std::string patch = tmp / "change.patch";
  std::string error;
  int next = 0;

  Fixture() {
    std::filesystem::create_directories(repo);
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = fmt::format("{}/d{:03}", repo, d);
      std::filesystem::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) write(fmt::format("{}/f{:03}.txt", folder, f), file_text(d, f));
    }
    if (!sh(fmt::format("cd {} && git init -q -b main && git config gc.auto 0 && git add -A && git commit -q -m base && git gc -q", repo))) {
      error = "could not make the repository";
      return;
    }
    const std::string scratch = tmp / "scratch";
    if (!sh(fmt::format("cp -a {} {}", repo, scratch))) error = "could not copy the repository";
    change_tree(scratch);
    if (!sh(fmt::format("cd {} && git add -A && git diff --cached --binary > {}", scratch, patch))) {
      error = "could not make the patch";
    }
  }

  std::string fresh(std::string_view what) { return tmp / fmt::format("{}-{}", what, next++); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct OpenStore {
  std::optional<projects::CopyStore> store;
  std::string error;
  explicit OpenStore(const std::string& root) {
    auto opened = projects::open_store(root, projects::Limits{});
    if (opened) {
      store.emplace(std::move(*opened));
    } else {
      error = opened.error().display();
    }
  }
};

void Prepare(benchmark::State& state) {
  Fixture& f = fixture();
  OpenStore open(f.fresh("store"));
  if (!f.error.empty() || !open.store) return state.SkipWithError((f.error + open.error).c_str());
  for (auto _ : state) {
    auto copy = projects::prepare_copy(*open.store, f.repo, f.fresh("ws"), "bench");
    if (!copy) return state.SkipWithError(copy.error().display().c_str());
  }
}

void CpA(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    if (!sh(fmt::format("cp -a {} {}", f.repo, f.fresh("cp")))) return state.SkipWithError("cp -a failed");
  }
}

void GitWorktreeAdd(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    const std::string target = f.fresh("wt");
    if (!sh(fmt::format("cd {} && git worktree add -q -b {} {} HEAD", f.repo, std::filesystem::path(target).filename().string(),
                        target))) {
      return state.SkipWithError("git worktree add failed");
    }
  }
}

// A copy of the repository with the 1,200 changes made in it.
std::optional<projects::WorkingCopy> changed_copy(benchmark::State& state, const projects::CopyStore& store,
                                                  const std::string& source) {
  auto copy = projects::prepare_copy(store, source, fixture().fresh("ws"), "bench");
  if (!copy) {
    state.SkipWithError(copy.error().display().c_str());
    return std::nullopt;
  }
  change_tree(copy->workspace);
  return std::move(*copy);
}

void Review(benchmark::State& state) {
  Fixture& f = fixture();
  OpenStore open(f.fresh("store"));
  if (!f.error.empty() || !open.store) return state.SkipWithError((f.error + open.error).c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = changed_copy(state, *open.store, f.repo);
    if (!copy) return;
    state.ResumeTiming();
    auto review = projects::review_copy(*open.store, copy->id);
    if (!review) return state.SkipWithError(review.error().display().c_str());
    if (review->changes.size() != kEdited + kAdded) return state.SkipWithError("the review is not of 1,200 changes");
  }
}

// The reference: what git says of the same changes in a copy of them.
void GitStatusAndDiff(benchmark::State& state, bool diff) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = f.fresh("changed");
    if (!sh(fmt::format("cp -a {} {}", f.repo, target))) return state.SkipWithError("cp -a failed");
    change_tree(target);
    state.ResumeTiming();
    const std::string command = diff ? "git diff HEAD" : "git status --porcelain -uall";
    if (!sh(fmt::format("cd {} && {}", target, command))) return state.SkipWithError("git failed");
  }
}

void GitStatus(benchmark::State& state) { GitStatusAndDiff(state, false); }
void GitDiff(benchmark::State& state) { GitStatusAndDiff(state, true); }

void Apply(benchmark::State& state) {
  Fixture& f = fixture();
  OpenStore open(f.fresh("store"));
  if (!f.error.empty() || !open.store) return state.SkipWithError((f.error + open.error).c_str());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string source = f.fresh("user");
    if (!sh(fmt::format("cp -a {} {}", f.repo, source))) return state.SkipWithError("cp -a failed");
    auto copy = changed_copy(state, *open.store, source);
    if (!copy) return;
    auto review = projects::review_copy(*open.store, copy->id);
    if (!review) return state.SkipWithError(review.error().display().c_str());
    std::vector<std::string> first, second;
    for (const projects::Change& c : review->changes) (first.size() < kFirstRequest ? first : second).push_back(c.path);
    state.ResumeTiming();
    for (const auto* paths : {&first, &second}) {
      auto report = projects::apply_review(*open.store, copy->id, review->id, *paths);
      if (!report) return state.SkipWithError(report.error().display().c_str());
      if (report->outcome != projects::ApplyOutcome::Applied) {
        return state.SkipWithError(report->error.value_or("the apply did not finish").c_str());
      }
    }
  }
}

// A copy whose 1,200 changes were applied in requests of `page` paths.
struct AppliedCopy {
  projects::WorkingCopy copy;
  std::string review;
};

std::optional<AppliedCopy> applied_in_pages(benchmark::State& state, const projects::CopyStore& store, std::size_t page,
                                            bool timed) {
  if (timed) state.PauseTiming();
  const std::string source = fixture().fresh("user");
  if (!sh(fmt::format("cp -a {} {}", fixture().repo, source))) {
    state.SkipWithError("cp -a failed");
    return std::nullopt;
  }
  auto copy = changed_copy(state, store, source);
  if (!copy) return std::nullopt;
  auto review = projects::review_copy(store, copy->id);
  if (!review) {
    state.SkipWithError(review.error().display().c_str());
    return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const projects::Change& c : review->changes) paths.push_back(c.path);
  if (timed) state.ResumeTiming();
  for (std::size_t begin = 0; begin < paths.size(); begin += page) {
    const auto first = paths.begin() + static_cast<std::ptrdiff_t>(begin);
    const std::vector<std::string> group(first, first + static_cast<std::ptrdiff_t>(std::min(page, paths.size() - begin)));
    auto report = projects::apply_review(store, copy->id, review->id, group);
    if (!report || report->outcome != projects::ApplyOutcome::Applied) {
      state.SkipWithError(report ? report->error.value_or("a request did not finish").c_str()
                                 : report.error().display().c_str());
      return std::nullopt;
    }
  }
  return AppliedCopy{std::move(*copy), review->id};
}

void ApplyInThirtyRequests(benchmark::State& state) {
  Fixture& f = fixture();
  OpenStore open(f.fresh("store"));
  if (!f.error.empty() || !open.store) return state.SkipWithError((f.error + open.error).c_str());
  for (auto _ : state) {
    if (!applied_in_pages(state, *open.store, (kEdited + kAdded) / 30, true)) return;
  }
}

// What is read of a copy applied in 30 requests: its report, its review
// once (the reference), or the stamp that tells whether its report changed.
enum class Read { kReport, kReview, kStamp };

void ReadAppliedCopy(benchmark::State& state, Read read) {
  Fixture& f = fixture();
  OpenStore open(f.fresh("store"));
  if (!f.error.empty() || !open.store) return state.SkipWithError((f.error + open.error).c_str());
  auto applied = applied_in_pages(state, *open.store, (kEdited + kAdded) / 30, false);
  if (!applied) return;
  for (auto _ : state) {
    if (read == Read::kReport) {
      auto last = projects::last_apply_report(*open.store, applied->copy.id);
      if (!last || !*last || (*last)->applied.size() != kEdited + kAdded) {
        return state.SkipWithError("the report does not hold every applied path");
      }
    } else if (read == Read::kStamp) {
      auto stamp = projects::last_apply_stamp(*open.store, applied->copy.id);
      if (!stamp) return state.SkipWithError(stamp.error().display().c_str());
      benchmark::DoNotOptimize(*stamp);
    } else {
      auto review = projects::read_review(*open.store, applied->copy.id, applied->review);
      if (!review) return state.SkipWithError(review.error().display().c_str());
    }
  }
}

void LastApplyReport(benchmark::State& state) { ReadAppliedCopy(state, Read::kReport); }
void ReadReview(benchmark::State& state) { ReadAppliedCopy(state, Read::kReview); }
void LastApplyStamp(benchmark::State& state) { ReadAppliedCopy(state, Read::kStamp); }

void GitApply(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = f.fresh("applied");
    if (!sh(fmt::format("cp -a {} {}", f.repo, target))) return state.SkipWithError("cp -a failed");
    // The user's folder is on the disk, as the one an apply writes to is.
    if (!sh(fmt::format("sync -f {}", target))) return state.SkipWithError("sync failed");
    state.ResumeTiming();
    if (!sh(fmt::format("cd {} && git apply {}", target, f.patch))) return state.SkipWithError("git apply failed");
  }
}

// A plain folder of 100,000 files, made once.
const std::string& oversized_folder() {
  static const std::string folder = [] {
    const std::string path = fixture().tmp / "oversized";
    for (int d = 0; d < 1000; ++d) {
      const std::string sub = fmt::format("{}/d{:03}", path, d);
      std::filesystem::create_directories(sub);
      for (int f = 0; f < 100; ++f) write(fmt::format("{}/f{:03}.txt", sub, f), "x\n");
    }
    return path;
  }();
  return folder;
}

void RefuseOversized(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string& folder = oversized_folder();
  OpenStore open(f.fresh("store"));
  if (!open.store) return state.SkipWithError(open.error.c_str());
  for (auto _ : state) {
    const std::string workspace = f.fresh("ws");
    auto copy = projects::prepare_copy(*open.store, folder, workspace, "bench");
    if (copy) return state.SkipWithError("the folder was copied");
    if (std::filesystem::exists(workspace)) return state.SkipWithError("the refused copy was left behind");
  }
}

void FindOversized(benchmark::State& state) {
  const std::string& folder = oversized_folder();
  for (auto _ : state) {
    if (!sh(fmt::format("find {} | wc -l", folder))) return state.SkipWithError("find failed");
  }
}

}  // namespace
}  // namespace bench

BENCHMARK(bench::Prepare)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bench::CpA)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bench::GitWorktreeAdd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bench::Review)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bench::GitStatus)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bench::GitDiff)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bench::Apply)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bench::GitApply)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bench::ApplyInThirtyRequests)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bench::LastApplyReport)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(bench::ReadReview)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(bench::LastApplyStamp)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(bench::RefuseOversized)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bench::FindOversized)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();

// A run's skill projection on the library a new host has: the 28 built-in
// workflows installed and enabled at start. One figure is the whole
// projection into a fresh run folder (every enabled skill read back and
// verified, then copied with its manifest, and the instruction text); the
// other is the verified reads alone, as the workflow tool makes them. The
// projection of a confined run, a view of a library prepared once per
// selection, is measured beside the copies; it takes the packages its last
// projection read while their watch reports no change (where no watch can be
// set, while their files' status is as it was: then the first projections
// after the install read them anew, until the files' times are two seconds
// old, and the fixture waits that long). The folder's removal after each
// projection is not counted.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "executor/startup.h"
#include "host/host.h"
#include "host_skills/projection.h"
#include "host_skills/reconcile.h"
#include "zintu/store/command_rules.h"
#include "zintu/test_support/temp_dir.h"

namespace bench {
namespace {

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wall_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A host in a temporary data folder with its built-in workflows reconciled.
struct DefaultLibraryHost {
  zintu::test_support::TempDir tmp;
  zintu::executor::Service service;
  std::shared_ptr<zintu::host::Host> host;
  std::string error;

  DefaultLibraryHost() {
    auto opened = zintu::executor::open_host(
        tmp.path() / "data",
        std::shared_ptr<const zintu::store::Rules>(std::shared_ptr<void>(), &zintu::store::command_rules()));
    if (!opened) {
      error = opened.error().report();
      return;
    }
    service = std::move(*opened);
    host = service.host;
    if (auto ok = zintu::host_skills::reconcile_builtin_workflows(*service.skills, *host); !ok)
      error = ok.error().report();
    std::this_thread::sleep_for(service.skills->clock().stamp_settling() + std::chrono::milliseconds(100));
  }
};

void ProjectDefaultSkills(benchmark::State& state, bool view) {
  DefaultLibraryHost fixture;
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  const std::filesystem::path runs = fixture.tmp.path() / "runs";
  std::filesystem::create_directory(runs);
  double cpu = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::filesystem::path run = runs / "run";
    std::filesystem::create_directory(run);
    const double wall_begin = wall_ms();
    const double cpu_begin = thread_cpu_ms();
    std::expected<std::optional<std::string>, zintu::AppError> projected = std::nullopt;
    if (view) {
      auto viewed = zintu::host_skills::project_skill_view(*fixture.service.skills, *fixture.host, "", run / "skills");
      if (!viewed) projected = std::unexpected(std::move(viewed.error()));
      else if (*viewed) projected = std::move((*viewed)->projection.text);
    } else {
      auto copied =
          zintu::host_skills::project_skills_into_run_dir(*fixture.service.skills, *fixture.host, "", run / "skills");
      if (!copied) projected = std::unexpected(std::move(copied.error()));
      else if (*copied) projected = std::move((*copied)->text);
    }
    cpu += thread_cpu_ms() - cpu_begin;
    state.SetIterationTime((wall_ms() - wall_begin) / 1000.0);
    if (!projected || !*projected) {
      state.SkipWithError(projected ? "nothing was projected" : projected.error().report().c_str());
      return;
    }
    bytes = (*projected)->size();
    state.PauseTiming();
    std::filesystem::remove_all(run);
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void CollectDefaultSkills(benchmark::State& state) {
  DefaultLibraryHost fixture;
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  double cpu = 0;
  std::size_t skills = 0;
  for (auto _ : state) {
    const double wall_begin = wall_ms();
    const double cpu_begin = thread_cpu_ms();
    auto guard = fixture.service.skills->lock();
    if (!guard) {
      state.SkipWithError("the skills lock is poisoned");
      return;
    }
    auto selected = zintu::host_skills::collect_selected_skills(*fixture.service.skills, *fixture.host);
    cpu += thread_cpu_ms() - cpu_begin;
    state.SetIterationTime((wall_ms() - wall_begin) / 1000.0);
    if (!selected) {
      state.SkipWithError(selected.error().report().c_str());
      return;
    }
    skills = selected->size();
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["skills"] = static_cast<double>(skills);
}

BENCHMARK_CAPTURE(ProjectDefaultSkills, copies, false)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK_CAPTURE(ProjectDefaultSkills, view, true)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK(CollectDefaultSkills)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace
}  // namespace bench

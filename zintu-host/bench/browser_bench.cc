// The browser worker with real Chromium (Debian's chromium, run headless
// through a wrapper as the tests run it) on a real host in this process, its
// pages from the tests' loopback site, each figure beside its reference in
// the same run:
// - Chrome's processor time per 5 seconds with 1 and with 12 idle pages that
//   nobody watches, beside the same Chromium with the same pages opened by a
//   DevTools client of its own;
// - a Snapshot of a window while three pages of another profile hang (two
//   spinning, one showing an alert), each with an operation waiting on it,
//   beside the same Snapshot with nothing hung;
// - the pictures per second of a page a viewer watches, beside a DevTools
//   client of its own asking the same Chromium for one every 100
//   milliseconds.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "browser/pages.h"
#include "browser/worker.h"
#include "executor/startup.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/reports.h"
#include "host/state.h"
#include "native_panes/pane_registry.h"
#include "zintu/chrome/chrome.h"
#include "zintu/devtools/pipe.h"
#include "zintu/json/writer.h"
#include "zintu/os/spawn.h"
#include "zintu/store/command_rules.h"
#include "zintu/test_support/temp_dir.h"

extern char** environ;

namespace bench {
namespace {

using zintu::Uuid;
using zintu::commands::Action;
using Op = zintu::commands::BrowserOperation;
using Clock = std::chrono::steady_clock;
namespace browser = zintu::browser;
namespace fs = std::filesystem;

constexpr auto kMeasured = std::chrono::seconds(5);

// The processor time, user and system, of every process below this one
// except `skip` and its own, in seconds.
double descendants_cpu(pid_t skip) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> ticks;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double used = 0;
    pid_t ppid = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 4) ppid = std::atoi(field.c_str());
      if (i == 14 || i == 15) used += std::stod(field);
    }
    parent[pid] = ppid;
    ticks[pid] = used;
  }
  ::closedir(proc);
  const pid_t self = ::getpid();
  double total = 0;
  for (const auto& [pid, used] : ticks) {
    bool below = false;
    for (pid_t up = parent[pid]; up > 1; up = parent.contains(up) ? parent[up] : 0) {
      if (up == skip) break;
      if (up == self) {
        below = pid != skip;
        break;
      }
    }
    if (below) total += used;
  }
  return total / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The tests' loopback site and the headless wrapper around Debian's
// chromium, named by ZINTU_CHROME while it lives.
class Setting {
 public:
  Setting() {
    if (!fs::exists("/usr/bin/chromium")) return;
    const fs::path wrapper = tmp_.path("chrome");
    {
      std::ofstream out(wrapper);
      out << "#!/bin/sh\nexec chromium --headless --disable-gpu --no-first-run --disable-background-networking "
             "--disable-component-update --disable-sync"
          << (::geteuid() == 0 ? " --no-sandbox" : "") << " \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    ::setenv("ZINTU_CHROME", wrapper.c_str(), 1);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    zintu::UniqueFd read_end(out[0]), write_end(out[1]);
    zintu::os::SpawnRequest site;
    site.program = "/usr/bin/env";
    site.argv = {"env", "python3", ZINTU_BROWSER_SITE, tmp_.path("site.log")};
    for (char** e = environ; *e != nullptr; ++e) site.envp.emplace_back(*e);
    site.stdio[1] = zintu::os::Descriptor{write_end.get()};
    site_pid_ = zintu::os::spawn(site).value_or(-1);
    write_end.reset();
    std::string line;
    char c = 0;
    while (::read(read_end.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    port_ = std::atoi(line.c_str());
  }
  ~Setting() {
    if (site_pid_ > 0) {
      ::kill(site_pid_, SIGKILL);
      ::waitpid(site_pid_, nullptr, 0);
    }
    ::unsetenv("ZINTU_CHROME");
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  bool ready() const { return port_ > 0; }
  pid_t site_pid() const { return site_pid_; }
  std::string page(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string dir(const std::string& name) const { return tmp_.path(name); }

 private:
  zintu::test_support::TempDir tmp_;
  pid_t site_pid_ = -1;
  int port_ = 0;
};

// Whether the setting is there; the benchmark is skipped when it is not.
bool ready(benchmark::State& state, const Setting& setting) {
  if (!setting.ready()) state.SkipWithError("chromium or the site is missing (scripts/install-deps --test)");
  return setting.ready();
}

// A host on a fresh data directory with its browser worker running, driven
// as the host loop drives it: each command committed, its browser effect
// queued, its result awaited.
class BrowserHost {
 public:
  explicit BrowserHost(const std::string& data_dir) {
    auto opened = zintu::executor::open_host(
        data_dir, std::shared_ptr<const zintu::store::Rules>(std::shared_ptr<void>(), &zintu::store::command_rules()));
    if (!opened) return;
    service_ = std::move(*opened);
    auto sender = browser::start_browser_worker(service_.host, service_.native_panes);
    if (!sender) return;
    sender_.emplace(std::move(*sender));
    if (auto state = zintu::host::shared_app_state(*service_.host)) desktop_ = (*state)->desktops.front().id;
  }
  ~BrowserHost() {
    if (!sender_) return;
    (void)browser::stop_browser_worker(*sender_);
    sender_->join_worker(std::chrono::seconds(30));
  }
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  bool ready() const { return sender_.has_value(); }
  zintu::native_panes::NativePanes& panes() { return *service_.native_panes; }

  Uuid profile() {
    auto r = commit(Action{Action::CreateProfile{.desktop = desktop_, .name = "Work"}});
    return r && !r->created.empty() ? r->created[0].id() : Uuid{};
  }
  // A window of the profile, opened and navigated to `url`; none on failure.
  std::optional<Uuid> window(const Uuid& profile, const std::string& url) {
    auto r = commit(Action{Action::OpenWindow{.desktop = desktop_,
                                              .kind = zintu::domain::WindowKind::Browser,
                                              .title = "Web",
                                              .placement = {0, 0, 640, 480},
                                              .profile = profile}});
    if (!r || r->created.empty() || !hand_over_and_wait(r->id)) return std::nullopt;
    const Uuid window = r->created[0].id();
    if (!operate(window, Op{Op::Navigate{.url = url}})) return std::nullopt;
    return window;
  }
  // The operation's result.
  std::expected<zintu::json::Array, zintu::AppError> operate(const Uuid& window, Op operation) {
    auto r = commit(Action{Action::BrowserOperation{.window = window, .operation = std::move(operation)}});
    if (!r) return std::unexpected(r.error());
    return hand_over_and_wait(r->id);
  }

 private:
  // The browser effects queued so far go to the worker as the host loop hands
  // them over; then the command's result.
  std::expected<zintu::json::Array, zintu::AppError> hand_over_and_wait(const Uuid& command) {
    {
      std::lock_guard lock(commit_mu_);
      for (zintu::host::PendingEffect& pending : service_.host->pending_effects.take()) {
        using Effect = zintu::commands::Effect;
        std::expected<void, zintu::AppError> queued;
        if (const auto* open = std::get_if<Effect::OpenBrowser>(&pending.effect.v)) {
          queued = browser::open_browser_window(*sender_, open->window, pending.principal, pending.command);
        } else if (std::holds_alternative<Effect::BrowserOperation>(pending.effect.v)) {
          queued = browser::queue_browser_operation(*sender_, std::move(pending));
        }
        if (!queued) return std::unexpected(queued.error());
      }
    }
    return zintu::host::wait_operation_result(*service_.host, command, std::chrono::seconds(30));
  }

  std::expected<zintu::commands::Receipt, zintu::AppError> commit(Action action) {
    std::lock_guard lock(commit_mu_);
    return zintu::host::execute_command(*service_.host, zintu::domain::Principal::user(),
                                        zintu::commands::CommandEnvelope::create(std::move(action)));
  }
  zintu::executor::Service service_;
  std::optional<browser::BrowserSender> sender_;
  Uuid desktop_;
  std::mutex commit_mu_;
};

zintu::json::Value params(std::initializer_list<std::pair<std::string_view, zintu::json::Value>> members) {
  zintu::json::Object object;
  for (const auto& [key, value] : members) object.push_back(std::string(key), value);
  return zintu::json::Value(std::move(object));
}

// A Chromium of its own with `count` pages at `url`, opened as the host
// opens them: a new window, attached, its page events on, its viewport set.
struct OwnChrome {
  OwnChrome(const std::string& data_dir, int count, const std::string& url) {
    auto launched = zintu::chrome::launch_chrome(data_dir, zintu::new_id());
    if (!launched) return;
    process.emplace(std::move(*launched));
    auto& connection = process->connection();
    for (int i = 0; i < count; ++i) {
      auto target = zintu::devtools::devtools_request(
          connection, std::nullopt, "Target.createTarget",
          params({{"url", zintu::json::Value(url)}, {"newWindow", true}, {"width", 1280}, {"height", 720}}));
      const zintu::json::Value* id = target && target->if_object() ? target->as_object().find("targetId") : nullptr;
      if (id == nullptr) return;
      auto attached = zintu::devtools::devtools_request(connection, std::nullopt, "Target.attachToTarget",
                                                        params({{"targetId", *id}, {"flatten", true}}));
      const zintu::json::Value* s = attached && attached->if_object() ? attached->as_object().find("sessionId") : nullptr;
      if (s == nullptr || !s->is_string()) return;
      session = std::string(s->as_string().view());
      if (!zintu::devtools::devtools_request(connection, session, "Page.enable", params({})) ||
          !zintu::devtools::devtools_request(
              connection, session, "Emulation.setDeviceMetricsOverride",
              params({{"width", 1280}, {"height", 720}, {"deviceScaleFactor", 1}, {"mobile", false}}))) {
        return;
      }
    }
    opened = true;
  }
  std::optional<zintu::chrome::BrowserProcess> process;
  std::string session;
  bool opened = false;
};

// Chrome's processor time over the measured 5 seconds, after a settling second.
double chrome_cpu_over_measure(pid_t site) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = descendants_cpu(site);
  std::this_thread::sleep_for(kMeasured);
  return descendants_cpu(site) - before;
}

void IdlePages(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Setting setting;
    if (!ready(state, setting)) return;
    double alone = 0;
    {
      OwnChrome own(setting.dir("own"), count, setting.page("/b.html"));
      if (!own.opened) {
        state.SkipWithError("Chromium alone did not open its pages");
        return;
      }
      alone = chrome_cpu_over_measure(setting.site_pid());
    }
    BrowserHost host(setting.dir("data"));
    if (!host.ready()) {
      state.SkipWithError("the host did not start");
      return;
    }
    const Uuid profile = host.profile();
    for (int i = 0; i < count; ++i) {
      if (!host.window(profile, setting.page("/b.html"))) {
        state.SkipWithError("a window did not open");
        return;
      }
    }
    const double hosted = chrome_cpu_over_measure(setting.site_pid());
    state.counters["chrome_cpu_s"] = hosted;
    state.counters["alone_cpu_s"] = alone;
    state.counters["ratio"] = alone > 0 ? hosted / alone : 0;
  }
}
BENCHMARK(IdlePages)->Arg(1)->Arg(12)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 15 Snapshots of `window` one after another: the milliseconds each took.
std::vector<double> snapshots(BrowserHost& host, const Uuid& window) {
  std::vector<double> took;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    if (!host.operate(window, Op{Op::Snapshot{}})) return {};
    took.push_back(ms_since(start));
  }
  return took;
}

void SnapshotBesideHungPages(benchmark::State& state) {
  for (auto _ : state) {
    Setting setting;
    if (!ready(state, setting)) return;
    BrowserHost host(setting.dir("data"));
    if (!host.ready()) {
      state.SkipWithError("the host did not start");
      return;
    }
    const auto fine = host.window(host.profile(), setting.page("/b.html"));
    const Uuid troubled = host.profile();
    std::vector<Uuid> hung;
    for (const char* path : {"/spin.html", "/spin.html", "/alert.html"}) {
      if (auto w = host.window(troubled, setting.page(path))) hung.push_back(*w);
    }
    if (!fine || hung.size() != 3) {
      state.SkipWithError("a window did not open");
      return;
    }
    const std::vector<double> idle = snapshots(host, *fine);
    // Once they hang, each hung page has an operation waiting on it all the time.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::atomic<bool> done{false};
    std::atomic<int> hung_answers{0};
    std::vector<std::jthread> pressing;
    for (const Uuid& window : hung) {
      pressing.emplace_back([&, window] {
        while (!done) {
          const auto asked = Clock::now();
          (void)host.operate(window, Op{Op::Evaluate{.script = "document.title"}});
          ++hung_answers;
          // The dialog's page answers at once: it is asked again a little later.
          if (Clock::now() - asked < std::chrono::seconds(1)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<double> beside = snapshots(host, *fine);
    done = true;
    pressing.clear();
    if (idle.empty() || beside.empty()) {
      state.SkipWithError("a Snapshot failed");
      return;
    }
    state.counters["idle_p50_ms"] = median(idle);
    state.counters["beside_hung_p50_ms"] = median(beside);
    state.counters["beside_hung_max_ms"] = *std::max_element(beside.begin(), beside.end());
    state.counters["ratio_p50"] = median(beside) / median(idle);
    state.counters["hung_answers"] = hung_answers.load();
  }
}
BENCHMARK(SnapshotBesideHungPages)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void WatchedFrames(benchmark::State& state) {
  for (auto _ : state) {
    Setting setting;
    if (!ready(state, setting)) return;
    double own_rate = 0;
    {
      OwnChrome own(setting.dir("own"), 1, setting.page("/b.html"));
      if (!own.opened) {
        state.SkipWithError("Chromium alone did not open its page");
        return;
      }
      int taken = 0;
      const auto start = Clock::now();
      for (auto next = start; Clock::now() - start < kMeasured; next += std::chrono::milliseconds(100)) {
        std::this_thread::sleep_until(next);
        if (zintu::devtools::devtools_request(own.process->connection(), own.session, "Page.captureScreenshot",
                                              params({{"format", "jpeg"}, {"quality", 65}}))) {
          ++taken;
        }
      }
      own_rate = taken / std::chrono::duration<double>(Clock::now() - start).count();
    }
    BrowserHost host(setting.dir("data"));
    const auto window = host.ready() ? host.window(host.profile(), setting.page("/b.html")) : std::nullopt;
    if (!window) {
      state.SkipWithError("the window did not open");
      return;
    }
    // A viewer looks at the pane every half second; each picture stored is counted.
    int frames = 0;
    std::optional<Clock::time_point> last;
    Clock::time_point looked{};
    const auto start = Clock::now();
    while (Clock::now() - start < kMeasured) {
      if (Clock::now() - looked >= std::chrono::milliseconds(500)) {
        auto guard = zintu::native_panes::lock_table(host.panes().browser_mu);
        zintu::native_panes::want_browser_pane_locked(host.panes(), *window);
        looked = Clock::now();
      }
      auto pane = zintu::native_panes::browser_pane(host.panes(), *window);
      if (pane && pane->picture() && (!last || pane->captured_at != *last)) {
        if (last) ++frames;
        last = pane->captured_at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.counters["watched_fps"] = frames / std::chrono::duration<double>(kMeasured).count();
    state.counters["own_client_fps"] = own_rate;
    state.counters["ratio"] = own_rate > 0 ? state.counters["watched_fps"] / own_rate : 0;
  }
}
BENCHMARK(WatchedFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();

/*
 * Sets up a host with its store, a Chromium started through a wrapper script and a Python test
 * site, and drives the browser worker by hand from the test's own thread. Tests create a profile,
 * commit a window, which also takes its effect off the host's queue, and then hand work to the
 * worker through the opening and operation helpers. Outcomes are read back from the host's
 * operation results by command id. Reading an outcome only waits, so work that needs several
 * passes must be settled first. The worker uses the host, so it is built last and destroyed first.
 */
#include "browser_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "browser/chrome_events.h"
#include "computer/access.h"
#include "host/reports.h"
#include "host/state.h"
#include "zintu/devtools/pipe.h"
#include "zintu/json/writer.h"
#include "zintu/os/io.h"
#include "zintu/os/spawn.h"

extern char** environ;

namespace zintu::browser::testing {

namespace fs = std::filesystem;
using commands::Action;
using domain::Principal;

void BrowserTest::SetUp() {
  // The hold flags are the process's: nothing of an earlier test may hold the browsers.
  computer::set_browser_user_hold(false);
  computer::set_browsers_paused(false);
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps --test)";
  RealHostTest::SetUp();
  wrapper_ = tmp_.path() / "chrome";
  // Chromium refuses to run as root with its sandbox on, so only root gets the extra flag.
  const std::string sandbox = ::geteuid() == 0 ? " --no-sandbox" : "";
  // The environment file is overwritten at every start, so it shows the latest Chrome's. With exec
  // the shell's pid becomes the browser's, so a signal to the started pid does not stop at a
  // waiting shell.
  host::testing::write_file(wrapper_,
                            "#!/bin/sh\nenv > '" + (tmp_.path() / "chrome-env").native() +
                                "'\nexec chromium --headless --disable-gpu --no-first-run "
                                "--disable-background-networking --disable-component-update --disable-sync" +
                                sandbox + " \"$@\"\n",
                            0700);
  chrome_.emplace("ZINTU_CHROME", wrapper_.native());

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd read_end(out[0]), write_end(out[1]);
  os::SpawnRequest site;
  site.program = "/usr/bin/env";
  site.argv = {"env", "python3", ZINTU_HOST_FAKES "/browser_site.py", (tmp_.path() / "site.log").native()};
  for (char** e = environ; *e != nullptr; ++e) site.envp.emplace_back(*e);
  site.stdio[1] = os::Descriptor{write_end.get()};
  auto pid = os::spawn(site);
  ASSERT_TRUE(pid);
  site_pid_ = *pid;
  // The test's own copy must go: while it is open, a site that dies before printing its port would
  // leave the read below waiting for an end of file that cannot come.
  write_end.reset();
  std::string line;
  char c = 0;
  while (::read(read_end.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  port_ = std::atoi(line.c_str());
  ASSERT_GT(port_, 0) << "the site did not start";
  worker_ = std::make_unique<BrowserWorkerState>(host_, service_.native_panes);
}

void BrowserTest::TearDown() {
  worker_.reset();  // kills the Chromes
  // TearDown also runs after a skipped or failed SetUp, when the pid may still be -1, and kill()
  // with -1 would signal every process this user may signal.
  if (site_pid_ > 0) {
    ::kill(site_pid_, SIGKILL);
    int status = 0;
    ::waitpid(site_pid_, &status, 0);
  }
  chrome_.reset();
  computer::set_browser_user_hold(false);
  computer::set_browsers_paused(false);
  RealHostTest::TearDown();
}

Uuid BrowserTest::create_profile(std::optional<Uuid> desktop) {
  const commands::Receipt r =
      commit(Principal::user(), Action{Action::CreateProfile{.desktop = desktop.value_or(desktop_), .name = "Work"}});
  EXPECT_EQ(r.created.size(), 1u);
  return r.created.empty() ? Uuid{} : r.created[0].id();
}

// The effect is taken and dropped, so the page stays closed until open() is called, and a later
// operate() or start() finds only its own effect in the queue. A commit that created nothing gives
// a default Uuid.
Opened BrowserTest::commit_window(const Uuid& profile, std::optional<Uuid> desktop) {
  const Uuid on = desktop.value_or(desktop_);
  const commands::Receipt r = commit(Principal::user(), Action{Action::OpenWindow{.desktop = on,
                                                                                  .kind = domain::WindowKind::Browser,
                                                                                  .title = "Web",
                                                                                  .placement = {0, 0, 640, 480},
                                                                                  .profile = profile}});
  EXPECT_EQ(r.created.size(), 1u);
  EXPECT_EQ(host_->pending_effects.take().size(), 1u);
  return {r.created.empty() ? Uuid{} : r.created[0].id(), r.id};
}

std::string BrowserTest::open(const Uuid& window, Principal who) {
  const Uuid command = new_id();
  EXPECT_TRUE(host_->operation_results.open(command, 1));
  open_browser_page(*worker_, {.window = window, .principal = who, .command = command});
  return result_of(command);
}

Uuid BrowserTest::start(const Uuid& window, commands::BrowserOperation operation, Principal who) {
  auto r = run(Principal::user(), Action{Action::BrowserOperation{.window = window, .operation = operation}});
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return Uuid{};
  std::vector<host::PendingEffect> effects = host_->pending_effects.take();
  EXPECT_EQ(effects.size(), 1u);
  if (effects.empty()) return Uuid{};
  // The commit is the user's; only the effect carries `who`, so what that principal may do is
  // decided in the worker and not at the commit.
  effects[0].principal = who;
  run_browser_operation(*worker_, effects[0]);
  return r->id;
}

// Unlike in start(), a refused commit is returned as text and does not fail the test, so a test
// can compare the refusal itself.
std::string BrowserTest::operate(const Uuid& window, commands::BrowserOperation operation, Principal who) {
  auto r = run(Principal::user(), Action{Action::BrowserOperation{.window = window, .operation = operation}});
  if (!r) return "refused: " + r.error().text();
  std::vector<host::PendingEffect> effects = host_->pending_effects.take();
  EXPECT_EQ(effects.size(), 1u);
  if (effects.empty()) return "no effect";
  effects[0].principal = who;
  run_browser_operation(*worker_, effects[0]);
  // result_of() does not tend the worker, so an operation waiting for Chrome would make no
  // progress there.
  EXPECT_TRUE(settle(window));
  return result_of(r->id);
}

std::string BrowserTest::run_effect(commands::Effect effect, Principal who) {
  const Uuid command = new_id();
  EXPECT_TRUE(host_->operation_results.open(command, 1));
  run_browser_operation(*worker_, {.effect = std::move(effect), .command = command, .principal = who});
  EXPECT_TRUE(settle());
  return result_of(command);
}

void BrowserTest::tend() {
  catch_up(*worker_);
  start_waiting_operations(*worker_);
}

bool BrowserTest::settle(std::optional<Uuid> window) {
  return host::testing::eventually([&] {
    tend();
    return window ? !worker_->operations.contains(*window) : !operations_unfinished(*worker_);
  });
}

std::string BrowserTest::result_of(const Uuid& command) {
  auto result = host::wait_operation_result(*host_, command, std::chrono::seconds(30));
  if (!result) return "error: " + result.error().text();
  // A command with other than one result keeps the whole list behind a prefix, so it cannot pass
  // for a single outcome in a comparison.
  if (result->size() != 1) return "results: " + json::to_text(json::Value(*result));
  return json::to_text((*result)[0]);
}

std::string BrowserTest::evaluate(const Uuid& window, const std::string& script) {
  // Kept by the handler too: it may be told after this gave up.
  auto value = std::make_shared<std::optional<RequestOutcome>>();
  evaluate_in_page(*worker_, window, script, [value](BrowserWorkerState&, RequestOutcome outcome) { *value = std::move(outcome); });
  // Only the replies are read: an ended Chrome is left for the worker's
  // own pass, or the next open, to notice.
  if (!host::testing::eventually([&] {
        for (auto& [profile, process] : worker_->browsers) (void)devtools::devtools_drain(process.connection());
        handle_chrome_messages(*worker_);
        expire_awaited_replies(*worker_, std::chrono::steady_clock::now());
        return value->has_value();
      })) {
    return "no answer";
  }
  return **value ? json::to_text(***value) : "error: " + (*value)->error().text();
}

bool BrowserTest::shows(const Uuid& window, const std::string& path) {
  // The script yields false until the page has loaded and then the path, so an unfinished page,
  // another path or an error text just leads to another try.
  return host::testing::eventually([&] {
    return evaluate(window, "document.readyState === 'complete' && location.pathname") ==
           json::to_text(json::Value(path));
  });
}

void BrowserTest::watch(const Uuid& window) {
  auto guard = native_panes::lock_table(service_.native_panes->browser_mu);
  native_panes::want_browser_pane_locked(*service_.native_panes, window);
}

std::string BrowserTest::site_log() const { return host::testing::read_file(tmp_.path() / "site.log"); }

std::string BrowserTest::chrome_environment() const {
  return host::testing::read_file(tmp_.path() / "chrome-env");
}

}  // namespace zintu::browser::testing

#pragma once
// Browser pages on a real host with real Chromium: the host's store holds the
// windows (committed through command execution), Chrome is Debian's
// chromium started through a wrapper that records its environment and runs
// it headless, and the pages come from the loopback test site, which logs
// what reaches them.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../host_projects/real_host.h"
#include "browser/operations.h"
#include "browser/pages.h"
#include "zintu/test_support/env.h"

namespace zintu::browser::testing {

struct Opened {
  Uuid window;
  Uuid command;
};

class BrowserTest : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  //! A browser profile of `desktop` (the home desktop when none) owned by its main agent.
  Uuid create_profile(std::optional<Uuid> desktop = std::nullopt);
  //! Commits a browser window of the profile's desktop and takes its OpenBrowser effect.
  [[nodiscard]] Opened commit_window(const Uuid& profile, std::optional<Uuid> desktop = std::nullopt);
  //! Opens the window's page for `who`, as the loop hands it over with a command.
  std::string open(const Uuid& window, domain::Principal who = domain::Principal::user());
  //! Commits `operation` on the window as the user and runs its effect for
  //! `who`, until the window's operations have finished.
  std::string operate(const Uuid& window, commands::BrowserOperation operation,
                      domain::Principal who = domain::Principal::user());
  //! Commits `operation` on the window as the user and hands its effect for
  //! `who` to the worker, without waiting: its command.
  Uuid start(const Uuid& window, commands::BrowserOperation operation, domain::Principal who = domain::Principal::user());
  //! What the worker does between messages, once.
  void tend();
  //! Tends the worker until the operations of `window` (of every window
  //! when none is given) have finished; whether they did.
  bool settle(std::optional<Uuid> window = std::nullopt);
  //! Runs a hand-made effect under a fresh command.
  std::string run_effect(commands::Effect effect, domain::Principal who);
  //! The outcome recorded for `command`, as one line.
  std::string result_of(const Uuid& command);
  //! Evaluates `script` in the window's page, as one line.
  std::string evaluate(const Uuid& window, const std::string& script);
  //! Waits until the window's page shows `path` of the site, fully loaded.
  bool shows(const Uuid& window, const std::string& path);

  //! A viewer looks at the window's pane now.
  void watch(const Uuid& window);

  std::string site(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string site_log() const;
  //! The environment the wrapper saw when it last started Chrome.
  std::string chrome_environment() const;

  std::unique_ptr<BrowserWorkerState> worker_;
  std::optional<test_support::EnvVar> chrome_;
  std::filesystem::path wrapper_;

 private:
  pid_t site_pid_ = -1;
  int port_ = 0;
};

}  // namespace zintu::browser::testing

/*
 * Checks how a directive string becomes a level per target, when log colour is used, what text the
 * follow-up failure helpers write, and how logging is installed for the process. The first two
 * tests run tables of inputs through one call each. The third hands the helpers a logger of its
 * own that writes to a string, so it leaves the process's logging alone. The last goes through the
 * installed logging, which is global state, so its steps must run in order: log before, install,
 * log after, install again.
 */
#include "process/logging.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace zintu::process::logging_test {
namespace {

// The longest matching target wins wherever it stands in the list, and a target matches by whole
// `::` segments. With "info,zintu_host::remote=debug", zintu_host::remote::session gets debug, but
// zintu_host::remote_files shares only the letters and falls back to info.
TEST(LogFilterTest, DirectivesChooseLevels) {
  struct Case {
    std::string directives;
    std::string target;
    spdlog::level::level_enum want;
  };
  // A target without a level means trace, and no directives at all mean info. Entries that can't
  // be read are dropped without failing the rest: "error,x=loud,=debug,," leaves only error, so x
  // gets error. Of two entries for the same target the later counts.
  const Case cases[] = {
      {"", "zintu_host::serve", spdlog::level::info},
      {"debug", "zintu_host::serve", spdlog::level::debug},
      {"WARN", "anything", spdlog::level::warn},
      {"info,zintu_host::remote=debug", "zintu_host::remote", spdlog::level::debug},
      {"info,zintu_host::remote=debug", "zintu_host::remote::session", spdlog::level::debug},
      {"info,zintu_host::remote=debug", "zintu_host::remote_files", spdlog::level::info},
      {"info,zintu_host::remote=debug", "zintu_host::runtime", spdlog::level::info},
      {"zintu_host=error,zintu_host::runtime=trace", "zintu_host::runtime", spdlog::level::trace},
      {"zintu_host::runtime=trace,zintu_host=error", "zintu_host::runtime", spdlog::level::trace},
      {"zintu_host::runtime=trace,zintu_host=error", "zintu_host::serve", spdlog::level::err},
      {"zintu_host::serve", "zintu_host::serve", spdlog::level::trace},
      {" error , zintu_host::serve = off ", "zintu_host::serve", spdlog::level::off},
      {"error,x=loud,=debug,,", "x", spdlog::level::err},
      {"x=debug,x=warn", "x", spdlog::level::warn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.directives).level_for(c.target), c.want) << c.directives << " / " << c.target;
  }
}

// An empty NO_COLOR counts as unset, so {"", true} still wants colour; "1" turns it off even on a
// terminal.
TEST(LogFilterTest, ColourOnlyOnTerminalWithoutNoColor) {
  struct Case {
    std::optional<std::string> no_color;
    bool terminal;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {"", true, true},          {"1", true, false},
      {std::nullopt, false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      return name == "NO_COLOR" ? c.no_color : std::nullopt;
    };
    EXPECT_EQ(log_colour(env, c.terminal), c.want) << c.no_color.value_or("unset") << " " << c.terminal;
  }
}

TEST(FollowUpLogTest, ErrorEventsWithTheirFieldsOrNothing) {
  const Uuid task = *Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f");
  const Uuid other = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  // No time in the pattern, so that the output can be compared as an exact string.
  sink->set_pattern("%l %n: %v");
  spdlog::logger log("zintu_host::runtime", sink);

  // With the level off the helper must write nothing, which also leaves the stream empty for the
  // full comparison at the end.
  log.set_level(spdlog::level::off);
  log_channel_wake_failure(task, "boom", &log);
  EXPECT_EQ(out.str(), "");

  log.set_level(spdlog::level::err);
  log_parent_wake_failure(task, "no parent", &log);
  log_channel_wake_failure(task, "boom", &log);
  log_chat_notice_failure(task, other, "queue full", &log);
  EXPECT_EQ(out.str(),
            "error zintu_host::runtime: Committed work cancellation could not wake its parent "
            "task=6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f error=no parent\n"
            "error zintu_host::runtime: Committed channel post could not wake its members "
            "channel=6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f error=boom\n"
            "error zintu_host::runtime: Peer message was saved but its chat notice could not be queued "
            "recipient=6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f message=11111111-2222-4333-8444-555555555555 "
            "error=queue full\n");
}

// Installs the process's logging once; no other test of this program does.
TEST(LoggingTest, InstalledOnceAndFiltered) {
  log_target("zintu_host::before")->error("dropped before installation");
  // Static because the sink keeps a reference to the stream, and the installed logging may hold
  // the sink after this test returns.
  static std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out, /*force_flush=*/true);
  ASSERT_TRUE(install_logging_to(sink, LogFilter::parse("warn,zintu_host::runtime=debug")));

  log_target("zintu_host::runtime")->debug("shown {}", 1);
  log_target("zintu_host::serve")->info("hidden");
  log_target("zintu_host::serve")->error("Built-in workflows could not be installed error={}", "boom");
  const std::string text = out.str();
  // regex_match has to cover the whole text, so the record logged before installation or the
  // hidden info record would make it fail as surely as a missing one.
  const std::regex record(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z debug zintu_host::runtime: shown 1\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z error zintu_host::serve: Built-in workflows could not be installed error=boom\n)");
  EXPECT_TRUE(std::regex_match(text, record)) << text;

  // A second installation is reported as an error value, even with the sink that is already in
  // use.
  auto again = install_logging_to(sink, LogFilter::parse(""));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().report(), "Unable to install global subscriber");
}

}  // namespace
}  // namespace zintu::process::logging_test

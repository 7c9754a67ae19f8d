/*
 * Checks the text a provider terminal starts with: the fixed opening, and the saved checkpoint
 * that may be appended to it. The fit helper runs fit_checkpoint_into_context against a fake
 * checkpoint source and returns the resulting context and notices, while the companion record is
 * changed in place. Tests therefore look at three results together: the context, the notices, and
 * the checkpoint cached in the record. The cache is reused, replaced or cleared depending on the
 * fingerprint, the configuration and whether the terminal is resumed.
 */
#include "provider_terminals/standing_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zintu::provider_terminals::standing_context_test {
namespace {

// Fixed ids, because the opening test compares text in which both are spelled out.
const Uuid kAgent = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid kDesktop = Uuid::parse("33333333-3333-4333-8333-333333333333").value();

// Checkpoints held by the test; rendering may change the latest one.
class FakeCheckpoints final : public CheckpointServices {
 public:
  std::optional<std::string> fingerprint = "fp-1";
  std::optional<std::string> text = "checkpoint";
  // When set, rendering swaps the latest fingerprint, which imitates a checkpoint being replaced
  // between the lookup and the end of the rendering.
  std::optional<std::string> fingerprint_after_render;
  bool state_fails = false;
  int renders = 0;

  std::expected<domain::AppState, AppError> load_state() override {
    if (state_fails) return fail("Zintu store is unavailable");
    // An empty state is enough, since the lookup below answers from the fingerprint field and
    // ignores the state.
    return domain::AppState{};
  }
  std::optional<std::string> latest_checkpoint_fingerprint(const domain::AppState&, const Uuid& agent,
                                                           const Uuid& desktop) override {
    // Agent and desktop have the same type, so swapped arguments would compile; these two checks
    // catch that.
    EXPECT_EQ(agent, kAgent);
    EXPECT_EQ(desktop, kDesktop);
    return fingerprint;
  }
  std::optional<std::string> render_checkpoint_text(const Uuid&, const Uuid&) override {
    // Counts calls even when no text comes back; zero renders is how a test recognizes a reused
    // cache.
    ++renders;
    if (fingerprint_after_render) fingerprint = fingerprint_after_render;
    return text;
  }
};

// Starts with a resume binding and no cached checkpoint. The identity is new on each call, so a
// cache must be built from the same record to match it.
Companion companion() {
  return Companion{1, kAgent, new_id(), ResumeBinding{"scope", "/work"}, std::nullopt};
}

LaunchConfig config(std::optional<std::string> model = std::nullopt) {
  return LaunchConfig{domain::Provider::Claude, std::move(model), domain::Effort::High,
                      domain::Permission::Workspace, std::nullopt};
}

struct Fit {
  std::optional<std::string> context;
  std::vector<std::string> notices;
};

// The record is passed by reference and keeps the changes, so callers inspect it after the call;
// the context is a copy and comes back in Fit.
Fit fit(FakeCheckpoints& services, Companion& record, std::optional<std::string> context, bool resume,
        const LaunchConfig& cfg = config()) {
  Fit f{std::move(context), {}};
  fit_checkpoint_into_context(f.context, record, cfg, resume, f.notices, services, kAgent, kDesktop);
  return f;
}

TEST(StandingContextOpeningTest, BothEndings) {
  const std::string head =
      "You are Hermes in a Zintu provider terminal. Your agent id is 11111111-1111-4111-8111-111111111111 and desktop "
      "id is 33333333-3333-4333-8333-333333333333. Keep this interactive conversation in the provider terminal. Your "
      "working folder is /data/agents/a/work. GitHub credentials, global Git settings and saved environment variables "
      "are shared only with this desktop. Use values directly from the process environment; do not print or repeat "
      "secrets in prompts. Your provider history remains private and separate from the companion chat.";
  EXPECT_EQ(standing_context_opening("Hermes", kAgent, kDesktop, "/data/agents/a/work", "", false),
            head + " Stay within the working folder and permissions chosen by the user.");
  // The list of variable names brings its own leading space and is inserted as given; an empty
  // string leaves no gap. The last argument picks the ending.
  EXPECT_EQ(standing_context_opening("Hermes", kAgent, kDesktop, "/data/agents/a/work",
                                     " Available desktop environment variable names: A, B.", true),
            head +
                " Available desktop environment variable names: A, B. Work in this private project copy; source "
                "application requires user review. Files saved in this private copy are viewable in Zintu under "
                "Files & history > Browse files; report their relative paths.");
}

TEST(FitCheckpointTest, AppendsWhatFitsAndCachesIt) {
  struct Case {
    std::size_t context;
    std::size_t text;
    bool appended;
  };
  // The joining newline counts towards the context bound of 30720: 20000 + 1 + 10719 just fits,
  // and one more byte of text does not. With an empty context the text may have 30719 bytes. A
  // text of 32769 is over its own bound as well.
  const Case cases[] = {
      {20000, 10719, true},
      {20000, 10720, false},
      {0, 30719, true},
      {0, 32769, false},
      {0, 32768, false},  // within the text bound, over the context bound
  };
  for (const Case& c : cases) {
    FakeCheckpoints services;
    services.text.emplace(c.text, 't');
    Companion record = companion();
    // An old cache is planted so that both outcomes are visible: it has to be overwritten when the
    // text fits and dropped when it does not.
    record.checkpoint = CachedCheckpoint{record.identity, *record.resume, config(), "old", "old text"};
    const Fit f = fit(services, record, std::string(c.context, 'c'), false);
    if (c.appended) {
      // The extra 1 is the newline between the context and the checkpoint.
      EXPECT_EQ(f.context->size(), c.context + 1 + c.text);
      EXPECT_EQ((*f.context)[c.context], '\n');
      EXPECT_TRUE(f.notices.empty());
      ASSERT_TRUE(record.checkpoint);
      EXPECT_EQ(record.checkpoint->identity, record.identity);
      EXPECT_TRUE(resume_binding_eq(record.checkpoint->binding, *record.resume));
      EXPECT_EQ(record.checkpoint->config, config());
      EXPECT_EQ(record.checkpoint->fingerprint, "fp-1");
      EXPECT_EQ(record.checkpoint->text, *services.text);
    } else {
      EXPECT_EQ(f.context->size(), c.context) << c.text;
      // A checkpoint that is too large is reported to the user and left out whole; nothing is cut
      // to fit.
      EXPECT_EQ(f.notices, std::vector<std::string>{std::string(kCheckpointDoesNotFit)});
      EXPECT_FALSE(record.checkpoint);
    }
  }
}

TEST(FitCheckpointTest, ReusesOnlyAnUnchangedCacheOfAResumedTerminal) {
  struct Case {
    std::string_view name;
    bool resume;
    LaunchConfig cfg;
    std::string fingerprint;
    int renders;
  };
  // Reuse needs all three: a resumed terminal, the same configuration and the same fingerprint.
  // Changing one of them forces a single new rendering.
  const Case cases[] = {
      {"resumed, unchanged", true, config(), "fp-1", 0},
      {"resumed, another model", true, config("m2"), "fp-1", 1},
      {"resumed, newer checkpoint", true, config(), "fp-2", 1},
      {"new terminal", false, config(), "fp-1", 1},
  };
  for (const Case& c : cases) {
    FakeCheckpoints services;
    services.fingerprint = c.fingerprint;
    services.text = "fresh text";
    Companion record = companion();
    // The cached text differs from the text the service would render, so the context reveals which
    // one was used.
    record.checkpoint = CachedCheckpoint{record.identity, *record.resume, config(), "fp-1", "cached text"};
    const Fit f = fit(services, record, std::string("ctx"), c.resume, c.cfg);
    EXPECT_EQ(services.renders, c.renders) << c.name;
    const std::string want = c.renders ? "fresh text" : "cached text";
    EXPECT_EQ(*f.context, "ctx\n" + want) << c.name;
    ASSERT_TRUE(record.checkpoint) << c.name;
    EXPECT_EQ(record.checkpoint->text, want) << c.name;
    // After a new rendering the cache carries the configuration and fingerprint of this launch, so
    // an unchanged resume can use it next time.
    EXPECT_EQ(record.checkpoint->config, c.cfg) << c.name;
    EXPECT_EQ(record.checkpoint->fingerprint, c.fingerprint) << c.name;
  }
}

TEST(FitCheckpointTest, LeavesTheCheckpointOut) {
  struct Case {
    std::string_view name;
    std::function<void(FakeCheckpoints&, Companion&, std::optional<std::string>&)> setup;
  };
  // These situations leave the context as it was and give no notice, unlike a checkpoint that is
  // too large. A fingerprint is unusable when empty, 257 bytes long or holding a NUL; the explicit
  // length 2 keeps that NUL in the string. If the fingerprint moves from "fp-1" to "fp-2" during
  // rendering, the text is discarded because it may belong to either checkpoint.
  const Case cases[] = {
      {"no standing context", [](FakeCheckpoints&, Companion&, std::optional<std::string>& ctx) { ctx.reset(); }},
      {"state unavailable", [](FakeCheckpoints& s, Companion&, auto&) { s.state_fails = true; }},
      {"no checkpoint", [](FakeCheckpoints& s, Companion&, auto&) { s.fingerprint.reset(); }},
      {"empty fingerprint", [](FakeCheckpoints& s, Companion&, auto&) { s.fingerprint = ""; }},
      {"fingerprint too long", [](FakeCheckpoints& s, Companion&, auto&) { s.fingerprint = std::string(257, 'f'); }},
      {"fingerprint with NUL", [](FakeCheckpoints& s, Companion&, auto&) { s.fingerprint = std::string("f\0", 2); }},
      {"no resume binding", [](FakeCheckpoints&, Companion& r, auto&) { r.resume.reset(); }},
      {"no text", [](FakeCheckpoints& s, Companion&, auto&) { s.text.reset(); }},
      {"empty text", [](FakeCheckpoints& s, Companion&, auto&) { s.text = ""; }},
      {"changed while rendered", [](FakeCheckpoints& s, Companion&, auto&) { s.fingerprint_after_render = "fp-2"; }},
  };
  for (const Case& c : cases) {
    FakeCheckpoints services;
    Companion record = companion();
    // A cache made for another configuration: never reused here.
    record.checkpoint = CachedCheckpoint{record.identity, *record.resume, config("old"), "fp-1", "cached"};
    std::optional<std::string> context = "ctx";
    // Runs after the cache is built, since building it dereferences record.resume, which one case
    // resets.
    c.setup(services, record, context);
    // Taken after the setup, because one case removes the context.
    const bool had_context = context.has_value();
    const Fit f = fit(services, record, context, true);
    EXPECT_EQ(f.context.has_value(), had_context) << c.name;
    if (had_context) {
      EXPECT_EQ(*f.context, "ctx") << c.name;
    }
    EXPECT_TRUE(f.notices.empty()) << c.name;
    // The old cache is cleared even where the function has nothing to append, so it cannot be used
    // by a later launch.
    EXPECT_FALSE(record.checkpoint) << c.name;
  }
}

}  // namespace
}  // namespace zintu::provider_terminals::standing_context_test

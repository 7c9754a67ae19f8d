#include "main/activation.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "main/recovery.h"
#include "test_support.h"
#include "zintu/os/unique_fd.h"

namespace zintu::main::activation_test {
namespace {

using namespace std::chrono_literals;
using host::testing::read_file;
using host::testing::TempDir;
using host::testing::write_file;

constexpr std::string_view kId = "0b7c3f2e-5a1d-4c8e-9f00-1234567890ab";

std::string journal(std::string_view phase, std::string_view id = kId) {
  return fmt::format(R"({{"id":"{}","version":1,"phase":"{}","kind":"activate","new_revision":40}})", id, phase);
}

std::string admission(int version = 1, std::string_view id = kId) {
  return fmt::format(R"({{"version":{},"activation":"{}","extra":null}})", version, id);
}

// Counts the openings of one file in a folder: the host reads the journal
// anew at every look, so each opening is one look.
class OpenCounter {
 public:
  OpenCounter(const std::filesystem::path& dir, std::string name)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
    EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_OPEN), 0);
  }
  // Waits for `n` more openings; false when they do not come within 30 s.
  bool wait_for(int n) {
    while (n > 0) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return false;
      alignas(inotify_event) char buf[4096];
      const ssize_t len = ::read(fd_.get(), buf, sizeof buf);
      for (ssize_t at = 0; at < len;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) --n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return true;
  }

 private:
  UniqueFd fd_;
  std::string name_;
};

// The installer's side: the recovery directory beside the data directory,
// with an activation directory and a journal in the phase `activating`.
class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(activation_dir());
    for (const auto& dir : {recovery().parent_path(), recovery(), activation_dir()}) ::chmod(dir.c_str(), 0700);
    write_file(state(), journal("activating"));
  }
  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }
  std::filesystem::path recovery() const { return recovery_directory(tmp_.path()); }
  std::filesystem::path activation_dir() const { return recovery() / kId; }
  std::filesystem::path state() const { return recovery() / "state.json"; }
  std::filesystem::path admit() const { return activation_dir() / "admit.json"; }

  std::expected<ActivationEnd, AppError> handshake(const RevisionSource& revision, std::string_view id = kId,
                                                   ActivationTiming timing = {}, const StopCheck& stopped = {}) {
    return run_activation_handshake(data_dir(), id, revision, stopped, timing);
  }
  static std::expected<std::uint64_t, AppError> revision_7() { return 7; }

  TempDir tmp_;
};

TEST_F(ActivationTest, AdmittedAfterCommit) {
  // The installer waits for ready.json, admits, and commits only once the host
  // has looked twice with the admission in place: it must wait for the commit.
  std::atomic<bool> committed{false};
  std::jthread installer([this, &committed] {
    EXPECT_TRUE(host::testing::eventually([&] { return std::filesystem::exists(activation_dir() / "ready.json"); }));
    write_file(admit(), admission());
    OpenCounter looks(recovery(), "state.json");
    EXPECT_TRUE(looks.wait_for(2));
    committed = true;
    // Replaced whole, as an installer does: the host, looking every 5 ms,
    // must never see the journal half written.
    const std::filesystem::path next = recovery() / "state.json.next";
    write_file(next, journal("committed"));
    std::filesystem::rename(next, state());
  });
  auto admitted = handshake(revision_7, kId, ActivationTiming{120s, 5ms});
  ASSERT_TRUE(admitted);
  EXPECT_EQ(*admitted, ActivationEnd::Admitted);
  EXPECT_TRUE(committed) << "admitted before the commit";
  EXPECT_EQ(read_file(activation_dir() / "ready.json"),
            fmt::format(R"({{"version":1,"activation":"{}","pid":{},"runtime_revision":40,"data_revision":7}})", kId,
                        ::getpid()));
  EXPECT_TRUE(std::filesystem::exists(admit())) << "the host removes nothing";
}

TEST_F(ActivationTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void()> installer;  // what the installer does while the host loads its state
    std::string want;
  };
  const ActivationTiming quick{200ms, 10ms};
  const Case cases[] = {
      {"phase stays activating", [] {}, "Host activation timed out"},
      {"admission ignored while activating", [&] { write_file(admit(), admission()); }, "Host activation timed out"},
      {"rolled back", [&] { write_file(state(), journal("rolled_back")); }, "Host activation was cancelled"},
      {"identifier replaced",
       [&] { write_file(state(), journal("activating", "11111111-2222-4333-8444-555555555555")); },
       "Host activation was cancelled"},
      {"admission of version 2",
       [&] {
         write_file(state(), journal("committed"));
         write_file(admit(), admission(2));
       },
       "Invalid host admission"},
      {"admission of another activation",
       [&] {
         write_file(state(), journal("committed"));
         write_file(admit(), admission(1, "11111111-2222-4333-8444-555555555555"));
       },
       "Invalid host admission"},
      {"admission readable by others",
       [&] {
         write_file(state(), journal("committed"));
         write_file(admit(), admission(), 0644);
       },
       "Invalid host recovery marker"},
      {"committed without admission", [&] { write_file(state(), journal("committed")); }, "Host activation timed out"},
  };
  for (const Case& c : cases) {
    write_file(state(), journal("activating"));
    std::filesystem::remove(admit());
    auto result = handshake(
        [&]() -> std::expected<std::uint64_t, AppError> {
          c.installer();
          return 1;
        },
        kId, quick);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.want) << c.name;
  }
}

TEST_F(ActivationTest, ChecksBeforeReady) {
  struct Case {
    std::string name;
    std::string id;
    std::string journal;
    std::string want;
  };
  const Case cases[] = {
      {"upper-case identifier", "0B7C3F2E-5A1D-4C8E-9F00-1234567890AB", journal("activating"),
       "Invalid host activation"},
      {"not an identifier", "nope", journal("activating"), "Invalid host activation"},
      {"already committed", std::string(kId), journal("committed"), "Host activation is no longer current"},
      {"other candidate", std::string(kId),
       fmt::format(R"({{"id":"{}","version":1,"phase":"activating","kind":"activate","new_revision":41}})", kId),
       "Host activation is no longer current"},
      {"state failing", std::string(kId), journal("activating"), "store broken"},
  };
  for (const Case& c : cases) {
    write_file(state(), c.journal);
    auto result = handshake(
        [&]() -> std::expected<std::uint64_t, AppError> {
          if (c.name == "state failing") return std::unexpected(AppError::from_text("store broken"));
          return 1;
        },
        c.id);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(activation_dir() / "ready.json")) << c.name;
  }
  EXPECT_EQ(handshake(revision_7, "nope").error().causes().size(), 1u) << "the parse error is the cause";

  ::chmod(activation_dir().c_str(), 0750);
  EXPECT_EQ(handshake(revision_7).error().text(), "Invalid host recovery directory");
  std::filesystem::remove_all(activation_dir());
  auto missing = handshake(revision_7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lstat " + activation_dir().string());

  EXPECT_EQ(run_activation_handshake("/", kId, revision_7, {}).error().text(), "Invalid host root");
}

TEST_F(ActivationTest, AStopEndsTheWaitAtTheNextPoll) {
  // The installer never decides; a stop during the wait must not leave the
  // host waiting out the deadline.
  std::atomic<bool> stop{false};
  std::jthread signal([&] {
    EXPECT_TRUE(host::testing::eventually([&] { return std::filesystem::exists(activation_dir() / "ready.json"); }));
    stop = true;
  });
  auto ended = handshake(revision_7, kId, ActivationTiming{120s, 10ms}, [&] { return stop.load(); });
  ASSERT_TRUE(ended) << ended.error().report();
  EXPECT_EQ(*ended, ActivationEnd::Stopped) << "a timeout would be an error";
}

}  // namespace
}  // namespace zintu::main::activation_test

/*
 * Checks which combinations of state, pending approval and folder let a message be delivered to a
 * provider's own interface, and that reading such a state from JSON refuses an unknown field.
 */
#include "tui/private_state.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "zintu/json/codec.h"

namespace zintu::tui {
namespace {

namespace fs = std::filesystem;
using host::testing::TempDir;
using host::testing::write_file;

TEST(NativeStateAcceptsDeliveryTest, StateApprovalAndFolder) {
  struct Case {
    std::string_view state;
    bool approval;
    std::string_view cwd;
    bool want;
  };
  const Case cases[] = {
      {"thinking", false, "/work", true},  {"tool_use", false, "/work/", true}, {"working", false, "/work", true},
      {"idle", false, "//work/.", true},   {"tool_use", true, "/work", false},  {"done", false, "/work", false},
      {"Idle", false, "/work", false},     {"idle", false, "/work/sub", false}, {"idle", false, "work", false},
  };
  // The visible folder stays /work throughout. "/work/" and "//work/." match it once normalised,
  // while "/work/sub" and the relative "work" do not. "Idle" is refused because state names are
  // case-sensitive.
  for (const Case& c : cases) {
    const VisibleState v{"conv-1", "/work", std::string(c.state), c.approval};
    EXPECT_EQ(native_state_accepts_delivery(v, c.cwd), c.want) << c.state << " " << c.approval << " " << c.cwd;
  }

  auto v = json::from_text<VisibleState>(R"({"conversation":"c","cwd":"/w","state":"idle","approval":false,"x":1})");
  ASSERT_FALSE(v);
  // Column 66 is the closing quote of "x", so the error points at the field's name and not at its
  // value.
  EXPECT_EQ(v.error().message(),
            "unknown field `x`, expected one of `conversation`, `cwd`, `state`, `approval` at line 1 column 66");
}

}  // namespace
}  // namespace zintu::tui

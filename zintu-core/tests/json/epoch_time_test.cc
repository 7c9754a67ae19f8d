// The time stamp form of points in time.
#include "zintu/json/epoch_time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zintu/json/message.h"

namespace zintu::epoch_time_test {
namespace {

TEST(EpochTime, TimeStampForm) {
  EXPECT_EQ(json::to_json(EpochTime{1700000000, 5}), R"({"secs_since_epoch":1700000000,"nanos_since_epoch":5})");
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Whole seconds among the nanoseconds are carried: 1 s and 2500000000 ns become 3.5 s. The two
  // overflow messages mark different limits. The largest unsigned 64-bit count of seconds
  // overflows when a carried second is added, while 9223372036854775808 fits that type but is one
  // beyond the signed range.
  const Case cases[] = {
      {R"({"secs_since_epoch":1,"nanos_since_epoch":2500000000})", "3.500000000"},
      {R"({"secs_since_epoch":1,"nanos_since_epoch":1500000000})", "2.500000000"},
      {R"([7,0])", "7.000000000"},
      {R"({"nanos_since_epoch":1,"secs_since_epoch":2})", "2.000000001"},
      {R"({"secs_since_epoch":1})", "missing field `nanos_since_epoch` at line 1 column 22"},
      {R"({"secs_since_epoch":1,"secs_since_epoch":2,"nanos_since_epoch":0})",
       "duplicate field `secs_since_epoch` at line 1 column 40"},
      {R"({"secs_since_epoch":1,"nanos_since_epoch":0,"x":0})",
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch` at line 1 column 47"},
      {R"({"secs_since_epoch":1,"nanos_since_epoch":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
      {R"({"secs_since_epoch":18446744073709551615,"nanos_since_epoch":1000000000})",
       "overflow deserializing SystemTime epoch offset at line 1 column 72"},
      {R"({"secs_since_epoch":9223372036854775808,"nanos_since_epoch":0})",
       "overflow deserializing SystemTime at line 1 column 62"},
  };
  for (const Case& c : cases) {
    auto t = json::from_text<EpochTime>(c.text);
    // Success and failure share one string, so the want column holds either a time or a message.
    // Padding to nine digits keeps 1 ns, printed as .000000001, distinct from larger fractions.
    const std::string got = t ? fmt::format("{}.{:09}", t->secs, t->nanos) : t.error().message();
    EXPECT_EQ(got, c.want) << c.text;
  }
  // Nanoseconds carried on reading are written back carried.
  auto carried = json::from_message<EpochTime>(R"({"secs_since_epoch":1,"nanos_since_epoch":1500000000})");
  ASSERT_TRUE(carried);
  EXPECT_EQ(json::to_json(*carried), R"({"secs_since_epoch":2,"nanos_since_epoch":500000000})");
  // EpochTime can hold a time before the epoch, but such a time has no written form. Zero is the
  // first writable second.
  EXPECT_FALSE(epoch_time_writable(EpochTime{-1, 0}));
  EXPECT_TRUE(epoch_time_writable(EpochTime{0, 0}));
}

}  // namespace
}  // namespace zintu::epoch_time_test

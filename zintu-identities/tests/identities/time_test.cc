#include "zintu/identities/time.h"

#include <gtest/gtest.h>

#include "identities/jwt.h"

#include <string>

#include <fmt/format.h>

#include "zintu/json/codec.h"
#include "zintu/json/reader.h"

namespace zintu::identities::time_test {
namespace {

using testing::jwt;

std::string read(std::string_view json_text) {
  auto v = json::parse_value(json_text);
  EXPECT_TRUE(v) << json_text;
  const std::optional<Time> t = timestamp_from_json(*v);
  return t ? format_utc_millis(*t) : "none";
}

TEST(TimeTest, WrittenForm) {
  EXPECT_EQ(format_utc_millis(Time{0, 0}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_millis(Time{-1, 998500000}), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(unix_millis(Time{-1, 998500000}), -1);
  EXPECT_EQ(unix_millis(Time{1, 999999999}), 1999);
  EXPECT_EQ(format_utc_millis(time_from_unix_millis(kLatestUsableExpiryMillis)), "9999-12-31T23:59:59.000Z");
  EXPECT_EQ(format_utc_millis(time_from_unix_millis(951782400000)), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(unix_millis(Time{INT64_MAX, 0}), INT64_MAX);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2024, 4, 31), days_from_civil(2024, 5, 1));
}

TEST(TimeTest, TimestampFromJson) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("2024-03-01T12:00:00Z")", "2024-03-01T12:00:00.000Z"},
      {R"("2024-03-01T12:00:00.1Z")", "2024-03-01T12:00:00.100Z"},
      {R"("2024-03-01T12:00:00.9999Z")", "2024-03-01T12:00:00.999Z"},
      {R"("2024-03-01T12:00:00.123456789012Z")", "2024-03-01T12:00:00.123Z"},
      {R"("2024-03-01T12:00:00+02:00")", "2024-03-01T10:00:00.000Z"},
      {R"("2024-03-01T12:00:00-01:30")", "2024-03-01T13:30:00.000Z"},
      {R"("2024-03-01t12:00:00z")", "2024-03-01T12:00:00.000Z"},
      {R"("2024-03-01 12:00:00+00:00")", "2024-03-01T12:00:00.000Z"},
      {R"("  2024-03-01T12:00:00Z \n")", "2024-03-01T12:00:00.000Z"},
      {R"("2024-04-31T00:00:00Z")", "2024-05-01T00:00:00.000Z"},
      {R"("2024-03-01T23:59:60Z")", "2024-03-02T00:00:00.000Z"},
      {R"("2024-03-01T12:00:00")", "none"},
      {R"("2024-03-01T12:00:00.Z")", "none"},
      {R"("2024-13-01T12:00:00Z")", "none"},
      {R"("2024-03-01T24:00:00Z")", "none"},
      {R"("2024-03-01T12:00:00Zx")", "none"},
      {"9999999999", "2286-11-20T17:46:39.000Z"},
      {R"("9999999999")", "2286-11-20T17:46:39.000Z"},
      {"10000000000", "1970-04-26T17:46:40.000Z"},
      {R"(" +10000000000 ")", "1970-04-26T17:46:40.000Z"},
      {"-1", "1969-12-31T23:59:59.000Z"},
      {"1.9", "1970-01-01T00:00:01.000Z"},
      {"-9223372036854775808", "none"},
      {R"("12a")", "none"},
      {"null", "none"},
      {"true", "none"},
      {"[1]", "none"},
      {"{}", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.json), c.want) << c.json;
}

TEST(TimeTest, JwtExpiry) {
  struct Case {
    std::string token;
    std::string_view want;
  };
  const Case cases[] = {
      {jwt(R"({"exp":1700000000})"), "2023-11-14T22:13:20.000Z"},
      {jwt(R"({"exp":"1700000000"})"), "2023-11-14T22:13:20.000Z"},
      {jwt(R"({"exp":1700000000.7})"), "2023-11-14T22:13:20.000Z"},
      {jwt(R"({"exp":10000000000})"), "2286-11-20T17:46:40.000Z"},
      {jwt(R"({"exp":" 1700000000"})"), "none"},
      {jwt(R"({"sub":"x"})"), "none"},
      {jwt(R"([1])"), "none"},
      {"no-dots-here", "none"},
      {"a.e30*.c", "none"},
      {"a." + jwt(R"({"exp":1})").substr(2), "1970-01-01T00:00:01.000Z"},
  };
  for (const Case& c : cases) {
    const std::optional<Time> t = jwt_expiry(c.token);
    EXPECT_EQ(t ? format_utc_millis(*t) : "none", c.want) << c.token;
  }
}

TEST(TimeTest, AccessTokenExpiry) {
  const Time now = time_from_unix_millis(1700000000000);
  const std::string early = jwt(R"({"exp":1700000100})");
  const std::string late = jwt(R"({"exp":253402300800})");  // after 9999-12-31T23:59:59Z
  EXPECT_EQ(access_token_expiry(early, 3600, now), time_from_unix_millis(1700000100000));
  EXPECT_EQ(access_token_expiry(early, 60, now), time_from_unix_millis(1700000060000));
  EXPECT_EQ(access_token_expiry(early, 100, now), time_from_unix_millis(1700000100000)) << "a tie";
  EXPECT_EQ(access_token_expiry(late, std::nullopt, now), time_from_unix_millis(1700003600000));
  EXPECT_EQ(access_token_expiry("opaque", std::nullopt, now), time_from_unix_millis(1700003600000));
  EXPECT_EQ(access_token_expiry("opaque", UINT64_MAX, now), time_from_unix_millis(1700003600000));
  EXPECT_EQ(access_token_expiry("opaque", std::nullopt, Time{INT64_MAX, 0}), (Time{INT64_MAX, 0}));
}

TEST(TimeTest, TheTimeStampFormIsTheEpochTimeForm) {
  // The form itself is tested with EpochTime in the core.
  EXPECT_EQ(json::to_json(Time{1700000000, 5}), R"({"secs_since_epoch":1700000000,"nanos_since_epoch":5})");
  EXPECT_FALSE(time_stamp_writable(Time{-1, 0}));
  EXPECT_TRUE(time_stamp_writable(Time{0, 0}));
}

}  // namespace
}  // namespace zintu::identities::time_test

#pragma once
// Table helpers shared by the record tests: each row is an input and the
// exact message it must fail with.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "zintu/json/codec.h"

namespace zintu::domain::testing {

struct Case {
  std::string in;
  std::string want;
};

//! Reads each row from text; it must fail with exactly `want`. A `want` without
//! a position is compared with the message's text before " at line …"; the
//! positions themselves are the reader's business and tested with it.
template <class T>
void expect_text_failures(std::span<const Case> cases) {
  for (const Case& c : cases) {
    auto r = json::from_text<T>(c.in);
    ASSERT_FALSE(r) << c.in;
    std::string got = r.error().message();
    if (c.want.find(" at line ") == std::string::npos) {
      std::size_t at = got.rfind(" at line ");
      ASSERT_NE(at, std::string::npos) << got;
      got.resize(at);
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

//! Parses each row to a value and reads it from there; it must fail with exactly `want`.
template <class T>
void expect_value_failures(std::span<const Case> cases) {
  for (const Case& c : cases) {
    auto v = json::parse_value(c.in);
    ASSERT_TRUE(v) << c.in;
    auto r = json::from_value<T>(std::move(*v));
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

//! Reads `text` from text and from a value; both must succeed, agree, and write
//! back as `written`. Returns the record read from text.
template <class T>
T read_both(const std::string& text, const std::string& written) {
  auto a = json::from_text<T>(text);
  EXPECT_TRUE(a) << text << ": " << (a ? "" : a.error().message());
  if (!a) return T{};
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  if (!v) return T{};
  auto b = json::from_value<T>(std::move(*v));
  EXPECT_TRUE(b) << text << ": " << (b ? "" : b.error().message());
  if (b) {
    EXPECT_TRUE(*a == *b) << text;
  }
  EXPECT_EQ(json::to_json(*a), written) << text;
  return *a;
}

//! Reads `text` from text only (for forms the buffered path refuses on purpose,
//! such as a struct variant given as an array); it must write back as `written`.
template <class T>
T read_text(const std::string& text, const std::string& written) {
  auto a = json::from_text<T>(text);
  EXPECT_TRUE(a) << text << ": " << (a ? "" : a.error().message());
  if (!a) return T{};
  EXPECT_EQ(json::to_json(*a), written) << text;
  return *a;
}

}  // namespace zintu::domain::testing

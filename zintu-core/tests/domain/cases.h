#pragma once
// More table helpers for the record tests, beside those of json_cases.h.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "domain/json_cases.h"
#include "zintu/json/codec.h"

namespace zintu::domain::testing {

//! Reads each row from text; it must fail with `want`. A `want` without a
//! position is compared with the message's text before " at line …" (the
//! positions are the reader's business and tested with it).
template <class T>
void expect_text_refusals(std::span<const Case> cases) {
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

#pragma once
// Table helpers shared by the record tests: failures with exact messages on
// both read paths, both forms of every variant of an enum, and the
// write -> read -> write round trip.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "zintu/json/codec.h"

namespace zintu::domain::testing {

struct Case {
  std::string in;
  std::string want;
};

template <class T>
void expect_text_failures(std::span<const Case> cases) {
  for (const Case& c : cases) {
    auto r = json::from_text<T>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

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

// Every name of a unit enum reads as its own index from the string form and the
// one-key object form, on both paths, and is written back as the string.
template <class E>
void expect_unit_enum_forms(std::span<const std::string_view> names) {
  const json::Enum& e = *json::kOps<E>.enumeration();
  ASSERT_EQ(e.variants.size(), names.size()) << e.name;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    const std::string quoted = "\"" + name + "\"";
    for (const std::string& in : {quoted, "{" + quoted + ":null}", " { " + quoted + " : null } "}) {
      auto t = json::from_text<E>(in);
      ASSERT_TRUE(t) << in << ": " << t.error().message();
      EXPECT_EQ(static_cast<std::size_t>(*t), i) << in;
      auto v = json::parse_value(in);
      ASSERT_TRUE(v) << in;
      auto b = json::from_value<E>(std::move(*v));
      ASSERT_TRUE(b) << in << ": " << b.error().message();
      EXPECT_EQ(static_cast<std::size_t>(*b), i) << in;
    }
    EXPECT_EQ(json::to_json(static_cast<E>(i)), quoted);
  }
}

// Reads `text`, writes it back byte for byte, and reads the written text again to
// the same value. Returns the value read.
template <class T>
T expect_round_trip(std::string_view text) {
  auto first = json::from_text<T>(text);
  EXPECT_TRUE(first) << text << ": " << first.error().message();
  if (!first) return T{};
  const std::string written = json::to_json(*first);
  EXPECT_EQ(written, text);
  auto again = json::from_text<T>(written);
  EXPECT_TRUE(again) << written;
  if (again) {
    EXPECT_EQ(json::to_json(*again), written);
    EXPECT_TRUE(*again == *first) << written;
  }
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  if (v) {
    auto from_value = json::from_value<T>(std::move(*v));
    EXPECT_TRUE(from_value) << text << ": " << from_value.error().message();
    if (from_value) {
      EXPECT_EQ(json::to_json(*from_value), written);
    }
  }
  return *first;
}

}  // namespace zintu::domain::testing

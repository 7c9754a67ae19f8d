#pragma once
// Samples of described types, made from their JSON descriptions: every field
// filled (optional ones too), so that writing a value read from a sample gives
// the sample's text back byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "domain/json_cases.h"
#include "zintu/json/codec.h"

namespace zintu::commands_test {

using domain::testing::Case;
using domain::testing::expect_text_failures;
using domain::testing::expect_value_failures;

//! `text` with "@1" and "@2" replaced by two fixed identifiers, so that the
//! texts of the tests stay readable.
std::string with_ids(std::string text);

//! The JSON text of a sample of `ops`. `seed` picks the variants of enums, so
//! that different seeds cover different variants of nested enums.
std::string sample_text(const json::TypeOps& ops, unsigned seed);

//! The sample of variant `index` of a data enum.
std::string variant_sample_text(const json::Enum& e, std::size_t index, unsigned seed);

//! Reads `text` as T from text and from a parsed value; each must write `text`
//! back, and the value built from what was read must be `text`'s value.
template <class T>
void expect_written_back(const std::string& text) {
  auto from_text = json::from_text<T>(text);
  ASSERT_TRUE(from_text) << from_text.error().message() << "\n" << text;
  EXPECT_EQ(json::to_json(*from_text), text);
  auto built = json::to_value(*from_text);
  ASSERT_TRUE(built) << built.error().message() << "\n" << text;
  EXPECT_EQ(json::to_text(*built), text);

  auto value = json::parse_value(text);
  ASSERT_TRUE(value) << value.error().message();
  auto from_value = json::from_value<T>(std::move(*value));
  ASSERT_TRUE(from_value) << from_value.error().message() << "\n" << text;
  EXPECT_EQ(json::to_json(*from_value), text);
}

//! Round-trips a sample of every variant of the data enum T, each with a few seeds.
template <class T>
void expect_every_variant_round_trips() {
  const json::Enum& e = json_description(json::Tag<T>{});
  for (std::size_t i = 0; i < e.variants.size(); ++i) {
    for (unsigned seed = 0; seed < 3; ++seed) {
      SCOPED_TRACE(std::string(e.variants[i].name));
      expect_written_back<T>(variant_sample_text(e, i, seed + static_cast<unsigned>(i)));
    }
  }
}

}  // namespace zintu::commands_test

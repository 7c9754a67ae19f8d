/*
 * Pins the JSON forms of the account types: what is accepted, how it is written back, and the
 * exact wording of refusals. Most cases give read_both an input and the text expected on writing,
 * so defaults, omitted keys and reordering show up as differences between the two. Refusals sit in
 * tables of input and message, for reading from text or from an already parsed value. The tests
 * share only two fixed ids and do not depend on each other's order.
 */
#include "zintu/domain/account.h"

#include <gtest/gtest.h>

#include "cases.h"

namespace zintu::domain::account_test {
namespace {

using testing::Case;

// Ids that differ in the last digit, with kA sorting before kB, which the ordering checks below
// use. Being std::string, they can be joined to raw literals with +.
const std::string kA = "00000000-0000-0000-0000-00000000000a";
const std::string kB = "00000000-0000-0000-0000-00000000000b";

TEST(AccountJson, AccountForms) {
  // A missing secret_ref reads as empty, yet it is written as an explicit null rather than left
  // out.
  Account a = testing::read_both<Account>(
      R"({"id":")" + kA + R"(","provider":"Claude","label":"work","access":"Api"})",
      R"({"id":")" + kA + R"(","provider":"Claude","label":"work","access":"Api","secret_ref":null})");
  EXPECT_FALSE(a.secret_ref);
  testing::read_both<Account>(
      R"([")" + kA + R"(","Grok","l","Managed","ref"])",
      R"({"id":")" + kA + R"(","provider":"Grok","label":"l","access":"Managed","secret_ref":"ref"})");
  // The array form is stricter than the object form: four elements are refused although the fifth,
  // secret_ref, may be absent as a key. Variant names are case sensitive.
  const Case text[] = {
      {R"([")" + kA + R"(","Grok","l","Managed"])", "invalid length 4, expected struct Account with 5 elements"},
      {R"({"id":")" + kA + R"(","provider":"Grok","label":"l","access":"native"})",
       "unknown variant `native`, expected one of `Native`, `Api`, `Managed`"},
  };
  testing::expect_text_refusals<Account>(text);
  // Parsed values word null as "unit value", where the text reader says "null".
  const Case value[] = {
      {R"({"id":")" + kA + R"(","provider":"Grok","label":"l","access":"Api","secret_ref":5})",
       "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: unit value, expected struct Account"},
  };
  testing::expect_value_failures<Account>(value);
}

TEST(AccountJson, HostBindingDefaultsAndOmissions) {
  // Of the defaulted members, revision and devices are written even at 0 and empty, while an empty
  // browser_devices is dropped.
  const std::string written = R"({"id":")" + kA + R"(","user_id":"","service":"s","host_id":"h","revision":0,)" +
                              R"("devices":[]})";
  AccountHostBinding b =
      testing::read_both<AccountHostBinding>(R"({"id":")" + kA + R"(","user_id":"","service":"s","host_id":"h"})",
                                             written);
  EXPECT_EQ(b.revision, 0u);
  // Four elements are enough here, since the other three have defaults; the three-element case
  // below lacks host_id and is refused.
  testing::read_both<AccountHostBinding>(R"([")" + kA + R"(","","s","h"])", written);
  b.browser_devices.insert(*Uuid::parse(kB));
  // Given as kB, kA but written as kA, kB: the set's order decides, not the order of insertion.
  b.devices = {*Uuid::parse(kB), *Uuid::parse(kA)};
  EXPECT_EQ(json::to_json(b), R"({"id":")" + kA + R"(","user_id":"","service":"s","host_id":"h","revision":0,)" +
                                  R"("devices":[")" + kA + R"(",")" + kB + R"("],"browser_devices":[")" + kB + R"("]})");

  // A default covers a missing key only. An explicit null for devices is still a type error.
  const Case text[] = {
      {R"([")" + kA + R"(","u","s"])", "invalid length 3, expected struct AccountHostBinding with 7 elements"},
      {R"({"id":")" + kA + R"(","user_id":"u","service":"s","host_id":"h","devices":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":")" + kA + R"(","user_id":"u","service":"s","host_id":"h","revision":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
  };
  testing::expect_text_refusals<AccountHostBinding>(text);
}

TEST(AccountJson, ProviderAccountState) {
  // The first three collections are required and written even when empty; the other four may be
  // missing and are left out when empty.
  ProviderAccountState s = testing::read_both<ProviderAccountState>(
      R"({"devices":{},"accounts":{},"agents":{}})", R"({"devices":{},"accounts":{},"agents":{}})");
  EXPECT_TRUE(s.empty());
  testing::read_both<ProviderAccountState>(R"([{},{},{}])", R"({"devices":{},"accounts":{},"agents":{}})");

  // Every collection filled: inner text keys in byte order, a base without a member as null.
  const std::string full =
      R"({"devices":{")" + kA + R"(":{"user_id":"u","person_name":"Ann","space_only":[")" + kB +
      R"("],"legacy_roles":{")" + kB + R"(":"Editor"},"owner_accounts":[")" + kB + R"("],"shared_only":[")" + kB +
      R"("]}},"accounts":{")" + kB + R"(":{"binding":")" + kA + R"(","user_id":"not-a-uuid"}},"agents":{")" + kA +
      R"(":")" + kB + R"("},"disconnected":[")" + kB + R"("],"space_memberships":{")" + kA +
      R"(":{"B":{"role":"Viewer"},"a":{"role":"Owner"}}},"space_bases":{")" + kA +
      R"(":{"B":null,"a":{"role":"Editor"}}},"directory_grants":{"device:)" + kA + R"(":{")" + kB +
      R"(":[true,false,true]},"u":{}}})";
  // The same text serves as input and expected output, so each key must already stand in written
  // order. "B" comes before "a" because byte 0x42 is below 0x61, and the empty grants under "u"
  // survive.
  s = testing::read_both<ProviderAccountState>(full, full);
  EXPECT_FALSE(s.empty());
  // A null base is an entry without a value, which differs from having no entry for "B".
  EXPECT_FALSE(s.space_bases.begin()->second.at("B").has_value());

  // One non-empty collection is enough to make the state non-empty.
  ProviderAccountState only_disconnected;
  only_disconnected.disconnected.insert(*Uuid::parse(kA));
  EXPECT_FALSE(only_disconnected.empty());
  EXPECT_EQ(json::to_json(only_disconnected),
            R"({"devices":{},"accounts":{},"agents":{},"disconnected":[")" + kA + R"("]})");

  // Inner values are checked as strictly as outer ones: a grant needs exactly three flags, and a
  // membership may not be null although a base may.
  const Case text[] = {
      {"{}", "missing field `devices`"},
      {R"({"devices":{},"accounts":{}})", "missing field `agents`"},
      {R"({"devices":{},"accounts":{},"agents":{},"disconnected":null})", "invalid type: null, expected a sequence"},
      {R"([{},{}])", "invalid length 2, expected struct ProviderAccountState with 7 elements"},
      {R"({"devices":{},"accounts":{},"agents":{},"version":1})",
       "unknown field `version`, expected one of `devices`, `accounts`, `agents`, `disconnected`, "
       "`space_memberships`, `space_bases`, `directory_grants`"},
      {R"({"devices":{},"accounts":{},"agents":{},"directory_grants":{"u":{")" + kA + R"(":[true,false]}}})",
       "invalid length 2, expected a tuple of size 3"},
      {R"({"devices":{},"accounts":{},"agents":{},"space_memberships":{")" + kA + R"(":{"u":null}}})",
       "invalid type: null, expected struct SpaceMember"},
  };
  testing::expect_text_refusals<ProviderAccountState>(text);
}

TEST(AccountJson, DirectoryAccessAndOwner) {
  // The repeated id collapses into one, and a null person_name is dropped on writing, unlike the
  // null secret_ref of an Account.
  DirectoryProviderAccess d = testing::read_both<DirectoryProviderAccess>(
      R"({"user_id":"u","owner_accounts":[")" + kA + R"(",")" + kA + R"("],"person_name":null})",
      R"({"user_id":"u","owner_accounts":[")" + kA + R"("]})");
  EXPECT_FALSE(d.person_name);
  testing::read_both<DirectoryProviderAccess>(R"(["u",null,[],{},[]])", R"({"user_id":"u","owner_accounts":[]})");
  // The reported length is the index of the first required element that is missing, not the number
  // given. After "u" and null, elements 2 and 3 fall back to defaults, and owner_accounts at index
  // 4 cannot, hence 4.
  const Case access[] = {
      {R"(["u",null])", "invalid length 4, expected struct DirectoryProviderAccess with 6 elements"},
      {R"({"user_id":"u"})", "missing field `owner_accounts`"},
      {R"({"user_id":"u","owner_accounts":[],"legacy_roles":{")" + kA + R"(":"Admin"}})",
       "unknown variant `Admin`, expected one of `Owner`, `Editor`, `Operator`, `Viewer`"},
  };
  testing::expect_text_refusals<DirectoryProviderAccess>(access);

  // The user id is free text, while the binding must parse as a UUID. Keys may arrive in either
  // order and leave with binding first.
  testing::read_both<ProviderAccountOwner>(R"({"user_id":"any text","binding":")" + kA + R"("})",
                                           R"({"binding":")" + kA + R"(","user_id":"any text"})");
  const Case owner[] = {
      {R"({"binding":"x","user_id":"u"})", "UUID parsing failed: invalid character: found `x` at 0"},
      {R"({"binding":")" + kA + R"(","user_id":"u","extra":1})", "unknown field `extra`, expected `binding` or `user_id`"},
  };
  testing::expect_text_refusals<ProviderAccountOwner>(owner);
}

}  // namespace
}  // namespace zintu::domain::account_test

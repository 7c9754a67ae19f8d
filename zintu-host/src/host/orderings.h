#pragma once
// Orders that several host services share: a shared folder's listing, and
// names compared without regard to case.
//
// Pure functions; any thread may call them.

#include <string_view>

namespace zintu::host {

//! One entry of a shared folder's listing.
struct ListingEntry {
  std::string_view name;
  bool folder = false;
};

//! Whether `a` sorts before `b`: folders before files, then the Unicode
//! lower-case forms of the names compared bytewise (a prefix first). Use with
//! a stable sort.
bool shared_listing_order(const ListingEntry& a, const ListingEntry& b);

//! Whether `a` sorts before `b` by their Unicode lower-case forms compared
//! bytewise; names that differ only in case are equivalent, so a stable sort
//! keeps their order.
bool case_insensitive_name_order(std::string_view a, std::string_view b);

}  // namespace zintu::host

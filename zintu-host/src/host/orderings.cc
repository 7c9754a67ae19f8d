/*
 * Compares names by their lower-cased copies, built anew for each comparison.
 */
#include "host/orderings.h"

#include "zintu/domain/names.h"

namespace zintu::host {

bool case_insensitive_name_order(std::string_view a, std::string_view b) {
  return domain::unicode_lower(a) < domain::unicode_lower(b);
}

bool shared_listing_order(const ListingEntry& a, const ListingEntry& b) {
  // Names matter only between two folders or two files.
  if (a.folder != b.folder) return a.folder;
  return case_insensitive_name_order(a.name, b.name);
}

}  // namespace zintu::host

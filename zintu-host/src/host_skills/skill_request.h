#pragma once
// What the owner asks of the host's skills: a `SkillRequest` with the
// selections it names, over the skills library's marketplace sources and
// plugin identities.
//
// `SkillRequest` is tagged by its member `action`, the selections by `kind`;
// each also reads from an array (the tag first, then the fields by position)
// and takes a variant index in place of the tag's name. Every variant refuses
// members it does not list, except `snapshot`, which ignores them.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <string>
#include <variant>

#include "zintu/json/tagged.h"
#include "zintu/skills/records.h"
#include "zintu/skills/source.h"

namespace zintu::host_skills {

//! A package a marketplace offers.
struct CatalogSelection {
  struct Plugin {
    skills::MarketplaceSource source;
    std::string name;
    friend bool operator==(const Plugin&, const Plugin&) = default;
  };
  struct Skill {
    skills::MarketplaceSource source;
    std::string id;
    friend bool operator==(const Skill&, const Skill&) = default;
  };
  std::variant<Plugin, Skill> v;
  friend bool operator==(const CatalogSelection&, const CatalogSelection&) = default;
};

//! Something installed.
struct InstalledSelection {
  struct Plugin {
    skills::PluginIdentity identity;
    friend bool operator==(const Plugin&, const Plugin&) = default;
  };
  struct Skill {
    std::string name;
    friend bool operator==(const Skill&, const Skill&) = default;
  };
  std::variant<Plugin, Skill> v;
  friend bool operator==(const InstalledSelection&, const InstalledSelection&) = default;
};

//! One action on the host's skills, in the name of one desktop.
struct SkillRequest {
  struct Snapshot {
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  struct Search {
    std::string query;
    friend bool operator==(const Search&, const Search&) = default;
  };
  struct AddMarketplace {
    //! A marketplace source as the user typed it.
    std::string source;
    friend bool operator==(const AddMarketplace&, const AddMarketplace&) = default;
  };
  struct SelectMarketplace {
    skills::MarketplaceSource source;
    friend bool operator==(const SelectMarketplace&, const SelectMarketplace&) = default;
  };
  struct RemoveMarketplace {
    skills::MarketplaceSource source;
    friend bool operator==(const RemoveMarketplace&, const RemoveMarketplace&) = default;
  };
  struct Review {
    CatalogSelection selection;
    friend bool operator==(const Review&, const Review&) = default;
  };
  struct Files {
    CatalogSelection selection;
    std::string review;
    std::string member;
    std::uint64_t offset = 0;
    friend bool operator==(const Files&, const Files&) = default;
  };
  struct ReadFile {
    CatalogSelection selection;
    std::string review;
    std::string member;
    std::string path;
    friend bool operator==(const ReadFile&, const ReadFile&) = default;
  };
  struct Install {
    CatalogSelection selection;
    std::string review;
    bool enabled = false;
    friend bool operator==(const Install&, const Install&) = default;
  };
  struct SetEnabled {
    InstalledSelection selection;
    bool enabled = false;
    friend bool operator==(const SetEnabled&, const SetEnabled&) = default;
  };
  struct Remove {
    InstalledSelection selection;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  std::variant<Snapshot, Search, AddMarketplace, SelectMarketplace, RemoveMarketplace, Review, Files, ReadFile,
               Install, SetEnabled, Remove>
      v;
  friend bool operator==(const SkillRequest&, const SkillRequest&) = default;
};

// The variants of the three tagged records, and their forms.
const json::Enum& catalog_selection_variants();
const json::Enum& installed_selection_variants();
const json::Enum& skill_request_variants();
inline constexpr json::TaggedForm kSelectionForm{"kind", true};
inline constexpr json::TaggedForm kSkillRequestForm{"action", true};

constexpr json::TypeOps json_description(json::Tag<CatalogSelection>) {
  return json::tagged_ops<&catalog_selection_variants, &kSelectionForm>();
}
constexpr json::TypeOps json_description(json::Tag<InstalledSelection>) {
  return json::tagged_ops<&installed_selection_variants, &kSelectionForm>();
}
constexpr json::TypeOps json_description(json::Tag<SkillRequest>) {
  return json::tagged_ops<&skill_request_variants, &kSkillRequestForm>();
}

}  // namespace zintu::host_skills

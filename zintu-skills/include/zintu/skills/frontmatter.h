#pragma once
// The YAML front matter of a SKILL.md, read into SkillMetadata under the
// library's own YAML rules: repeated keys and merge keys refused, YAML 1.1
// boolean words, no octal, non-finite numbers refused, !!binary decoded,
// aliases resolved within budgets that keep any front matter small.
//
// A pure function of its text; any thread may call it.

#include <expected>
#include <string>
#include <string_view>

#include "zintu/skills/records.h"

namespace zintu::skills {

//! The reader's budgets: at most this many nested sequences and mappings (the
//! top mapping counts), so that a value kept in `extra` still reads back from
//! the skill's manifest; and at most this many nodes, each alias counting every
//! node it copies.
inline constexpr std::size_t kYamlMaxDepth = 64;
inline constexpr std::size_t kYamlMaxNodes = 100000;

//! Exactly one YAML document whose top level is a mapping; a failure is the
//! reader's message, with its line and column where it has them.
[[nodiscard]] std::expected<SkillMetadata, std::string> read_front_matter(std::string_view text);

}  // namespace zintu::skills

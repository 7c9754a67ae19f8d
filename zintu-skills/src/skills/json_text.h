#pragma once
// How the skills library reads and writes its records with the core JSON
// engine: whole documents as InvalidJson failures, compact and indented texts,
// and the reading steps its hand-written forms share.

#include <string>
#include <string_view>
#include <utility>

#include "zintu/json/codec.h"
#include "zintu/os/utf8.h"
#include "zintu/skills/error.h"

namespace zintu::skills {

//! Reads a value whose text was set aside earlier (`held`, a well-formed JSON
//! value) with `read`; a failure becomes the outer reader's unplaced failure.
template <class Read>
bool read_held(json::TextReader& r, std::string_view held, Read read) {
  json::TextReader sub(held);
  if (read(sub)) return true;
  return r.fail_unplaced(sub.error().message);
}

//! One whole document of type T; a failure is InvalidJson with the reader's
//! message and position.
template <class T>
Result<T> read_json(std::string_view text) {
  auto v = json::from_text<T>(text);
  if (!v) return std::unexpected(SkillError::json(v.error().text()));
  return std::move(*v);
}

//! The compact text of v. The records hold only UTF-8 texts except file
//! paths, so text that is not UTF-8 means a path that cannot be written.
template <class T>
Result<std::string> compact_json(const T& v) {
  std::string out = json::to_json(v);
  if (!os::is_valid_utf8(out)) return std::unexpected(SkillError::json("path contains invalid UTF-8 characters"));
  return out;
}

}  // namespace zintu::skills

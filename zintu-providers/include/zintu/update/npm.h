#pragma once
// The proof that a provider's launcher is the `bin` entry of the provider's
// own npm package, installed by npm in a global prefix (bin/ leading into
// lib/node_modules/) or, for Codex only, in a plain project whose one
// dependency is the Codex package, and the check that an installation is at a
// release. Codex's launcher may lead straight to the native program of one of
// its platform packages instead of its script.
//
// Every check works on real paths (links resolved, compared component by
// component); every file-system error counts as "no". Nothing here fails or
// writes. Any thread.

#include <optional>
#include <string>
#include <string_view>

#include "zintu/json/value.h"
#include "zintu/launch/error.h"

namespace zintu::providers {

struct NpmInstall {
  //! The global prefix, or the project folder.
  std::string prefix;
  std::string package;
  bool project = false;
};

//! Prefixes equal component by component, same package and layout.
bool same_npm_install(const NpmInstall& a, const NpmInstall& b);

//! "@openai/codex", "@anthropic-ai/claude-code", and for OpenCode
//! "@opencode/cli" when a component of the resolved launcher is "@opencode",
//! else "opencode-ai"; none for the providers npm never installs.
std::optional<std::string> npm_package_name(Provider provider, std::string_view resolved_launcher);

//! The installation `launcher` (as found) belongs to; `resolved` is its
//! canonical path.
std::optional<NpmInstall> detect_npm_install(Provider provider, std::string_view launcher, std::string_view resolved);

//! A project folder made by npm for `package` alone: one pinned dependency,
//! no other kinds of dependencies, workspaces, overrides or package manager,
//! no .npmrc, yarn.lock, pnpm-lock.yaml or npm-shrinkwrap.json, and a
//! package-lock.json that is a regular file or absent.
bool is_plain_npm_project(std::string_view dir, std::string_view package);

//! Whether the installed manifest's version is `release` and the version text
//! has the word `release` (one leading "v" dropped).
bool npm_versions_match(const NpmInstall& install, std::string_view version_text, std::string_view release);

//! Whether `resolved` is the native program of a platform package that the
//! Codex package at `package_dir` (with `manifest`) declares, installed where
//! npm puts it and reached without links.
bool codex_native_package_matches(std::string_view package_dir, const json::Value& manifest, std::string_view resolved);

//! Whether a manifest's launcher entry leaves its package: a root or a ".."
//! component.
bool escapes_package(std::string_view entry);

}  // namespace zintu::providers

#pragma once
// The npm registry stand-in of the update tests (fakes/npm_registry.py) on
// loopback, stopped with the object, and the packages it serves: versions of
// a Claude Code package whose launcher prints its version. The real npm
// client talks to it.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "terminal/test_dirs.h"
#include "zintu/test_support/eventually.h"
#include "zintu/test_support/server_process.h"

namespace zintu::providers::testing {

class NpmRegistry {
 public:
  NpmRegistry()
      : server_("/usr/bin/python3",
                {"python3", "-B", std::string(ZINTU_PROVIDERS_FAKES) + "/npm_registry.py", "--root", tree_.root()}, {},
                tree_.path("server.log")) {
    (void)test_support::eventually([&] {
      std::ifstream in(tree_.path("server.log"));
      std::string word;
      if (!(in >> word) || word != "ready") return server_.exited();
      while (in >> word) {
        const std::size_t eq = word.find('=');
        (word.substr(0, eq) == "http" ? http_port_ : https_port_) = word.substr(eq + 1);
      }
      return true;
    });
  }

  //! The token "auth" asks for, or the password of the user "zintu".
  static constexpr const char* kToken = "npm_LoopbackToken4c1d9e";

  bool ok() const { return !http_port_.empty() && !https_port_.empty(); }
  //! The registry's address for one behaviour: "ok", "fail", "stall",
  //! "halt", "trickle", "silent", "auth", "steady" or "tarballs-at-PORT"
  //! (fakes/npm_registry.py).
  std::string http(const std::string& mode) const { return "http://127.0.0.1:" + http_port_ + "/" + mode + "/"; }
  std::string https(const std::string& mode) const { return "https://127.0.0.1:" + https_port_ + "/" + mode + "/"; }
  //! The authority whose certificate the HTTPS port's is.
  std::string ca_file() const { return tree_.path("ca.pem"); }
  //! The requests so far, "GET /path" a line.
  std::string requests() const {
    std::ifstream in(tree_.path("requests.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  //! Serves @anthropic-ai/claude-code at `version` (in place of what was
  //! served at it), its launcher at `launcher` in the package printing
  //! "{version} (Claude Code)".
  void claude_code(const std::string& version, const std::string& launcher = "cli.js") {
    const std::string dir = "packages/claude-code-" + version + "/";
    std::filesystem::remove_all(tree_.path(dir));
    tree_.file(dir + "package.json", R"({"name":"@anthropic-ai/claude-code","version":")" + version +
                                         R"(","bin":{"claude":")" + launcher + R"("}})");
    tree_.file(dir + launcher, "#!/bin/sh\necho '" + version + " (Claude Code)'\n", 0755);
  }
  //! Serves @openai/codex at `version`; its launcher prints "codex-cli
  //! {version}".
  void codex(const std::string& version) {
    const std::string dir = "packages/codex-" + version + "/";
    tree_.file(dir + "package.json",
               R"({"name":"@openai/codex","version":")" + version + R"(","bin":{"codex":"bin/codex.js"}})");
    tree_.file(dir + "bin/codex.js", "#!/bin/sh\necho 'codex-cli " + version + "'\n", 0755);
  }

 private:
  terminal::testing::TempTree tree_;
  std::string http_port_, https_port_;
  test_support::ServerProcess server_;
};

}  // namespace zintu::providers::testing

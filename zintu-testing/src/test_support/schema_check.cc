/*
 * Gathers all checks into one JSON array, writes it to a temporary file and runs the validator
 * script on it through the shell. Whatever the script prints is the report, and problems in the
 * steps before it are reported as text too, so an empty string is the only success.
 */
#include "zintu/test_support/schema_check.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "zintu/json/writer.h"

namespace zintu::test_support {
namespace {

// Joins the texts without quoting them, as they are JSON already: the two texts 1 and "a" become
// [1,"a"].
void append_list(std::string& out, std::span<const std::string> texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    out += texts[i];
  }
  out.push_back(']');
}

}  // namespace

std::string independent_check(std::span<const SchemaCheck> checks) {
  std::string input = "[";
  for (const SchemaCheck& c : checks) {
    // `input` starts as "[", so a size above 1 means that an element precedes this one and a comma
    // is due.
    if (input.size() > 1) input.push_back(',');
    input += "{\"schema\":" + json::to_text(c.schema) + ",\"valid\":";
    append_list(input, c.valid);
    input += ",\"invalid\":";
    append_list(input, c.invalid);
    input += "}";
  }
  input += "]";

  char path[] = "/tmp/zintu-schema-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "cannot create a temporary file";
  // A short write counts as a failure, so the validator is never run on cut-off input.
  bool written = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(fd);
  if (!written) {
    ::unlink(path);
    return "cannot write the temporary file";
  }

  // Standard error is merged in, so a Python traceback shows up in the report.
  std::string command = std::string(ZINTU_SCHEMA_PYTHON " '") + ZINTU_SCHEMA_CHECK_SCRIPT + "' '" + path + "' 2>&1";
  std::string report;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) report.append(buf, n);
    int status = ::pclose(out);
    // Keeps a validator that fails without a word from looking like success.
    if (status != 0 && report.empty()) report = "validator exited with status " + std::to_string(status);
  } else {
    report = "cannot start " ZINTU_SCHEMA_PYTHON;
  }
  ::unlink(path);
  return report;
}

}  // namespace zintu::test_support

/*
 * Spawns the Python server, learns its two ports from a line on a pipe, and from then on exchanges
 * files with it in the temporary folder. answer builds a JSON reply and hands it to reply, which
 * writes the file for a path; requests and request_count both work from the text log returns. Any
 * failure during the start leaves the ports empty, which is what ok() tests.
 */
#include "zintu/test_support/https_fake.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/io.h"
#include "zintu/os/spawn.h"
#include "zintu/test_support/files.h"

namespace zintu::test_support {

HttpsFake::HttpsFake() {
  auto pipe = os::make_pipe();
  if (!pipe) return;
  UniqueFd read_end = std::move(pipe->read), write_end = std::move(pipe->write);
  os::SpawnRequest req;
  req.program = "/usr/bin/python3";
  req.argv = {"python3", "-B", std::string(ZINTU_TESTING_FAKES) + "/https_fake.py", "--root", tmp_.root()};
  req.envp = {"PATH=/usr/bin:/bin"};
  req.stdio = {os::OpenPath{"/dev/null", O_RDONLY}, os::Descriptor{write_end.get()},
               os::OpenPath{"/dev/null", O_WRONLY}};
  auto pid = os::spawn(req);
  if (!pid) return;
  pid_ = *pid;
  // The child has its own copy by now. Were this one kept open, a child that died early would
  // never give end of file, and the loop below would hang.
  write_end.reset();
  // "ready http=PORT https=PORT\n", or end of file when it could not start.
  std::string line;
  char c;
  while (!line.ends_with('\n') && os::retry_eintr([&] { return ::read(read_end.get(), &c, 1); }) == 1) line += c;
  std::istringstream words(line);
  std::string word;
  if (!(words >> word) || word != "ready") return;
  while (words >> word) {
    // "http=8080" has its '=' at 4, so the key is "http" and the port "8080". Any other key sets
    // the HTTPS port.
    const std::size_t eq = word.find('=');
    (word.substr(0, eq) == "http" ? http_port_ : https_port_) = word.substr(eq + 1);
  }
}

HttpsFake::~HttpsFake() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void HttpsFake::reply(const std::string& path, std::string_view reply_json) const {
  // Drops the leading slash, which `path` must have: "/token" is answered from token.reply in the
  // folder.
  replace_file(tmp_.path(path.substr(1) + ".reply"), reply_json);
}

void HttpsFake::answer(const std::string& path, int status, std::string_view body) const {
  // The writer quotes and escapes the body, so quotes and newlines in it are fine: 200 and ok give
  // {"status":200,"body":"ok"}.
  reply(path, "{\"status\":" + std::to_string(status) + ",\"body\":" + json::to_text(json::Value(body)) + "}");
}

std::string HttpsFake::log() const { return read_file(tmp_.path("requests.log")); }

std::vector<json::Value> HttpsFake::requests() const {
  std::vector<json::Value> out;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) out.push_back(json::parse_value(line).value());
  return out;
}

std::size_t HttpsFake::request_count() const {
  const std::string text = log();
  // Counts newlines, so a last line without one yet is not counted, and a missing log gives 0.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace zintu::test_support

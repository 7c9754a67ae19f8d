#include "support/fake_platform.h"

namespace zintu::voice::testing {

void CapturedOutput::write_output(std::string_view bytes) {
  std::lock_guard lock(mu_);
  output_ += bytes;
}

void CapturedOutput::write_error(std::string_view bytes) {
  std::lock_guard lock(mu_);
  error_ += bytes;
}

std::string CapturedOutput::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::string CapturedOutput::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

std::vector<std::string> CapturedOutput::output_lines() const {
  std::vector<std::string> lines;
  const std::string text = output();
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::unique_ptr<platform::ExitWatch> FakeProcess::watch_exit(std::int64_t pid, std::function<void()> on_exit) {
  watched.push_back(pid);
  parent_exit = std::move(on_exit);
  return std::make_unique<platform::ExitWatch>();
}

ServerFixture::ServerFixture() : server(protocol::Server::create({queue, output, process})) {
  process.on_exit = [this] {
    if (!output_at_exit) output_at_exit = output.output_lines();
  };
}

void ServerFixture::run() {
  queue.run_ready();
  server->flush();
}

void ServerFixture::handle(std::string_view line) {
  server->handle(line);
  run();
}

}  // namespace zintu::voice::testing

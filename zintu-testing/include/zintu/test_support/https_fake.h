#pragma once
// A loopback HTTP server for one test, stopped with it (fakes/https_fake.py):
// one plain HTTP and one HTTPS port on 127.0.0.1, with a certificate authority
// of its own. The HTTPS client's tests and the token endpoints of provider
// sign-in and renewal talk to it.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::test_support {

class HttpsFake {
 public:
  HttpsFake();
  ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  //! Whether both ports listen.
  bool ok() const { return !http_port_.empty() && !https_port_.empty(); }
  std::string http_url(const std::string& path) const { return "http://127.0.0.1:" + http_port_ + path; }
  std::string https_url(const std::string& path) const { return "https://127.0.0.1:" + https_port_ + path; }
  //! The plain port addressed as https: a TLS failure.
  std::string tls_to_plain_url(const std::string& path) const { return "https://127.0.0.1:" + http_port_ + path; }
  //! The authority to trust.
  std::string ca_file() const { return tmp_.path("ca.pem"); }
  //! How PATH answers: the JSON object of the fake's reply files.
  void reply(const std::string& path, std::string_view reply_json) const;
  //! PATH answers `status` with `body` (any bytes of UTF-8).
  void answer(const std::string& path, int status, std::string_view body) const;
  //! The request log: one JSON object a request, a line each.
  std::string log() const;
  //! The requests that arrived, one JSON object each.
  std::vector<json::Value> requests() const;
  //! How many requests arrived.
  std::size_t request_count() const;

 private:
  TempDir tmp_;
  pid_t pid_ = -1;
  std::string http_port_, https_port_;
};

}  // namespace zintu::test_support

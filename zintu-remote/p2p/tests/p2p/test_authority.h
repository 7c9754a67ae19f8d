/*
 * Builds all keys and certificates while the object is constructed, then hands them out as file
 * paths, DER bytes or ready-made server options. The commands build on each other: the authority
 * must exist before it can sign the relay's request. A failing command throws, so no half-made
 * authority reaches a test. The files live in the object's temporary folder, so paths taken from
 * it are good only as long as the object.
 */
#pragma once
// A test certificate authority and a relay certificate for 127.0.0.1 signed
// by it, made with the openssl command in a temporary folder; and a second
// authority that signed nothing here.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/p2p/relay_server.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::p2p::test {

class TestAuthority {
 public:
  TestAuthority() {
    const std::string curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + curve + " -keyout ca.key -out ca.pem -days 2 -subj /CN=zintu-test-ca");
    run("openssl req -x509 " + curve + " -keyout other.key -out other.pem -days 2 -subj /CN=zintu-other-ca");
    run("openssl req " + curve + " -keyout relay.key -out relay.csr -subj /CN=127.0.0.1");
    // The stream is a temporary, so the file is flushed and closed before the next command reads
    // it.
    std::ofstream(dir_ / "ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
    run("openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out relay.pem -days 2 "
        "-extfile ext");
    // roots() hands out DER bytes, while SSL_CERT_FILE needs the PEM file, so both forms are kept.
    run("openssl x509 -in ca.pem -outform DER -out ca.der");
    run("openssl x509 -in other.pem -outform DER -out other.der");
  }

  std::string path(std::string_view name) const { return dir_ / name; }
  std::vector<std::vector<std::uint8_t>> roots() const { return {read("ca.der")}; }
  std::vector<std::vector<std::uint8_t>> other_roots() const { return {read("other.der")}; }
  RelayServerOptions server(std::uint16_t port = 0) const {
    return {.listen = os::SocketAddress{.ip = {127, 0, 0, 1}, .port = port},
            .certificate_file = path("relay.pem"),
            .key_file = path("relay.key")};
  }

 private:
  void run(const std::string& command) const {
    // Each call starts its own shell, so the folder has to be entered every time.
    const std::string line = "cd " + dir_.root() + " && " + command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  std::vector<std::uint8_t> read(std::string_view name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  test_support::TempDir dir_;
};

}  // namespace zintu::p2p::test

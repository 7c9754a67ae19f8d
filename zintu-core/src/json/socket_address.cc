/*
 * Converts socket addresses to and from JSON strings, both as text and as Value trees; both
 * readers share one parser and both writers one formatter.
 */
#include "zintu/json/socket_address.h"

#include "zintu/json/writer.h"

namespace zintu::json {

bool read_socket_address_text(TextReader& r, void* out) {
  const int c = r.peek();
  // A negative peek means the input has ended, which is reported apart from a value of the wrong
  // type.
  if (c != '"') return c < 0 ? r.fail_at_peek("EOF while parsing a value") : r.invalid_type("socket address");
  std::string text;
  if (!r.read_string(text)) return false;
  auto address = os::SocketAddress::parse(text);
  if (!address) return r.fail_at_cursor(std::string(os::kBadSocketAddress));
  *static_cast<os::SocketAddress*>(out) = *address;
  return true;
}

bool read_socket_address_value(ValueReader& r, Value& in, void* out) {
  const auto* text = in.if_string();
  if (text == nullptr) return r.invalid_type(in, "socket address");
  // `out` is assigned only after a successful parse, so a refused string leaves the caller's
  // address unchanged.
  auto address = os::SocketAddress::parse(*text);
  if (!address) return r.fail(std::string(os::kBadSocketAddress));
  *static_cast<os::SocketAddress*>(out) = *address;
  return true;
}

void write_socket_address(std::string& out, const void* in) {
  write_string(out, static_cast<const os::SocketAddress*>(in)->to_string());
}

bool build_socket_address_value(ValueBuilder&, const void* in, Value& out) {
  out = Value(static_cast<const os::SocketAddress*>(in)->to_string());
  return true;
}

}  // namespace zintu::json

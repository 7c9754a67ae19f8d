#pragma once
// The JSON form of an os::SocketAddress: its text in a string,
// "127.0.0.1:4000"; any other string is refused as "invalid socket address
// syntax", any other value as expecting "socket address". Include it wherever a described record holds a SocketAddress: the
// description is found through json::Tag. Pure functions; any thread.

#include "zintu/json/codec.h"
#include "zintu/os/socket_address.h"

namespace zintu::json {

bool read_socket_address_text(TextReader& r, void* out);
bool read_socket_address_value(ValueReader& r, Value& in, void* out);
void write_socket_address(std::string& out, const void* in);
bool build_socket_address_value(ValueBuilder& b, const void* in, Value& out);

constexpr TypeOps json_description(Tag<os::SocketAddress>) {
  TypeOps ops{Shape::Custom, &read_socket_address_text, &read_socket_address_value, &write_socket_address};
  ops.make_value = &build_socket_address_value;
  return ops;
}

}  // namespace zintu::json

/*
 * Describes connectors and their transports to the JSON codec. A Connector contains a
 * ConnectorTransport, whose std::variant member v picks one of three structs, and each of these
 * has its own record because it is entered as a struct variant. A new transport therefore needs a
 * record and an entry in the variant table.
 */
#include "zintu/domain/connector.h"

#include "zintu/json/codec.h"

namespace zintu::domain {

const json::Record& json_description(json::Tag<ConnectorTransport::Stdio>) {
  static constexpr json::Field kFields[] = {
      json::field<&ConnectorTransport::Stdio::program>("program"),
      json::field<&ConnectorTransport::Stdio::args>("args"),
      json::field<&ConnectorTransport::Stdio::env_refs>("env_refs"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("ConnectorTransport::Stdio", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ConnectorTransport::Http>) {
  // The same single url key as the Sse record has, so the fields alone cannot tell the two
  // transports apart; the variant name does.
  static constexpr json::Field kFields[] = {json::field<&ConnectorTransport::Http::url>("url")};
  static constexpr json::Record kRecord = json::struct_variant_record("ConnectorTransport::Http", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ConnectorTransport::Sse>) {
  static constexpr json::Field kFields[] = {json::field<&ConnectorTransport::Sse::url>("url")};
  static constexpr json::Record kRecord = json::struct_variant_record("ConnectorTransport::Sse", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<ConnectorTransport>) {
  // The indexes 0, 1 and 2 must match the order of alternatives in ConnectorTransport::v. No
  // record name is given here, as the record for each struct is described by its own
  // json_description overload above.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&ConnectorTransport::v, 0>("Stdio"),
      json::struct_variant<&ConnectorTransport::v, 1>("Http"),
      json::struct_variant<&ConnectorTransport::v, 2>("Sse"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&ConnectorTransport::v>("ConnectorTransport", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<OAuthMetadata>) {
  static constexpr json::Field kFields[] = {
      json::field<&OAuthMetadata::client_id>("client_id"),
      json::field<&OAuthMetadata::token_ref>("token_ref"),
      json::field<&OAuthMetadata::scopes>("scopes"),
  };
  static constexpr json::Record kRecord = json::record("OAuthMetadata", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Connector>) {
  // No field has a flag, so neither oauth nor enabled is left out of the output, whatever its
  // value.
  static constexpr json::Field kFields[] = {
      json::field<&Connector::id>("id"),
      json::field<&Connector::desktop>("desktop"),
      json::field<&Connector::name>("name"),
      json::field<&Connector::transport>("transport"),
      json::field<&Connector::oauth>("oauth"),
      json::field<&Connector::enabled>("enabled"),
  };
  static constexpr json::Record kRecord = json::record("Connector", kFields);
  return kRecord;
}

}  // namespace zintu::domain

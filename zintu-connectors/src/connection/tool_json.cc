/*
 * Tells the JSON codec how the tool, resource and content types are laid out; no JSON is read or
 * written here. The codec picks a json_description overload by the type in its Tag and gets a
 * reference to a constant table. Records tie key names to members, and enums tie variant names to
 * the alternatives of a std::variant-like member `v`. The payload types of an enum have
 * descriptions of their own, so a change to a type usually touches both tables.
 */
#include "zintu/connection/runtime.h"
#include "zintu/json/codec.h"

namespace zintu::connection {

const json::Record& json_description(json::Tag<ToolHints>) {
  // The strings are the JSON keys and stand apart from the C++ names: renaming a member leaves the
  // JSON as it was, while changing a string changes the format.
  static constexpr json::Field kFields[] = {
      json::field<&ToolHints::read_only>("read_only"),
      json::field<&ToolHints::destructive>("destructive"),
      json::field<&ToolHints::idempotent>("idempotent"),
      json::field<&ToolHints::open_world>("open_world"),
  };
  // Both tables are static, so the returned reference stays valid after the call.
  static constexpr json::Record kRecord = json::record("ToolHints", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ToolInfo>) {
  static constexpr json::Field kFields[] = {
      json::field<&ToolInfo::name>("name"),
      json::field<&ToolInfo::title>("title"),
      json::field<&ToolInfo::description>("description"),
      json::field<&ToolInfo::input_schema>("input_schema"),
      json::field<&ToolInfo::output_schema>("output_schema"),
      json::field<&ToolInfo::hints>("hints"),
  };
  static constexpr json::Record kRecord = json::record("ToolInfo", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ResourceInfo>) {
  static constexpr json::Field kFields[] = {
      json::field<&ResourceInfo::uri>("uri"),
      json::field<&ResourceInfo::name>("name"),
      json::field<&ResourceInfo::title>("title"),
      json::field<&ResourceInfo::description>("description"),
      json::field<&ResourceInfo::mime_type>("mime_type"),
      json::field<&ResourceInfo::size>("size"),
  };
  static constexpr json::Record kRecord = json::record("ResourceInfo", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ResourceContent::Text>) {
  static constexpr json::Field kFields[] = {
      json::field<&ResourceContent::Text::uri>("uri"),
      json::field<&ResourceContent::Text::mime_type>("mime_type"),
      json::field<&ResourceContent::Text::text>("text"),
  };
  // The body of one alternative, hence struct_variant_record rather than record. The variant name
  // `Text` is set in the enum's table below.
  static constexpr json::Record kRecord = json::struct_variant_record("ResourceContent::Text", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ResourceContent::Blob>) {
  static constexpr json::Field kFields[] = {
      json::field<&ResourceContent::Blob::uri>("uri"),
      json::field<&ResourceContent::Blob::mime_type>("mime_type"),
      json::field<&ResourceContent::Blob::blob>("blob"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("ResourceContent::Blob", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<ResourceContent>) {
  // The number is the alternative's position in `v`, so 1 must stay the Blob alternative.
  // Reordering the alternatives means renumbering here.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&ResourceContent::v, 0>("Text"),
      json::struct_variant<&ResourceContent::v, 1>("Blob"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&ResourceContent::v>("ResourceContent", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<Content::Text>) {
  // A different type from ResourceContent::Text, with its own Tag, and it has only the one key.
  static constexpr json::Field kFields[] = {json::field<&Content::Text::text>("text")};
  static constexpr json::Record kRecord = json::struct_variant_record("Content::Text", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Content::Image>) {
  static constexpr json::Field kFields[] = {
      json::field<&Content::Image::data>("data"),
      json::field<&Content::Image::mime_type>("mime_type"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("Content::Image", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Content::Audio>) {
  // The same two keys as Content::Image, so the fields alone do not tell the two apart; the
  // variant name does.
  static constexpr json::Field kFields[] = {
      json::field<&Content::Audio::data>("data"),
      json::field<&Content::Audio::mime_type>("mime_type"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("Content::Audio", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<Content>) {
  // Positions 0 to 2 have the records above. Resource and ResourceLink are newtype variants: each
  // names the single member it wraps, `resource` or `link`, and so needs no record of its own
  // here.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&Content::v, 0>("Text"),
      json::struct_variant<&Content::v, 1>("Image"),
      json::struct_variant<&Content::v, 2>("Audio"),
      json::newtype_variant<&Content::v, 3, &Content::Resource::resource>("Resource"),
      json::newtype_variant<&Content::v, 4, &Content::ResourceLink::link>("ResourceLink"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&Content::v>("Content", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<ToolResult>) {
  // A member added to ToolResult is unknown to the codec until it gets a line in this table.
  static constexpr json::Field kFields[] = {
      json::field<&ToolResult::content>("content"),
      json::field<&ToolResult::structured>("structured"),
      json::field<&ToolResult::is_error>("is_error"),
      json::field<&ToolResult::truncated>("truncated"),
  };
  static constexpr json::Record kRecord = json::record("ToolResult", kFields);
  return kRecord;
}

}  // namespace zintu::connection

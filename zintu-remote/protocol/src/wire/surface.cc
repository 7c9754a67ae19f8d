#include "zintu/wire/surface.h"

#include <cmath>

#include "wire/checks.h"
#include "zintu/json/numbers.h"

namespace zintu::wire {

const json::Enum& json_description(json::Tag<SurfaceTarget>) {
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&SurfaceTarget::v, 0>("Desktop"),
      json::newtype_variant<&SurfaceTarget::v, 1, &SurfaceTarget::Window::id>("Window"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&SurfaceTarget::v>("SurfaceTarget", kVariants);
  return kEnum;
}

const json::Enum& json_description(json::Tag<SurfaceCodec>) {
  static constexpr json::Variant kNames[] = {{"Rgba8"}, {"Jpeg"}, {"Png"}, {"H264"}, {"Hevc"}, {"Av1"}};
  static constexpr json::Enum kEnum = json::unit_enum<SurfaceCodec>("SurfaceCodec", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<SurfaceRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&SurfaceRequest::desktop>("desktop"),       json::field<&SurfaceRequest::target>("target"),
      json::field<&SurfaceRequest::max_width>("max_width"),   json::field<&SurfaceRequest::max_height>("max_height"),
      json::field<&SurfaceRequest::max_fps>("max_fps"),       json::field<&SurfaceRequest::codecs>("codecs"),
  };
  static constexpr json::Record kRecord = json::record("SurfaceRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SurfaceDescriptor>) {
  static constexpr json::Field kFields[] = {
      json::field<&SurfaceDescriptor::width>("width"), json::field<&SurfaceDescriptor::height>("height"),
      json::field<&SurfaceDescriptor::scale>("scale"), json::field<&SurfaceDescriptor::codec>("codec"),
      json::field<&SurfaceDescriptor::fps>("fps"),
  };
  static constexpr json::Record kRecord = json::record("SurfaceDescriptor", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Rect>) {
  static constexpr json::Field kFields[] = {
      json::field<&Rect::x>("x"),
      json::field<&Rect::y>("y"),
      json::field<&Rect::width>("width"),
      json::field<&Rect::height>("height"),
  };
  static constexpr json::Record kRecord = json::record("Rect", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<SurfaceFrameKind>) {
  static constexpr json::Variant kNames[] = {{"Key"}, {"Delta"}};
  static constexpr json::Enum kEnum = json::unit_enum<SurfaceFrameKind>("SurfaceFrameKind", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<SurfaceFrameHeader>) {
  static constexpr json::Field kFields[] = {
      json::field<&SurfaceFrameHeader::sequence>("sequence"),
      json::field<&SurfaceFrameHeader::kind>("kind"),
      json::field<&SurfaceFrameHeader::timestamp_ms>("timestamp_ms"),
      json::field<&SurfaceFrameHeader::width>("width"),
      json::field<&SurfaceFrameHeader::height>("height"),
      json::field<&SurfaceFrameHeader::region>("region"),
  };
  static constexpr json::Record kRecord = json::record("SurfaceFrameHeader", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Modifiers>) {
  static constexpr json::Field kFields[] = {
      json::field<&Modifiers::shift>("shift"),
      json::field<&Modifiers::control>("control"),
      json::field<&Modifiers::alt>("alt"),
      json::field<&Modifiers::command>("command"),
  };
  static constexpr json::Record kRecord = json::record("Modifiers", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<PointerButton>) {
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&PointerButton::v, 0>("Left"),
      json::unit_variant<&PointerButton::v, 1>("Right"),
      json::unit_variant<&PointerButton::v, 2>("Middle"),
      json::newtype_variant<&PointerButton::v, 3, &PointerButton::Other::number>("Other"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&PointerButton::v>("PointerButton", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<SurfaceInput::PointerMove>) {
  static constexpr json::Field kFields[] = {
      json::field<&SurfaceInput::PointerMove::x>("x"),
      json::field<&SurfaceInput::PointerMove::y>("y"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("SurfaceInput::PointerMove", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SurfaceInput::PointerButton>) {
  static constexpr json::Field kFields[] = {
      json::field<&SurfaceInput::PointerButton::button>("button"),
      json::field<&SurfaceInput::PointerButton::pressed>("pressed"),
      json::field<&SurfaceInput::PointerButton::x>("x"),
      json::field<&SurfaceInput::PointerButton::y>("y"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("SurfaceInput::PointerButton", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SurfaceInput::Scroll>) {
  static constexpr json::Field kFields[] = {
      json::field<&SurfaceInput::Scroll::x>("x"),
      json::field<&SurfaceInput::Scroll::y>("y"),
      json::field<&SurfaceInput::Scroll::dx>("dx"),
      json::field<&SurfaceInput::Scroll::dy>("dy"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("SurfaceInput::Scroll", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SurfaceInput::Key>) {
  static constexpr json::Field kFields[] = {
      json::field<&SurfaceInput::Key::code>("code"),
      json::field<&SurfaceInput::Key::pressed>("pressed"),
      json::field<&SurfaceInput::Key::modifiers>("modifiers"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("SurfaceInput::Key", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SurfaceInput::Text>) {
  static constexpr json::Field kFields[] = {json::field<&SurfaceInput::Text::text>("text")};
  static constexpr json::Record kRecord = json::struct_variant_record("SurfaceInput::Text", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SurfaceInput::Resize>) {
  static constexpr json::Field kFields[] = {
      json::field<&SurfaceInput::Resize::width>("width"),
      json::field<&SurfaceInput::Resize::height>("height"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("SurfaceInput::Resize", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SurfaceInput::Focus>) {
  static constexpr json::Field kFields[] = {json::field<&SurfaceInput::Focus::focused>("focused")};
  static constexpr json::Record kRecord = json::struct_variant_record("SurfaceInput::Focus", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<SurfaceInput>) {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&SurfaceInput::v, 0>("PointerMove"),
      json::struct_variant<&SurfaceInput::v, 1>("PointerButton"),
      json::struct_variant<&SurfaceInput::v, 2>("Scroll"),
      json::struct_variant<&SurfaceInput::v, 3>("Key"),
      json::struct_variant<&SurfaceInput::v, 4>("Text"),
      json::struct_variant<&SurfaceInput::v, 5>("Resize"),
      json::struct_variant<&SurfaceInput::v, 6>("Focus"),
      json::unit_variant<&SurfaceInput::v, 7>("RequestKeyframe"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&SurfaceInput::v>("SurfaceInput", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<SurfaceControl::Input>) {
  static constexpr json::Field kFields[] = {json::field<&SurfaceControl::Input::input>("input")};
  static constexpr json::Record kRecord = json::struct_variant_record("SurfaceControl::Input", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<SurfaceControl>) {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&SurfaceControl::v, 0>("Input"),
      json::unit_variant<&SurfaceControl::v, 1>("Close"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&SurfaceControl::v>("SurfaceControl", kVariants);
  return kEnum;
}

namespace {

using checks::has_control_character;

constexpr std::uint32_t kMaxSurfaceSide = 16384;
constexpr std::size_t kMaxCodecs = 16;
constexpr std::size_t kMaxKeyCode = 64;
constexpr std::size_t kMaxText = 4096;

bool finite(float a, float b) { return std::isfinite(a) && std::isfinite(b); }

bool side_within(std::uint32_t side) { return side >= 1 && side <= kMaxSurfaceSide; }

}  // namespace

std::optional<std::string> validate_surface_request(const SurfaceRequest& request) {
  if (request.max_width == 0 || request.max_height == 0) return "surface dimensions must be positive";
  if (request.max_width > kMaxSurfaceSide || request.max_height > kMaxSurfaceSide)
    return "surface dimensions exceed 16384";
  if (request.max_fps == 0) return "max_fps must be positive";
  if (request.codecs.empty() || request.codecs.size() > kMaxCodecs) return "codec list must hold 1 to 16 entries";
  return std::nullopt;
}

std::optional<std::string> validate_surface_input(const SurfaceInput& input) {
  struct Check {
    std::optional<std::string> operator()(const SurfaceInput::PointerMove& m) const {
      if (!finite(m.x, m.y)) return "pointer coordinates must be finite";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const SurfaceInput::PointerButton& b) const {
      if (!finite(b.x, b.y)) return "pointer coordinates must be finite";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const SurfaceInput::Scroll& s) const {
      if (!finite(s.x, s.y) || !finite(s.dx, s.dy)) return "scroll values must be finite";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const SurfaceInput::Key& k) const {
      if (k.code.empty() || k.code.size() > kMaxKeyCode || has_control_character(k.code))
        return "key code must be 1 to 64 printable bytes";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const SurfaceInput::Text& t) const {
      if (t.text.size() > kMaxText || t.text.find('\0') != std::string::npos)
        return "text exceeds 4 KiB or contains null bytes";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const SurfaceInput::Resize& r) const {
      if (!side_within(r.width) || !side_within(r.height)) return "resize dimensions must be within 1..=16384";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const SurfaceInput::Focus&) const { return std::nullopt; }
    std::optional<std::string> operator()(const SurfaceInput::RequestKeyframe&) const { return std::nullopt; }
  };
  return std::visit(Check{}, input.v);
}

}  // namespace zintu::wire

#pragma once
// The messages of a surface, the live picture of a desktop or of one of its
// windows: the viewer's SurfaceRequest, the host's SurfaceDescriptor, the
// header of every frame, and the viewer's SurfaceControl (input events and a
// close). Reading enforces only the JSON shapes and widths; both sides run
// validate_surface_request and validate_surface_input on a read value (the
// viewer before writing, the host after reading). Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"

namespace zintu::wire {

struct SurfaceTarget {
  struct Desktop {
    friend bool operator==(const Desktop&, const Desktop&) = default;
  };
  struct Window {
    Uuid id;
    friend bool operator==(const Window&, const Window&) = default;
  };
  std::variant<Desktop, Window> v;
  friend bool operator==(const SurfaceTarget&, const SurfaceTarget&) = default;
};
const json::Enum& json_description(json::Tag<SurfaceTarget>);

enum class SurfaceCodec : std::uint8_t { Rgba8, Jpeg, Png, H264, Hevc, Av1 };
const json::Enum& json_description(json::Tag<SurfaceCodec>);

struct SurfaceRequest {
  Uuid desktop;
  SurfaceTarget target;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint8_t max_fps = 0;
  std::vector<SurfaceCodec> codecs;
  friend bool operator==(const SurfaceRequest&, const SurfaceRequest&) = default;
};
const json::Record& json_description(json::Tag<SurfaceRequest>);

struct SurfaceDescriptor {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0f;
  SurfaceCodec codec = SurfaceCodec::Rgba8;
  std::uint8_t fps = 0;
  friend bool operator==(const SurfaceDescriptor&, const SurfaceDescriptor&) = default;
};
const json::Record& json_description(json::Tag<SurfaceDescriptor>);

struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
const json::Record& json_description(json::Tag<Rect>);

enum class SurfaceFrameKind : std::uint8_t { Key, Delta };
const json::Enum& json_description(json::Tag<SurfaceFrameKind>);

struct SurfaceFrameHeader {
  std::uint64_t sequence = 0;
  SurfaceFrameKind kind = SurfaceFrameKind::Key;
  std::uint64_t timestamp_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  //! None when the picture covers the whole frame; written as null then.
  std::optional<Rect> region;
  friend bool operator==(const SurfaceFrameHeader&, const SurfaceFrameHeader&) = default;
};
const json::Record& json_description(json::Tag<SurfaceFrameHeader>);

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool command = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};
const json::Record& json_description(json::Tag<Modifiers>);

struct PointerButton {
  struct Left {
    friend bool operator==(const Left&, const Left&) = default;
  };
  struct Right {
    friend bool operator==(const Right&, const Right&) = default;
  };
  struct Middle {
    friend bool operator==(const Middle&, const Middle&) = default;
  };
  struct Other {
    std::uint8_t number = 0;
    friend bool operator==(const Other&, const Other&) = default;
  };
  std::variant<Left, Right, Middle, Other> v;
  friend bool operator==(const PointerButton&, const PointerButton&) = default;
};
const json::Enum& json_description(json::Tag<PointerButton>);

struct SurfaceInput {
  // No member initialisers here: the variant's default construction is
  // decided while SurfaceInput is incomplete; it value-initialises (zeroes)
  // this first alternative.
  struct PointerMove {
    float x;
    float y;
    friend bool operator==(const PointerMove&, const PointerMove&) = default;
  };
  struct PointerButton {
    wire::PointerButton button;
    bool pressed = false;
    float x = 0;
    float y = 0;
    friend bool operator==(const PointerButton&, const PointerButton&) = default;
  };
  struct Scroll {
    float x = 0;
    float y = 0;
    float dx = 0;
    float dy = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Key {
    std::string code;
    bool pressed = false;
    Modifiers modifiers;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Resize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Resize&, const Resize&) = default;
  };
  struct Focus {
    bool focused = false;
    friend bool operator==(const Focus&, const Focus&) = default;
  };
  struct RequestKeyframe {
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
  };
  std::variant<PointerMove, PointerButton, Scroll, Key, Text, Resize, Focus, RequestKeyframe> v;
  friend bool operator==(const SurfaceInput&, const SurfaceInput&) = default;
};
const json::Record& json_description(json::Tag<SurfaceInput::PointerMove>);
const json::Record& json_description(json::Tag<SurfaceInput::PointerButton>);
const json::Record& json_description(json::Tag<SurfaceInput::Scroll>);
const json::Record& json_description(json::Tag<SurfaceInput::Key>);
const json::Record& json_description(json::Tag<SurfaceInput::Text>);
const json::Record& json_description(json::Tag<SurfaceInput::Resize>);
const json::Record& json_description(json::Tag<SurfaceInput::Focus>);
const json::Enum& json_description(json::Tag<SurfaceInput>);

struct SurfaceControl {
  struct Input {
    SurfaceInput input;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Close {
    friend bool operator==(const Close&, const Close&) = default;
  };
  std::variant<Input, Close> v;
  friend bool operator==(const SurfaceControl&, const SurfaceControl&) = default;
};
const json::Record& json_description(json::Tag<SurfaceControl::Input>);
const json::Enum& json_description(json::Tag<SurfaceControl>);

//! Nothing, or why the request cannot be served (the first failing rule):
//! sizes 1 to 16384 on each side, a frame rate of at least 1, 1 to 16 codecs.
std::optional<std::string> validate_surface_request(const SurfaceRequest& request);

//! Nothing, or why the input is refused: finite pointer and scroll values,
//! key codes of 1 to 64 bytes without control characters, texts of at most
//! 4096 bytes without zero bytes, resize sides of 1 to 16384.
std::optional<std::string> validate_surface_input(const SurfaceInput& input);

}  // namespace zintu::wire

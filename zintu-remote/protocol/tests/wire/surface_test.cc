// Surface messages: their JSON forms and the two checks both sides apply.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zintu/json/message.h"
#include "zintu/wire/surface.h"

namespace zintu::wire::surface_test {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const std::string kDesktop = "\"6f1c2d3e-4a5b-4c6d-8e7f-001122334455\"";

template <class T>
std::string refusal(std::string_view text) {
  auto read = json::from_message<T>(text);
  return read ? std::string("accepted") : read.error().text();
}

SurfaceRequest request(std::uint32_t w, std::uint32_t h, std::uint8_t fps, std::size_t codecs) {
  SurfaceRequest r;
  r.max_width = w;
  r.max_height = h;
  r.max_fps = fps;
  r.codecs.assign(codecs, SurfaceCodec::Jpeg);
  return r;
}

TEST(SurfaceChecks, RequestRulesApplyInOrder) {
  struct Case {
    SurfaceRequest r;
    const char* want;  // nullptr: passes
  };
  std::vector<Case> cases = {
      {request(16384, 16384, 30, 1), nullptr},
      {request(16385, 100, 30, 1), "surface dimensions exceed 16384"},
      {request(100, 16385, 30, 1), "surface dimensions exceed 16384"},
      {request(0, 16385, 30, 1), "surface dimensions must be positive"},
      {request(16385, 0, 30, 1), "surface dimensions must be positive"},
      {request(100, 100, 0, 0), "max_fps must be positive"},
      {request(100, 100, 1, 0), "codec list must hold 1 to 16 entries"},
      {request(100, 100, 1, 16), nullptr},
      {request(100, 100, 1, 17), "codec list must hold 1 to 16 entries"},
  };
  SurfaceRequest mixed = request(100, 100, 1, 0);
  for (int i = 0; i < 16; ++i) mixed.codecs.push_back(static_cast<SurfaceCodec>(i % 6));
  cases.push_back({mixed, nullptr});
  for (const auto& c : cases) {
    auto got = validate_surface_request(c.r);
    SCOPED_TRACE(testing::Message() << c.r.max_width << "x" << c.r.max_height << " fps " << int(c.r.max_fps)
                                    << " codecs " << c.r.codecs.size());
    if (c.want == nullptr)
      EXPECT_EQ(got, std::nullopt);
    else
      EXPECT_EQ(got, std::optional<std::string>(c.want));
  }
}

SurfaceInput key(std::string code) { return {SurfaceInput::Key{std::move(code), true, {}}}; }
SurfaceInput text(std::string t) { return {SurfaceInput::Text{std::move(t)}}; }

TEST(SurfaceChecks, InputRulesByVariant) {
  const char* kPointer = "pointer coordinates must be finite";
  const char* kScroll = "scroll values must be finite";
  const char* kKey = "key code must be 1 to 64 printable bytes";
  const char* kText = "text exceeds 4 KiB or contains null bytes";
  const char* kResize = "resize dimensions must be within 1..=16384";
  std::string sixty_four;  // 16 four-byte printable characters
  for (int i = 0; i < 16; ++i) sixty_four += "\xF0\x9F\x98\x80";
  const struct {
    const char* name;
    SurfaceInput input;
    const char* want;
  } cases[] = {
      {"key name", key("KeyA"), nullptr},
      {"key with tab", key("Key\tA"), kKey},
      {"key with U+0085", key("Key\xC2\x85"), kKey},
      {"key with DEL", key("Key\x7F"), kKey},
      {"key of 65 bytes", key(std::string(65, 'a')), kKey},
      {"empty key", key(""), kKey},
      {"key of 64 multi-byte bytes", key(sixty_four), nullptr},
      {"key with U+00A0", key("\xC2\xA0"), nullptr},
      {"text of 4096", text(std::string(4096, 'x')), nullptr},
      {"empty text", text(""), nullptr},
      {"text of 4097", text(std::string(4097, 'x')), kText},
      {"text with zero", text(std::string("a\0b", 3)), kText},
      {"resize 1x16384", {SurfaceInput::Resize{1, 16384}}, nullptr},
      {"resize 0", {SurfaceInput::Resize{0, 10}}, kResize},
      {"resize 16385", {SurfaceInput::Resize{10, 16385}}, kResize},
      {"move NaN", {SurfaceInput::PointerMove{0.5f, kNan}}, kPointer},
      {"button infinite", {SurfaceInput::PointerButton{{}, true, kInf, 0}}, kPointer},
      {"button finite", {SurfaceInput::PointerButton{{PointerButton::Other{4}}, true, 1, 2}}, nullptr},
      {"scroll infinite dy", {SurfaceInput::Scroll{0, 0, 0, -kInf}}, kScroll},
      {"scroll finite", {SurfaceInput::Scroll{1, 2, -3, 4}}, nullptr},
      {"focus", {SurfaceInput::Focus{false}}, nullptr},
      {"keyframe", {SurfaceInput::RequestKeyframe{}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate_surface_input(c.input);
    if (c.want == nullptr)
      EXPECT_EQ(got, std::nullopt);
    else
      EXPECT_EQ(got, std::optional<std::string>(c.want));
  }
}

TEST(SurfaceJson, RequestReadsTargetsAndCodecsStrictly) {
  auto with = [](std::string_view target, std::string_view rest) {
    return "{\"desktop\":" + kDesktop + ",\"target\":" + std::string(target) + std::string(rest) + "}";
  };
  const std::string rest = R"(,"max_width":800,"max_height":600,"max_fps":30,"codecs":["Jpeg","Av1"]})";
  const std::string rest_body = rest.substr(0, rest.size() - 1);

  auto a = json::from_message<SurfaceRequest>(with("\"Desktop\"", rest_body));
  auto b = json::from_message<SurfaceRequest>(with(R"({"Desktop":null})", rest_body));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(json::to_json(*a), with("\"Desktop\"", rest_body));

  const std::string window = R"({"Window":"00000000-0000-4000-8000-000000000001"})";
  auto w = json::from_message<SurfaceRequest>(with(window, rest_body));
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(json::to_json(*w), with(window, rest_body));

  EXPECT_NE(refusal<SurfaceRequest>(with("\"Window\"", rest_body)).find("expected newtype variant"),
            std::string::npos);
  EXPECT_NE(refusal<SurfaceRequest>(with(R"({"Window":7})", rest_body)), "accepted");
  EXPECT_NE(refusal<SurfaceRequest>(with("\"Desktop\"", R"(,"max_width":800,"max_height":600,"max_fps":30,"codecs":["Webp"])"))
                .find("expected one of `Rgba8`, `Jpeg`, `Png`, `H264`, `Hevc`, `Av1`"),
            std::string::npos);
  EXPECT_NE(refusal<SurfaceRequest>(with("\"Desktop\"", R"(,"max_width":800,"max_height":600,"max_fps":256,"codecs":[]})")),
            "accepted");
  EXPECT_NE(refusal<SurfaceRequest>(with("\"Desktop\"", R"(,"max_width":800,"max_height":600,"max_fps":30,"codecs":"Jpeg")"))
                .find("expected a sequence"),
            std::string::npos);

  // Limits are the check's business, not the reader's.
  auto zero = json::from_message<SurfaceRequest>(
      with("\"Desktop\"", R"(,"max_width":16385,"max_height":600,"max_fps":0,"codecs":[])"));
  ASSERT_TRUE(zero) << zero.error().text();
  EXPECT_EQ(validate_surface_request(*zero), std::optional<std::string>("surface dimensions exceed 16384"));
}

TEST(SurfaceJson, DescriptorFloatsAndFrameHeaderRegion) {
  SurfaceDescriptor d{1280, 720, kNan, SurfaceCodec::Png, 60};
  const std::string written = json::to_json(d);
  EXPECT_EQ(written, R"({"width":1280,"height":720,"scale":null,"codec":"Png","fps":60})");
  EXPECT_NE(refusal<SurfaceDescriptor>(written), "accepted");
  auto three = json::from_message<SurfaceDescriptor>(R"({"width":1,"height":1,"scale":3,"codec":"Png","fps":1})");
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->scale, 3.0f);

  auto far = json::from_message<SurfaceInput>(R"({"PointerMove":{"x":1e39,"y":0}})");
  ASSERT_TRUE(far) << far.error().text();
  EXPECT_TRUE(std::isinf(std::get<SurfaceInput::PointerMove>(far->v).x));
  EXPECT_EQ(validate_surface_input(*far), std::optional<std::string>("pointer coordinates must be finite"));

  SurfaceFrameHeader h{18446744073709551615ull, SurfaceFrameKind::Delta, 5, 10, 20, std::nullopt};
  EXPECT_EQ(json::to_json(h),
            R"({"sequence":18446744073709551615,"kind":"Delta","timestamp_ms":5,"width":10,"height":20,"region":null})");
  auto back = json::from_message<SurfaceFrameHeader>(json::to_json(h));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, h);
  auto missing = json::from_message<SurfaceFrameHeader>(R"({"sequence":1,"kind":"Key","timestamp_ms":0,"width":1,"height":1})");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->region, std::nullopt);
  h.region = Rect{1, 2, 3, 4};
  auto with_region = json::from_message<SurfaceFrameHeader>(json::to_json(h));
  ASSERT_TRUE(with_region) << with_region.error().text();
  EXPECT_EQ(*with_region, h);
  auto array = json::from_message<SurfaceFrameHeader>(R"([1,"Key",0,1,1,null])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_NE(refusal<SurfaceFrameHeader>(R"([1,"Key",0,1,1])").find("struct SurfaceFrameHeader with 6 elements"),
            std::string::npos);
  EXPECT_NE(refusal<SurfaceFrameHeader>(R"({"sequence":-1,"kind":"Key","timestamp_ms":0,"width":1,"height":1})"),
            "accepted");
  EXPECT_NE(refusal<SurfaceFrameHeader>(R"({"sequence":1.5,"kind":"Key","timestamp_ms":0,"width":1,"height":1})"),
            "accepted");
}

TEST(SurfaceJson, InputAndControlVariants) {
  auto other = json::from_message<SurfaceInput>(R"({"PointerButton":{"button":{"Other":4},"pressed":true,"x":1,"y":2}})");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(std::get<SurfaceInput::PointerButton>(other->v).button.v, (PointerButton{PointerButton::Other{4}}.v));
  EXPECT_EQ(json::to_json(*other), R"({"PointerButton":{"button":{"Other":4},"pressed":true,"x":1.0,"y":2.0}})");
  EXPECT_NE(refusal<SurfaceInput>(R"({"PointerButton":{"button":{"Other":256},"pressed":true,"x":1,"y":2}})"),
            "accepted");
  EXPECT_NE(refusal<SurfaceInput>(R"({"PointerButton":{"button":"Other","pressed":true,"x":1,"y":2}})"), "accepted");

  auto a = json::from_message<SurfaceInput>(R"("RequestKeyframe")");
  auto b = json::from_message<SurfaceInput>(R"({"RequestKeyframe":null})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(json::to_json(*a), R"("RequestKeyframe")");
  EXPECT_NE(refusal<SurfaceInput>(R"("Focus")"), "accepted");

  EXPECT_NE(refusal<SurfaceInput>(R"({"Key":{"code":"KeyA","pressed":true}})").find("missing field `modifiers`"),
            std::string::npos);
  EXPECT_NE(refusal<SurfaceInput>(R"({"Key":{"code":"KeyA","pressed":true,"modifiers":{"shift":true,"control":false,"alt":false}}})")
                .find("missing field `command`"),
            std::string::npos);

  auto close = json::from_message<SurfaceControl>(R"("Close")");
  auto close_null = json::from_message<SurfaceControl>(R"({"Close":null})");
  ASSERT_TRUE(close && close_null);
  EXPECT_EQ(*close, *close_null);
  EXPECT_NE(refusal<SurfaceControl>(R"({"Close":{}})"), "accepted");
  EXPECT_NE(refusal<SurfaceControl>(R"({"Input":{"event":"RequestKeyframe"}})"), "accepted");

  SurfaceControl typed{SurfaceControl::Input{{SurfaceInput::Key{"Enter", false, {true, false, true, false}}}}};
  const std::string text = json::to_json(typed);
  EXPECT_EQ(text,
            R"({"Input":{"input":{"Key":{"code":"Enter","pressed":false,)"
            R"("modifiers":{"shift":true,"control":false,"alt":true,"command":false}}}}})");
  auto back = json::from_message<SurfaceControl>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, typed);
}

}  // namespace
}  // namespace zintu::wire::surface_test

// Native desktop messages: their JSON forms, the request and pane-input
// checks.
#include <gtest/gtest.h>

#include <zlib.h>

#include <limits>
#include <random>

#include "zintu/json/message.h"
#include "zintu/json/reader.h"
#include "zintu/os/base64.h"
#include "zintu/wire/native.h"

namespace zintu::wire::native_test {
namespace {

Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  u.bytes[15] = n;
  return u;
}

template <class T>
std::string refusal(std::string_view text) {
  auto read = json::from_message<T>(text);
  return read ? std::string("accepted") : read.error().text();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::vector<Uuid> ids(int count, int from = 1) {
  std::vector<Uuid> out;
  for (int i = 0; i < count; ++i) out.push_back(id(static_cast<std::uint8_t>(from + i)));
  return out;
}

TEST(NativeChecks, RequestHoldsAtMostSixteenDistinctPanesAndAgents) {
  const char* kRefused = "request at most 16 distinct panes and agents";
  EXPECT_EQ(validate_native_desktop_request({id(0), ids(16), ids(16, 100)}), std::nullopt);
  EXPECT_EQ(validate_native_desktop_request({id(0), {}, {}}), std::nullopt);
  EXPECT_EQ(validate_native_desktop_request({id(0), ids(17), {}}), std::optional<std::string>(kRefused));
  EXPECT_EQ(validate_native_desktop_request({id(0), {}, ids(17)}), std::optional<std::string>(kRefused));
  EXPECT_EQ(validate_native_desktop_request({id(0), {id(1), id(1)}, {}}), std::optional<std::string>(kRefused));
  EXPECT_EQ(validate_native_desktop_request({id(0), {}, {id(2), id(3), id(2)}}), std::optional<std::string>(kRefused));

  const auto one = native_pane_request(id(9), id(4));
  EXPECT_EQ(one, (NativeDesktopRequest{id(9), {id(4)}, {}}));
}

NativePaneInput browser(SurfaceInput input) { return {NativePaneInput::Browser{std::move(input)}}; }

TEST(NativeChecks, PaneInputBoundsByVariant) {
  const char* kBytes = "terminal input requires 1 to 4096 bytes";
  const char* kPaste = "terminal paste exceeds 16 KiB or contains null";
  const char* kDims = "terminal dimensions exceed limits";
  const char* kScroll = "terminal scroll exceeds limits";
  const char* kOffset = "terminal history offset exceeds limits";
  const char* kPointer = "browser pointer is outside its pane";
  const char* kBrowserScroll = "browser scroll exceeds its pane bounds";
  const char* kBrowserDims = "browser dimensions exceed limits";
  using I = NativePaneInput;
  const struct {
    const char* name;
    NativePaneInput input;
    const char* want;
  } cases[] = {
      {"no bytes", {I::TerminalBytes{}}, kBytes},
      {"4096 bytes", {I::TerminalBytes{std::vector<std::uint8_t>(4096, 'a')}}, nullptr},
      {"4097 bytes", {I::TerminalBytes{std::vector<std::uint8_t>(4097, 'a')}}, kBytes},
      {"empty paste", {I::TerminalPaste{""}}, nullptr},
      {"paste with zero", {I::TerminalPaste{std::string("ab\0", 3)}}, kPaste},
      {"paste of 16384", {I::TerminalPaste{std::string(16384, 'x')}}, nullptr},
      {"paste of 16385", {I::TerminalPaste{std::string(16385, 'x')}}, kPaste},
      {"resize 128x256", {I::TerminalResize{128, 256}}, nullptr},
      {"resize 0 rows", {I::TerminalResize{0, 10}}, kDims},
      {"resize 1x32769", {I::TerminalResize{1, 32769}}, kDims},
      {"resize 65535x65535", {I::TerminalResize{65535, 65535}}, kDims},
      {"scroll -4096", {I::TerminalScroll{-4096}}, nullptr},
      {"scroll 4096", {I::TerminalScroll{4096}}, nullptr},
      {"scroll -4097", {I::TerminalScroll{-4097}}, kScroll},
      {"scroll most negative", {I::TerminalScroll{std::numeric_limits<std::int32_t>::min()}}, kScroll},
      {"offset 100000", {I::TerminalScrollTo{100000}}, nullptr},
      {"offset 100001", {I::TerminalScrollTo{100001}}, kOffset},
      {"pointer at 1.0", browser({SurfaceInput::PointerMove{1.0f, 0.0f}}), nullptr},
      {"pointer at 1.0001", browser({SurfaceInput::PointerMove{1.0001f, 0.5f}}), kPointer},
      {"button at -0.01", browser({SurfaceInput::PointerButton{{}, true, 0.5f, -0.01f}}), kPointer},
      {"pointer NaN", browser({SurfaceInput::PointerMove{std::numeric_limits<float>::quiet_NaN(), 0}}),
       "pointer coordinates must be finite"},
      {"scroll in pane", browser({SurfaceInput::Scroll{0.5f, 0.5f, -4096.0f, 4096.0f}}), nullptr},
      {"scroll too far", browser({SurfaceInput::Scroll{0.5f, 0.5f, 0.0f, 4097.0f}}), kBrowserScroll},
      {"scroll outside", browser({SurfaceInput::Scroll{1.5f, 0.5f, 0.0f, 0.0f}}), kBrowserScroll},
      {"browser resize 2049x100", browser({SurfaceInput::Resize{2049, 100}}), kBrowserDims},
      {"browser resize 2048x2048", browser({SurfaceInput::Resize{2048, 2048}}), nullptr},
      {"browser resize 0", browser({SurfaceInput::Resize{0, 100}}), "resize dimensions must be within 1..=16384"},
      {"browser key", browser({SurfaceInput::Key{"Enter", true, {}}}), nullptr},
      {"control", {I::BrowserControl{true}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate_native_pane_input(c.input);
    if (c.want == nullptr)
      EXPECT_EQ(got, std::nullopt);
    else
      EXPECT_EQ(got, std::optional<std::string>(c.want));
  }
}

NativeDesktopFrame sample_frame() {
  NativeAgentFrame agent;
  agent.agent = id(2);
  agent.text = "working";
  agent.status = "Running";
  agent.output_generation = 7;
  agent.provider = domain::Provider::Claude;
  agent.permission = domain::Permission::Workspace;
  agent.effort = domain::Effort::High;
  json::Object grid;
  grid.insert_or_assign("rows", json::Value(24));
  NativeDesktopFrame frame{id(1), 42, {agent}, {}};
  frame.panes.push_back({id(3), 5, {NativePaneContent::Terminal{json::Value(std::move(grid))}}});
  frame.panes.push_back({id(4), 6, {NativePaneContent::Browser{800, 600, "AAAA", std::nullopt}}});
  frame.panes.push_back({id(5), 1, {NativePaneContent::Unavailable{"closed"}}});
  return frame;
}

TEST(NativeJson, FrameRoundTripsWithNullsAndNoHumanControl) {
  const auto frame = sample_frame();
  auto text = encode_native_desktop_frame(frame);
  ASSERT_TRUE(text);
  EXPECT_TRUE(contains(*text, R"("run":null,)")) << *text;
  EXPECT_TRUE(contains(*text, R"("model":null,"permission":"Workspace","effort":"High","account_label":null})")) << *text;
  EXPECT_TRUE(contains(*text, R"({"Terminal":{"snapshot":{"rows":24}}})")) << *text;
  EXPECT_TRUE(contains(*text, R"({"Browser":{"width":800,"height":600,"jpeg":"AAAA"}})")) << *text;
  EXPECT_EQ(text->rfind(R"({"desktop":")", 0), 0u);
  auto back = json::from_message<NativeDesktopFrame>(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, frame);

  auto with_control = frame;
  std::get<NativePaneContent::Browser>(with_control.panes[1].content.v).human_control = false;
  auto control_text = encode_native_desktop_frame(with_control);
  EXPECT_TRUE(contains(*control_text, R"("jpeg":"AAAA","human_control":false})"));
  EXPECT_EQ(*json::from_message<NativeDesktopFrame>(*control_text), with_control);
}

TEST(NativeJson, RecordsAndVariantsReadStrictly) {
  const std::string agent_without =
      R"({"agent":"00000000-0000-4000-8000-000000000002","run":null,"text":"t","status":"s","output_generation":1,)"
      R"("provider":"Codex","permission":"ReadOnly",)";
  auto no_model = json::from_message<NativeAgentFrame>(agent_without + R"("effort":"Default"})");
  ASSERT_TRUE(no_model) << no_model.error().text();
  EXPECT_EQ(no_model->model, std::nullopt);
  EXPECT_TRUE(contains(refusal<NativeAgentFrame>(agent_without + R"("model":"m"})"), "missing field `effort`"));

  EXPECT_TRUE(contains(refusal<NativeDesktopRequest>(
                           R"({"desktop":"00000000-0000-4000-8000-000000000001","windows":[],"agents":[],"x":1})"),
                       "expected one of `desktop`, `windows`, `agents`"));
  EXPECT_TRUE(contains(refusal<NativeInputRequest>(R"({"desktop":"00000000-0000-4000-8000-000000000001","pane":1})"),
                       "expected one of `desktop`, `window`, `generation`, `input`"));

  const std::string d = R"("00000000-0000-4000-8000-000000000001")";
  const std::string w = R"("00000000-0000-4000-8000-000000000003")";
  auto array = json::from_message<NativeTerminalRequest>("[" + d + "," + w + ",9]");
  auto object = json::from_message<NativeTerminalRequest>(R"({"desktop":)" + d + R"(,"window":)" + w + R"(,"generation":9})");
  ASSERT_TRUE(array && object);
  EXPECT_EQ(*array, *object);
  EXPECT_TRUE(contains(refusal<NativeTerminalRequest>("[" + d + "," + w + "]"),
                       "invalid length 2, expected struct NativeTerminalRequest with 3 elements"));

  auto three = json::from_message<NativePaneContent>(R"({"Browser":[10,20,"AAAA"]})");
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(std::get<NativePaneContent::Browser>(three->v).human_control, std::nullopt);
  auto four = json::from_message<NativePaneContent>(R"({"Browser":[10,20,"AAAA",true]})");
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_EQ(std::get<NativePaneContent::Browser>(four->v).human_control, std::optional<bool>(true));
  EXPECT_NE(refusal<NativePaneContent>(R"({"Browser":[10,20]})"), "accepted");
  auto any_snapshot = json::from_message<NativePaneContent>(R"({"Terminal":{"snapshot":[1,"x",null]}})");
  ASSERT_TRUE(any_snapshot) << any_snapshot.error().text();
  EXPECT_NE(refusal<NativePaneContent>(R"("Terminal")"), "accepted");
  EXPECT_TRUE(contains(refusal<NativePaneContent>(R"({"Window":{}})"),
                       "unknown variant `Window`, expected one of `Terminal`, `Browser`, `Unavailable`"));
  EXPECT_TRUE(contains(refusal<NativePaneContent>(R"({"1":{}})"), "unknown variant"));
  EXPECT_EQ(refusal<NativePaneContent>(R"({1:{}})"), "invalid type: integer `1`, expected variant identifier at line 1 column 2");
}

TEST(NativeJson, PaneInputForms) {
  NativePaneInput bytes{NativePaneInput::TerminalBytes{{0, 27, 255}}};
  EXPECT_EQ(json::to_json(bytes), R"({"TerminalBytes":{"bytes":[0,27,255]}})");
  EXPECT_EQ(*json::from_message<NativePaneInput>(json::to_json(bytes)), bytes);
  EXPECT_TRUE(contains(refusal<NativePaneInput>(R"({"TerminalBytes":{"bytes":"abc"}})"), "a sequence"));
  EXPECT_NE(refusal<NativePaneInput>(R"({"TerminalBytes":{"bytes":[256]}})"), "accepted");
  auto empty = json::from_message<NativePaneInput>(R"({"TerminalBytes":{"bytes":[]}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(validate_native_pane_input(*empty), std::optional<std::string>("terminal input requires 1 to 4096 bytes"));

  EXPECT_NE(refusal<NativePaneInput>(R"({"TerminalResize":{"rows":70000,"cols":1}})"), "accepted");
  auto big = json::from_message<NativePaneInput>(R"({"TerminalResize":{"rows":300,"cols":200}})");
  ASSERT_TRUE(big);
  EXPECT_EQ(validate_native_pane_input(*big), std::optional<std::string>("terminal dimensions exceed limits"));
  auto up = json::from_message<NativePaneInput>(R"({"TerminalScroll":{"lines":-5}})");
  ASSERT_TRUE(up);
  EXPECT_EQ(std::get<NativePaneInput::TerminalScroll>(up->v).lines, -5);
  EXPECT_NE(refusal<NativePaneInput>(R"({"TerminalScrollTo":{"offset":-5}})"), "accepted");
  EXPECT_TRUE(contains(refusal<NativePaneInput>(R"({"TerminalScrollUp":{"lines":1}})"),
                       "expected one of `TerminalBytes`, `TerminalPaste`, `TerminalResize`, `TerminalScroll`, "
                       "`TerminalScrollTo`, `Browser`, `BrowserControl`"));

  NativeInputRequest request{id(1), id(3), 2, browser({SurfaceInput::PointerMove{0.25f, 0.5f}})};
  const auto text = json::to_json(request);
  EXPECT_TRUE(contains(text, R"("generation":2,"input":{"Browser":{"input":{"PointerMove":{"x":0.25,"y":0.5}}}}})"))
      << text;
  EXPECT_EQ(*json::from_message<NativeInputRequest>(text), request);
}

json::Value tiny_grid() {
  return *json::parse_value(
      R"({"rows":1,"cols":1,"lines":[{"cells":[{"text":"a","width":1}]}],"cursor":{"row":0,"col":1},"plain_text":"a"})");
}

NativeAgentFrame agent_frame(std::uint8_t n, std::string text = "") {
  NativeAgentFrame a;
  a.agent = id(n);
  a.text = std::move(text);
  return a;
}

NativePaneFrame browser_pane(std::uint8_t n, std::uint32_t w, std::string jpeg) {
  return {id(n), 1, {NativePaneContent::Browser{w, 100, std::move(jpeg), std::nullopt}}};
}

TEST(NativeChecks, FrameMembershipAndBounds) {
  const NativeDesktopRequest request{id(1), ids(3, 10), ids(3, 20)};
  const char* kMismatch = "native frame does not match the requested desktop";
  const char* kAgent = "native agent display exceeds limits";
  const char* kBrowser = "browser frame exceeds limits";
  auto check = [&](NativeDesktopFrame f) { return validate_native_desktop_frame(f, request).value_or("ok"); };
  const NativePaneFrame terminal{id(10), 3, {NativePaneContent::Terminal{tiny_grid()}}};

  EXPECT_EQ(check({id(1), 1, {}, {}}), "ok");
  EXPECT_EQ(check({id(1), 1, {agent_frame(20)}, {terminal}}), "ok");
  EXPECT_EQ(check({id(2), 1, {}, {}}), kMismatch);
  EXPECT_EQ(check({id(1), 1, {agent_frame(30)}, {}}), kMismatch);
  EXPECT_EQ(check({id(1), 1, {}, {browser_pane(30, 10, "AAAA")}}), kMismatch);
  EXPECT_EQ(check({id(1), 1, {}, {terminal, terminal}}), kMismatch);
  EXPECT_EQ(validate_native_desktop_frame({id(1), 1, {}, {}}, {id(1), ids(17), {}}),
            std::optional<std::string>("request at most 16 distinct panes and agents"));

  EXPECT_EQ(check({id(1), 1, {agent_frame(20, std::string(120000, 't'))}, {}}), "ok");
  EXPECT_EQ(check({id(1), 1, {agent_frame(20, std::string(120001, 't'))}, {}}), kAgent);
  auto status = [](std::size_t n) {
    auto a = agent_frame(21);
    a.status.assign(n, 's');
    return a;
  };
  EXPECT_EQ(check({id(1), 1, {status(256)}, {}}), "ok");
  EXPECT_EQ(check({id(1), 1, {status(257)}, {}}), kAgent);
  auto model = agent_frame(22);
  model.account_label = std::string(257, 'l');
  EXPECT_EQ(check({id(1), 1, {model}, {}}), kAgent);

  EXPECT_EQ(check({id(1), 1, {}, {browser_pane(10, 0, "AAAA")}}), kBrowser);
  EXPECT_EQ(check({id(1), 1, {}, {browser_pane(10, 2049, "AAAA")}}), kBrowser);
  EXPECT_EQ(check({id(1), 1, {}, {browser_pane(10, 2048, std::string(1500000, 'A'))}}), "ok");
  EXPECT_EQ(check({id(1), 1, {}, {browser_pane(10, 2048, std::string(1500004, 'A'))}}), kBrowser);
  EXPECT_EQ(check({id(1), 1, {}, {browser_pane(10, 10, "AAAA\nAAAA")}}), kBrowser);
  EXPECT_EQ(check({id(1), 1, {}, {browser_pane(10, 10, "AAA")}}), kBrowser);
  EXPECT_EQ(check({id(1), 1, {}, {{id(11), 1, {NativePaneContent::Unavailable{std::string(256, 'u')}}}}}), "ok");
  EXPECT_EQ(check({id(1), 1, {}, {{id(11), 1, {NativePaneContent::Unavailable{std::string(257, 'u')}}}}}),
            "pane status exceeds limits");
  EXPECT_EQ(check({id(1), 1, {}, {{id(11), 1, {NativePaneContent::Terminal{json::Value("grid")}}}}}),
            "invalid native terminal grid");
}

TEST(NativeChecks, FrameOfExactlySixMebibytesPasses) {
  const NativeDesktopRequest request{id(1), ids(4, 10), ids(4, 20)};
  NativeDesktopFrame frame{id(1), 1, {}, {}};
  for (std::uint8_t i = 0; i < 4; ++i) frame.panes.push_back(browser_pane(10 + i, 100, std::string(1500000, 'A')));
  for (std::uint8_t i = 0; i < 4; ++i) frame.agents.push_back(agent_frame(20 + i));
  std::size_t need = 6291456 - encode_native_desktop_frame(frame)->size();
  for (auto& a : frame.agents) {
    const std::size_t n = std::min<std::size_t>(need, 120000);
    a.text.assign(n, 't');
    need -= n;
  }
  ASSERT_EQ(need, 0u);
  ASSERT_EQ(encode_native_desktop_frame(frame)->size(), 6291456u);
  EXPECT_EQ(validate_native_desktop_frame(frame, request), std::nullopt);
  EXPECT_TRUE(encode_compressed_native_frame(frame));
  frame.agents.back().text += "t";
  EXPECT_EQ(validate_native_desktop_frame(frame, request),
            std::optional<std::string>("native desktop exceeds its frame limit"));
  // The compressed form refuses it before compressing.
  EXPECT_EQ(encode_compressed_native_frame(frame).error(), "Native frame exceeds limits");
}

// Printable characters that JSON writes as themselves, in an order that
// deflate cannot shorten much (a fixed seed: the same text every run).
std::string incompressible(std::size_t size) {
  std::mt19937 random(93);
  std::string text(size, ' ');
  for (char& c : text) {
    do c = static_cast<char>(0x20 + random() % 95);
    while (c == '"' || c == '\\');
  }
  return text;
}

TEST(NativeCompressedFrame, ATextLargerThanTheFrameLimitIsNotWritten) {
  // About 6 MB of frame JSON compresses to a text over 6 MiB.
  NativeDesktopFrame frame{id(1), 1, {}, {}};
  frame.panes.push_back({id(2), 1, {NativePaneContent::Terminal{json::Value(incompressible(6'200'000))}}});
  ASSERT_LE(encode_native_desktop_frame(frame)->size(), 6291456u);
  EXPECT_EQ(encode_compressed_native_frame(frame).error(), "Compressed frame exceeds limits");
}

TEST(NativeChecks, WatchedTerminalAndBrowserImage) {
  const NativeTerminalRequest watch{id(1), id(10), 3};
  const NativePaneFrame terminal{id(10), 3, {NativePaneContent::Terminal{tiny_grid()}}};
  auto check = [&](NativeDesktopFrame f) { return validate_watched_terminal_frame(watch, f).value_or("ok"); };
  EXPECT_EQ(check({id(1), 1, {}, {terminal}}), "ok");
  auto newer = terminal;
  newer.generation = 4;
  EXPECT_EQ(check({id(1), 1, {}, {newer}}), "terminal process changed");
  EXPECT_EQ(check({id(1), 1, {}, {browser_pane(10, 10, "AAAA")}}), "terminal process changed");
  EXPECT_EQ(check({id(1), 1, {}, {}}), "terminal process changed");
  EXPECT_EQ(check({id(2), 1, {}, {terminal}}), "native frame does not match the requested desktop");

  auto image = encode_browser_image(std::string(1125000, '\xff'));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), 1500000u);
  EXPECT_EQ(validate_native_pane(browser_pane(1, 10, *image)), std::nullopt);
  EXPECT_EQ(encode_browser_image(std::string(1125001, 'x')).error(), "browser image exceeds limits");
}

std::string zlib(std::string_view bytes) {
  uLongf length = compressBound(bytes.size());
  std::string out(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                      bytes.size(), 1),
            Z_OK);
  out.resize(length);
  return out;
}

TEST(NativeCompressedFrame, RoundTripAndRefusals) {
  const auto frame = sample_frame();
  auto text = encode_compressed_native_frame(frame);
  ASSERT_TRUE(text) << text.error();
  auto back = decode_compressed_native_frame(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, frame);

  auto error = [](std::string_view t) {
    auto d = decode_compressed_native_frame(t);
    return d ? std::string("decoded") : d.error();
  };
  const std::string json = *encode_native_desktop_frame(frame);
  EXPECT_EQ(error(std::string(6291456, 'A')), "Invalid compressed frame");  // examined
  EXPECT_EQ(error(std::string(6291460, 'A')), "Compressed frame exceeds limits");
  EXPECT_EQ(error(os::encode_base64(zlib(std::string(6291457, ' ')))), "Expanded native frame exceeds limits");
  EXPECT_EQ(error(os::encode_base64(zlib(json) + zlib(json))), "Trailing compressed frame data");
  EXPECT_EQ(error(os::encode_base64(zlib(json) + "junk")), "Trailing compressed frame data");
  EXPECT_EQ(error(os::encode_base64("not a zlib stream")), "Invalid compressed frame");
  EXPECT_EQ(error("AAA"), "Invalid compressed frame");
  EXPECT_EQ(error(os::encode_base64(zlib(R"({"desktop":1})"))), "Invalid native frame");
  EXPECT_EQ(error(os::encode_base64(zlib(json + "  \n"))), "decoded");
}

}  // namespace
}  // namespace zintu::wire::native_test

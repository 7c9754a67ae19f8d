/*
 * Pins the JSON form of control requests in both directions: the texts request_from_slice accepts,
 * the exact message and position it gives for those it refuses, and the exact text request_to_json
 * writes. Workflow operations get their own tests, which pass through a helper that wraps the
 * operation in a whole request, so their error columns count from the start of that wrapper. The
 * last test does the same for ContextRecord, read directly with no request around it.
 */
#include "control/operation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::control::operation_test {
namespace {

// The hex letters matter: the Events case below sends this id in upper case and expects the same
// value back.
constexpr std::string_view kA = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
// Differs from kA so that a reader or writer that mixes up two id members, such as `id` and `task`
// of an archive, fails its case.
constexpr std::string_view kB = "11111111-2222-4333-8444-555555555555";

// The operation is pasted in as raw JSON, so a bare name must bring its own quotes. The text
// before it is 25 characters long, which puts the operation's first character at column 26.
std::string request(std::string_view operation) {
  return fmt::format(R"({{"token":"t","operation":{}}})", operation);
}

// The parse result is dereferenced unchecked, so the text must be a valid UUID, as both constants
// above are.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// Covers the alternative spellings of one request. An operation without data may be a bare name or
// a member holding null, Computer's data may also be an array, and absent members take their
// defaults.
TEST(ControlOperation, ReadsEveryAcceptedForm) {
  struct Case {
    std::string operation;
    Operation want;
  };
  // An absent cursor and a null one are the same, but 0 is a cursor of its own and must not be
  // read as absent. UINT64_MAX is the largest accepted. Computer's `arguments` default to an empty
  // object in both the object and the array form. Workflow's `discover` tolerates a member it does
  // not know, whereas `start`, tested further down, refuses one.
  const Case cases[] = {
      {R"("Snapshot")", {Operation::Snapshot{}}},
      {R"("Context")", {Operation::Context{}}},
      {R"("TerminalInbox")", {Operation::TerminalInbox{}}},
      {R"({"Snapshot":null})", {Operation::Snapshot{}}},
      {R"({"Team":{}})", {Operation::Team{}}},
      {R"({"Team":{"after":null}})", {Operation::Team{}}},
      {R"({"Team":{"after":0}})", {Operation::Team{TeamRequest{0}}}},
      {R"({"Team":{"after":18446744073709551615}})", {Operation::Team{TeamRequest{UINT64_MAX}}}},
      {R"({"SharedMemory":{"before":7}})", {Operation::SharedMemory{SharedMemoryRequest{7}}}},
      {fmt::format(R"({{"Recall":{{"offset":3,"message":"{}"}}}})", kA), {Operation::Recall{{uuid(kA), 3}}}},
      {R"({"Events":{"agent":"6F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F"}})", {Operation::Events{{uuid(kA)}}}},
      {fmt::format(R"({{"ConnectorTools":{{"connector":"{}"}}}})", kA), {Operation::ConnectorTools{{uuid(kA), 0}}}},
      {fmt::format(R"({{"ConnectorTools":{{"connector":"{}","from":9}}}})", kA), {Operation::ConnectorTools{{uuid(kA), 9}}}},
      {R"({"Computer":{"tool":"click"}})", {Operation::Computer{{"click", json::Object()}}}},
      {R"({"Computer":["click"]})", {Operation::Computer{{"click", json::Object()}}}},
      {R"({"Computer":["t",{"x":1}]})", {Operation::Computer{{"t", *json::parse_value(R"({"x":1})")}}}},
      // A key repeated inside the arguments keeps its last value.
      {R"({"Computer":{"tool":"t","arguments":{"x":1,"y":2,"x":3}}})",
       {Operation::Computer{{"t", *json::parse_value(R"({"x":3,"y":2})")}}}},
      {R"({"Computer":{"tool":"t","arguments":{"a":[1,{"b":null}]}}})",
       {Operation::Computer{{"t", *json::parse_value(R"({"a":[1,{"b":null}]})")}}}},
      {R"({"Present":{"event":{"type":"x"}}})", {Operation::Present{{*json::parse_value(R"({"type":"x"})")}}}},
      {R"({"Intelligence":{"operation":"recall","query":"q"}})",
       {Operation::Intelligence{{intelligence::IntelligenceRequest::Recall{"q"}}}}},
      {R"({"Workflow":{"operation":"discover","anything":[1]}})", {Operation::Workflow{{WorkflowRequest::Discover{}}}}},
  };
  for (const Case& c : cases) {
    auto r = request_from_slice(request(c.operation));
    // Must be fatal, since the lines below dereference the result.
    ASSERT_TRUE(r) << c.operation << ": " << r.error().message();
    EXPECT_EQ(r->token, "t");
    // Stops on the wrong alternative before the texts are compared, so that a failure names the
    // operation at fault.
    ASSERT_EQ(r->operation.v.index(), c.want.v.index()) << c.operation;
    // Compare through the writer, which is the one canonical form.
    EXPECT_EQ(request_to_json(*r), request_to_json(Request{"t", c.want})) << c.operation;
  }
}

// Messages are compared whole, so a change of wording, of the order in which names are listed, or
// of the reported column fails here.
TEST(ControlOperation, RefusesEverythingElse) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  // Columns start at 1 and follow how far the reader has got. With `arguments` the colon is column
  // 61: a null there is read first and reported at its last letter, 65, while an opening bracket
  // is not yet consumed, so the error stays at 61. An unknown or repeated key is reported at its
  // closing quote, and a missing member at the closing brace. An integer of 2^64, one above the
  // u64 range, is reported as a floating point number, and 1e3 counts as one although its value is
  // whole.
  const Case refused[] = {
      {R"({"token":"t","operation":"Team"})",
       R"(invalid type: unit variant, expected newtype variant at line 1 column 32)"},
      {R"({"token":"t","operation":"team"})",
       R"(unknown variant `team`, expected one of `TerminalInbox`, `Intelligence`, `Workflow`, `Context`, `Team`, `SharedMemory`, `Recall`, `Snapshot`, `Command`, `Present`, `Events`, `Computer`, `ConnectorTools` at line 1 column 31)"},
      {R"({"token":"t","operation":{"Snapshot":{}}})",
       R"(invalid type: map, expected unit at line 1 column 37)"},
      {R"({"token":"t","operation":{}})",
       R"(expected value at line 1 column 27)"},
      {R"({"token":"t","operation":{"Team":{},"Context":null}})",
       R"(expected value at line 1 column 36)"},
      {R"({"token":"t","operation":{"Team":{"after":18446744073709551616}}})",
       R"(invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 62)"},
      {R"({"token":"t","operation":{"Team":{"after":-1}}})",
       R"(invalid value: integer `-1`, expected u64 at line 1 column 44)"},
      {R"({"token":"t","operation":{"Team":{"after":1.5}}})",
       R"(invalid type: floating point `1.5`, expected u64 at line 1 column 45)"},
      {R"({"token":"t","operation":{"Team":{"after":1e3}}})",
       R"(invalid type: floating point `1000.0`, expected u64 at line 1 column 45)"},
      {R"({"token":"t","operation":{"Team":{"after":"1"}}})",
       R"(invalid type: string "1", expected u64 at line 1 column 45)"},
      {fmt::format(R"({{"token":"t","operation":{{"Recall":{{"message":"{}"}}}}}})", kA),
       R"(missing field `offset` at line 1 column 85)"},
      {fmt::format(R"({{"token":"t","operation":{{"Recall":{{"message":"{}","offset":1,"length":2}}}}}})", kA),
       R"(unknown field `length`, expected `message` or `offset` at line 1 column 104)"},
      {fmt::format(R"({{"token":"t","operation":{{"Recall":{{"message":"{}","offset":null}}}}}})", kA),
       R"(invalid type: null, expected u64 at line 1 column 98)"},
      {R"({"token":"t","operation":{"Events":{"agent":"not-a-uuid"}}})",
       R"(UUID parsing failed: invalid character: found `n` at 0 at line 1 column 56)"},
      {R"({"token":"t","operation":{"Computer":{"tool":"t","arguments":null}}})",
       R"(invalid type: null, expected a map at line 1 column 65)"},
      {R"({"token":"t","operation":{"Computer":{"tool":"t","arguments":[1]}}})",
       R"(invalid type: sequence, expected a map at line 1 column 61)"},
      {R"({"token":"t","operation":{"Present":{"event":null}}})",
       R"(invalid type: null, expected a map at line 1 column 49)"},
      {R"({"token":"t","operation":{"Intelligence":"recall"}})",
       R"(invalid type: string "recall", expected internally tagged enum IntelligenceRequest at line 1 column 49)"},
      {R"({"token":"t","operation":7})",
       R"(expected value at line 1 column 26)"},
      {R"({"token":"t","operation":null})",
       R"(expected value at line 1 column 26)"},
      {R"({"token":"t","operation":{"Team":{"after":null,"limit":5}}})",
       R"(unknown field `limit`, expected `after` at line 1 column 54)"},
      {R"({"token":"t","operation":{"Computer":[]}})",
       R"(invalid length 0, expected struct ComputerRequest with 2 elements at line 1 column 39)"},
      {R"({"token":"t","operation":{"Computer":["t",{},1]}})",
       R"(trailing characters at line 1 column 46)"},
      {R"({"token":"t","operation":"Context"} {"token":"t","operation":"Context"})",
       R"(trailing characters at line 1 column 37)"},
      {R"({"token":"t","operation":"Snapshot","extra":1})",
       R"(unknown field `extra`, expected one of `token`, `operation`, `data_dir` at line 1 column 43)"},
      {R"({"token":"t","token":"u","operation":"Snapshot"})",
       R"(duplicate field `token` at line 1 column 20)"},
      {R"({"token":"t"})",
       R"(missing field `operation` at line 1 column 13)"},
      {R"({"token":"t","operation":"Snapshot"} x)",
       R"(trailing characters at line 1 column 38)"},
      {R"([])",
       R"(invalid length 0, expected struct Request with 3 elements at line 1 column 2)"},
      {R"("Snapshot")",
       R"(invalid type: string "Snapshot", expected struct Request at line 1 column 10)"},
      {R"(not json)",
       R"(expected ident at line 1 column 2)"},
  };
  for (const Case& c : refused) {
    // These texts are whole requests, not passed through request(), because some cases break the
    // outer object itself. With `not json`, the `n` begins a null and the `o` at column 2 ends the
    // attempt.
    auto r = request_from_slice(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

TEST(ControlOperation, MembersMayComeInAnyOrderAndNestingIsBounded) {
  // The data directory is the client's to name or leave out, and written
  // only when named: a request of an earlier client reads as before.
  for (const std::string_view text : {R"({"token":"t","operation":"Snapshot"})", R"(["t","Snapshot"])"}) {
    // The second text is the array form, with the elements in the order token, operation,
    // data_dir. Two elements are enough because the last is optional, and both texts must write
    // back as the same object.
    auto plain = request_from_slice(text);
    ASSERT_TRUE(plain) << text << ": " << plain.error().message();
    EXPECT_EQ(plain->data_dir, std::nullopt);
    // An absent directory is left out altogether, unlike an absent cursor, which is written as
    // null.
    EXPECT_EQ(request_to_json(*plain), R"({"token":"t","operation":"Snapshot"})");
  }
  auto named = request_from_slice(R"({"token":"t","operation":"Snapshot","data_dir":"/d"})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->data_dir, std::optional<std::string>("/d"));
  EXPECT_EQ(request_to_json(*named), R"({"token":"t","operation":"Snapshot","data_dir":"/d"})");

  // The operation comes before the token here, so the reader may not depend on the order in which
  // it writes them.
  auto r = request_from_slice(R"({"operation":"Snapshot","token":"t"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Operation::Snapshot>(r->operation.v));

  // The request is the first level; 127 levels in all pass, a 128th does not.
  auto nested = [](int levels) {
    // Opens and closes the same number of arrays, so the text stays well formed and depth is the
    // one reason it can be refused: nested(2) holds `"a":[[]]`, six levels in all.
    std::string args(static_cast<std::size_t>(levels), '[');
    args.append(static_cast<std::size_t>(levels), ']');
    // request, operation, Computer data, arguments object: 4 levels before the arrays.
    return fmt::format(R"({{"token":"t","operation":{{"Computer":{{"tool":"t","arguments":{{"a":{}}}}}}}}})", args);
  };
  // 4 levels of objects and 123 arrays make 127, the deepest that passes.
  EXPECT_TRUE(request_from_slice(nested(123)));
  // One array more makes 128 levels.
  auto deep = request_from_slice(nested(124));
  ASSERT_FALSE(deep);
  // The first bracket stands at column 67, so the 124th is at 67 + 123 = 190: the error points at
  // the bracket that opens the level too many, before anything after it is read.
  EXPECT_EQ(deep.error().message(), R"(recursion limit exceeded at line 1 column 190)");
}

// The writer has one spelling for each value where the reader takes several. Cursors and arguments
// appear even when they hold their defaults.
TEST(ControlOperation, WritesCursorsAndArgumentsAlways) {
  EXPECT_EQ(request_to_json(Request{"t", {Operation::Team{}}}), R"({"token":"t","operation":{"Team":{"after":null}}})");
  EXPECT_EQ(request_to_json(Request{"t", {Operation::SharedMemory{{5}}}}),
            R"({"token":"t","operation":{"SharedMemory":{"before":5}}})");
  EXPECT_EQ(request_to_json(Request{"t", {Operation::Computer{{"c", json::Object()}}}}),
            R"({"token":"t","operation":{"Computer":{"tool":"c","arguments":{}}}})");
  EXPECT_EQ(request_to_json(Request{"t", {Operation::Recall{{uuid(kA), 9}}}}),
            fmt::format(R"({{"token":"t","operation":{{"Recall":{{"message":"{}","offset":9}}}}}})", kA));
  // An operation without data is written as its bare name, never as a member holding null, though
  // the reader takes both.
  EXPECT_EQ(request_to_json(Request{"t", {Operation::Snapshot{}}}), R"({"token":"t","operation":"Snapshot"})");
}

// Reads a workflow operation by way of a whole request. The text before it is 37 characters long,
// so the operation starts at column 38 in the errors passed back.
[[nodiscard]] std::expected<WorkflowRequest, AppError> workflow(std::string_view text) {
  auto r = request_from_slice(fmt::format(R"({{"token":"t","operation":{{"Workflow":{}}}}})", text));
  if (!r) return std::unexpected(std::move(r.error()));
  // The wrapper names Workflow, so a successful read holds that alternative; std::get would throw
  // on another.
  return std::get<Operation::Workflow>(r->operation.v).request;
}

// Checks the reader's defaults and its freedom of order: `operation`, which selects the variant,
// may stand last, after members whose meaning depends on it.
TEST(WorkflowRequestForm, ReadsVariantsWithTheirDefaults) {
  using WR = WorkflowRequest;
  struct Case {
    std::string text;
    WorkflowRequest want;
  };
  // Left-out members must equal their defaults: no `selection`, an empty `name`, no `task` for
  // `status`, and empty `paths`, the same as a written `[]`. A source without data may be a bare
  // name or a member holding null or, for `CurrentCopy`, an empty object. That last form is
  // refused for the Snapshot operation above.
  const Case cases[] = {
      {R"({"operation":"discover"})", {WR::Discover{}}},
      {R"({"operation":"status"})", {WR::Status{}}},
      {R"({"operation":"status","task":null})", {WR::Status{}}},
      {fmt::format(R"({{"task":"{}","operation":"status"}})", kA), {WR::Status{uuid(kA)}}},
      {fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","goal":"g","source":"Fresh"}})", kA),
       {WR::Start{uuid(kA), "w", std::nullopt, "", "g", {WorkflowSource::Fresh{}}}}},
      {fmt::format(R"({{"id":"{}","name":"n","goal":"g","source":{{"Folder":"{}"}},"operation":"start_recommended"}})",
                   kA, kB),
       {WR::StartRecommended{uuid(kA), "n", "g", {WorkflowSource::Folder{uuid(kB)}}}}},
      {fmt::format(R"({{"operation":"start_recommended","id":"{}","goal":"g","source":{{"Fresh":null}}}})", kA),
       {WR::StartRecommended{uuid(kA), "", "g", {WorkflowSource::Fresh{}}}}},
      {fmt::format(R"({{"operation":"start_recommended","id":"{}","goal":"g","source":{{"CurrentCopy":{{}}}}}})", kA),
       {WR::StartRecommended{uuid(kA), "", "g", {WorkflowSource::CurrentCopy{}}}}},
      {fmt::format(R"({{"operation":"apply","task":"{}","review":"r"}})", kA), {WR::Apply{uuid(kA), "r", {}}}},
      {fmt::format(R"({{"operation":"apply","task":"{}","review":"r","paths":[]}})", kA), {WR::Apply{uuid(kA), "r", {}}}},
      {fmt::format(R"({{"operation":"apply","task":"{}","review":"r","paths":["a","b"]}})", kA),
       {WR::Apply{uuid(kA), "r", {"a", "b"}}}},
      {fmt::format(R"({{"operation":"archive","id":"{}","task":"{}","result":"{}"}})", kA, kB, kA),
       {WR::Archive{uuid(kA), uuid(kB), uuid(kA)}}},
  };
  for (const Case& c : cases) {
    auto r = workflow(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    // Workflow requests are compared by value, so this test does not lean on the writer as the one
    // for operations does.
    EXPECT_EQ(*r, c.want) << c.text;
    // The tool bridge reads the same form from a parsed value.
    auto from_value = workflow_request_from_value(*json::parse_value(c.text));
    // The parse above it is dereferenced unchecked, which holds because the same text has already
    // been read as part of a request.
    ASSERT_TRUE(from_value) << c.text;
    EXPECT_EQ(*from_value, c.want) << c.text;
  }
}

// Names are matched exactly, in case too, so `Start` and `StartRecommended` are refused although
// the C++ types are spelled that way.
TEST(WorkflowRequestForm, RefusesWhatTheFormDoesNotAllow) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  // The operation's position in the text is lost for most errors, since its variant is known only
  // once `operation` is found. Those are reported one column past the operation's end:
  // `{"operation":"review"}` fills columns 38 to 59, and its missing `task` is reported at 60.
  // Errors in `operation` itself can come earlier: the number 1 is reported where it stands, at
  // 51, and a second `operation` key at 73. A repeated `task` gets the late position, 196.
  const Case refused[] = {
      {R"({"operation":"review"})",
       R"(missing field `task` at line 1 column 60)"},
      {R"({"operation":"Start"})",
       R"(unknown variant `Start`, expected one of `discover`, `start`, `status`, `acknowledge`, `archive`, `cancel`, `review`, `apply`, `save_branch`, `start_recommended` at line 1 column 59)"},
      {R"({"operation":"StartRecommended"})",
       R"(unknown variant `StartRecommended`, expected one of `discover`, `start`, `status`, `acknowledge`, `archive`, `cancel`, `review`, `apply`, `save_branch`, `start_recommended` at line 1 column 70)"},
      {R"({"operation":"discover","operation":"discover"})",
       R"(duplicate field `operation` at line 1 column 73)"},
      {R"({"discover":1})",
       R"(missing field `operation` at line 1 column 52)"},
      {R"({"operation":1})",
       R"(invalid type: integer `1`, expected a string at line 1 column 51)"},
      {R"("discover")",
       R"(invalid type: string "discover", expected internally tagged enum WorkflowRequest at line 1 column 47)"},
      {fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","goal":"g"}})", kA),
       R"(missing field `source` at line 1 column 129)"},
      {fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","goal":"g","source":"Fresh","model":"m"}})", kA),
       R"(unknown field `model`, expected one of `id`, `workflow`, `selection`, `name`, `goal`, `source` at line 1 column 158)"},
      {fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","goal":"g","source":"Folder"}})", kA),
       R"(invalid type: unit variant, expected newtype variant at line 1 column 147)"},
      {fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","goal":"g","source":"fresh"}})", kA),
       R"(unknown variant `fresh`, expected one of `Fresh`, `Folder`, `CurrentCopy` at line 1 column 146)"},
      {fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","goal":"g","source":{{"folder":"{}"}}}})", kA, kA),
       R"(unknown variant `folder`, expected one of `Fresh`, `Folder`, `CurrentCopy` at line 1 column 188)"},
      {fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","goal":"g","source":{{"Fresh":1}}}})", kA),
       R"(invalid type: integer `1`, expected unit at line 1 column 150)"},
      {fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","goal":"g","source":{{}}}})", kA),
       R"(invalid length 0, expected map with a single key at line 1 column 141)"},
      {fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","goal":"g","source":"Fresh","name":null}})", kA),
       R"(invalid type: null, expected a string at line 1 column 158)"},
      {fmt::format(R"({{"operation":"apply","task":"{}","review":"r","paths":null}})", kA),
       R"(invalid type: null, expected a sequence at line 1 column 131)"},
      {fmt::format(R"({{"operation":"apply","task":"{}","review":"r","paths":[1]}})", kA),
       R"(invalid type: integer `1`, expected a string at line 1 column 130)"},
      {fmt::format(R"({{"operation":"cancel","id":"{}","task":"{}","task":"{}"}})", kA, kA, kA),
       R"(duplicate field `task` at line 1 column 196)"},
      {fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","goal":"g","source":{{"Folder":"{}","Folder":"{}"}}}})",
                  kA, kA, kA),
       R"(invalid length 2, expected map with a single key at line 1 column 236)"},
  };
  for (const Case& c : refused) {
    // The helper returns the reader's error unchanged, so the columns in the table include its 37
    // characters.
    auto r = workflow(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

// Pins the member order and shows that defaults are written out, so a reader of this text need not
// know them.
TEST(WorkflowRequestForm, WritesOperationFirstAndEveryMember) {
  using WR = WorkflowRequest;
  // Cuts the request wrapper away, so the expectations show the operation alone.
  auto write = [](WorkflowRequest r) {
    std::string out = request_to_json(Request{"t", {Operation::Workflow{std::move(r)}}});
    // Drops the opening text and the two braces that close the wrapper. For `discover` the whole
    // is 63 characters, and 63 - 37 - 2 leaves the 24 of the operation.
    return out.substr(std::string_view(R"({"token":"t","operation":{"Workflow":)").size(),
                      out.size() - std::string_view(R"({"token":"t","operation":{"Workflow":)").size() - 2);
  };
  EXPECT_EQ(write(WR{WR::Discover{}}), R"({"operation":"discover"})");
  // An absent task is written as null, which the reader takes as absent again.
  EXPECT_EQ(write(WR{WR::Status{}}), R"({"operation":"status","task":null})");
  // `selection` and `name` were not given a value, yet both are written, one as null and one as an
  // empty string.
  EXPECT_EQ(write(WR{WR::Start{uuid(kA), "w", std::nullopt, "", "g", {WorkflowSource::Folder{uuid(kB)}}}}),
            fmt::format(R"({{"operation":"start","id":"{}","workflow":"w","selection":null,"name":"","goal":"g",)"
                        R"("source":{{"Folder":"{}"}}}})",
                        kA, kB));
  EXPECT_EQ(write(WR{WR::Apply{uuid(kA), "r", {}}}),
            fmt::format(R"({{"operation":"apply","task":"{}","review":"r","paths":[]}})", kA));
  // A source without data is written as its bare name, whichever of its accepted forms it was read
  // from.
  EXPECT_EQ(write(WR{WR::StartRecommended{uuid(kA), "", "g", {WorkflowSource::CurrentCopy{}}}}),
            fmt::format(R"({{"operation":"start_recommended","id":"{}","name":"","goal":"g","source":"CurrentCopy"}})",
                        kA));
}

// Both members are required strings and no others are allowed. The record is read with no wrapper,
// so columns count from its own first brace.
TEST(ContextRecordForm, ReadsExactlyIdAndText) {
  auto r = json::from_text<ContextRecord>(R"({"text":"b","id":"a"})");
  ASSERT_TRUE(r);
  // The extra parentheses are needed: the preprocessor would split the macro's arguments at the
  // comma inside the braces.
  EXPECT_EQ(*r, (ContextRecord{"a", "b"}));
  // The text read had `text` first; the writer puts `id` first regardless.
  EXPECT_EQ(json::to_json(*r), R"({"id":"a","text":"b"})");
  // The reader stops at the first error it meets: the unknown `score` is reported at the key's
  // closing quote, column 28, before its value is read.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"id":"a"})", R"(missing field `text` at line 1 column 10)"},
      {R"({"id":"a","text":"b","score":1})", R"(unknown field `score`, expected `id` or `text` at line 1 column 28)"},
      {R"({"id":null,"text":"b"})", R"(invalid type: null, expected a string at line 1 column 10)"},
      {R"({"id":"a","text":"b","id":"c"})", R"(duplicate field `id` at line 1 column 25)"},
  };
  for (const auto& [bad, want] : refused) {
    auto r = json::from_text<ContextRecord>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), want) << bad;
  }
}

}  // namespace
}  // namespace zintu::control::operation_test

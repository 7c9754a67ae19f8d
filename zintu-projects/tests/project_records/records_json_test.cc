/*
 * Pins the exact JSON of the stored records: working copies, limits, reviews, reports, manifests
 * and journal events. Encoded text is compared byte for byte, then decoded again to show that
 * nothing is lost. The refusal tables compare error messages through message(), which strips the
 * reader's position. Structs may be read as objects or as arrays in field order, and the two forms
 * differ in which fields may be absent. Changing a field's order, default or name will therefore
 * break these tests.
 */
#include "zintu/project_records/records_json.h"

#include <functional>

#include <gtest/gtest.h>

namespace zintu::projects::records_json_test {
namespace {

// The decoder's message without the reader's position.
template <class T>
std::string message(const std::expected<T, StoreError>& r) {
  // Success is turned into "ok" so that one table can hold accepted and refused inputs.
  if (r) return "ok";
  // Each refusal that passes through here must also be of the Metadata kind, whatever its text.
  EXPECT_EQ(r.error().kind(), StoreErrorKind::Metadata);
  const std::string& t = r.error().text();
  // The search runs from the end, so the same words inside a quoted value do not cut the message
  // short; a text without a position is returned whole.
  const std::size_t at = t.rfind(" at line ");
  return at == std::string::npos ? t : t.substr(0, at);
}

// The 16 field names in array order, as the decoder lists them when it meets an unknown field.
const char* kCopyFields =
    "`id`, `source`, `workspace`, `status`, `review_id`, `last_error`, `cwd`, `backing`, `repo`, `base`, "
    "`branch`, `head_at_source`, `uses_lfs`, `elapsed_ms`, `git`, `left_out`";

TEST(WorkingCopyJson, DefaultsAndRoundTrip) {
  auto minimal = decode_working_copy(R"({"id":"c","source":"/s","workspace":"/w","status":"Ready"})");
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_EQ(*minimal, (WorkingCopy{.id = "c", .source = "/s", .workspace = "/w", .status = CopyStatus::Ready}));
  // Optional fields without a value are written as null and not dropped. left_out is the
  // exception: it does not appear in this text.
  EXPECT_EQ(*encode_working_copy(*minimal),
            R"({"id":"c","source":"/s","workspace":"/w","status":"Ready","review_id":null,"last_error":null,)"
            R"("cwd":"","backing":"Legacy","repo":"Initialized","base":"","branch":"","head_at_source":null,)"
            R"("uses_lfs":false,"elapsed_ms":0,"git":null})");

  // Each field shown in the encoded text above gets a value other than its default. The quote and
  // the line feed in the paths need escaping, and the largest 64-bit number must survive without
  // rounding.
  WorkingCopy full{.id = "c", .source = "/s\"q", .workspace = "/w\n", .status = CopyStatus::Merging,
                   .review_id = "r", .last_error = "e", .cwd = "/w/sub",
                   .backing = Backing{Backing::Copied{10, 2}}, .repo = RepoOrigin{RepoOrigin::Reused{"abc"}},
                   .base = "b", .branch = "br", .head_at_source = "h", .uses_lfs = true,
                   .elapsed_ms = UINT64_MAX, .git = PrivateGit{"base", PrivateGitOrigin::Reuse}};
  auto text = encode_working_copy(full);
  ASSERT_TRUE(text);
  // A variant that carries data is written as an object with the variant's name as its single key.
  EXPECT_NE(text->find(R"("backing":{"Copied":{"bytes":10,"entries":2}},"repo":{"Reused":{"head":"abc"}})"),
            std::string::npos);
  EXPECT_EQ(*decode_working_copy(*text), full);
  full.backing = Backing{Backing::Clone{true}};
  EXPECT_EQ(*decode_working_copy(*encode_working_copy(full)), full);

  // The byte 0xff cannot occur in UTF-8, so encoding fails instead of replacing it and storing a
  // different path.
  full.cwd = "/w/\xff";
  EXPECT_EQ(encode_working_copy(full).error().display(),
            "invalid owner metadata: path contains invalid UTF-8 characters");
}

TEST(WorkingCopyJson, Refusals) {
  // Braces and status are left off so that each case can add its own ending.
  const std::string base = R"("id":"c","source":"/s","workspace":"/w")";
  struct Case {
    std::string text;
    std::string want;
  };
  // When several required fields are absent, the first in field order is named: the second case
  // lacks source and status and reports source. Variant names are case sensitive, and a variant
  // with data cannot be given as a bare string.
  const Case cases[] = {
      {"{" + base + "}", "missing field `status`"},
      {R"({"id":"c","workspace":"/w"})", "missing field `source`"},
      {"{" + base + R"(,"status":"Ready","extra":1})", std::string("unknown field `extra`, expected one of ") + kCopyFields},
      {"{" + base + R"(,"status":"Ready","branch":"a","branch":"b"})", "duplicate field `branch`"},
      {"{" + base + R"(,"status":"Ready","backing":"Copied"})", "invalid type: unit variant, expected struct variant"},
      {"{" + base + R"(,"status":"ready"})",
       "unknown variant `ready`, expected one of `Preparing`, `Ready`, `Applying`, `Applied`, `Interrupted`, "
       "`PrepareFailed`, `Merging`, `Collected`, `Discarded`"},
      {R"(["c","/s","/w","Ready",null])", "invalid length 5, expected struct WorkingCopy with 16 elements"},
      {"42", "invalid type: integer `42`, expected struct WorkingCopy"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(decode_working_copy(c.text)), c.want) << c.text;

  // A variant without data is accepted as a plain string and also as an object whose value is
  // null.
  for (const char* legacy : {R"("Legacy")", R"({"Legacy":null})"}) {
    auto r = decode_working_copy("{" + base + R"(,"status":"Ready","backing":)" + legacy + "}");
    ASSERT_TRUE(r) << legacy;
    EXPECT_EQ(r->backing, Backing{});
  }
  // Inside the Copied variant an unknown field is skipped, nested values included, while the
  // record itself refuses one.
  auto skipped = decode_working_copy(
      "{" + base + R"(,"status":"Ready","backing":{"Copied":{"bytes":1,"entries":2,"extra":[1,{}]}}})");
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_EQ(skipped->backing, (Backing{Backing::Copied{1, 2}}));
  // In array form the first six fields must be present, even as null, and the rest take defaults.
  // That is why five elements were refused above, although an object may omit last_error.
  auto six = decode_working_copy(R"(["c","/s","/w","Ready",null,null])");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->backing, Backing{});
}

TEST(LimitsJson, FormAndLength) {
  EXPECT_EQ(encode_limits(kHostLimits),
            R"({"max_entries":20000,"max_file_bytes":16777216,"max_total_bytes":268435456,"max_depth":64,"max_diff_bytes":524288})");
  // The encoded limits must decode to an equal value, so no number is rounded or reordered on the
  // way.
  EXPECT_EQ(*decode_limits(encode_limits(kHostLimits)), kHostLimits);
  EXPECT_EQ(message(decode_limits("[1,2,3,4]")), "invalid length 4, expected struct Limits with 5 elements");
}

TEST(ReviewJson, DefaultsFormsAndRefusals) {
  auto change = decode_change(R"({"path":"a","kind":"Added","diff":"d"})");
  ASSERT_TRUE(change);
  EXPECT_FALSE(change->base || change->updated || change->notice_only);
  EXPECT_EQ(message(decode_change(R"({"path":"a","kind":"Added"})")), "missing field `diff`");
  EXPECT_EQ(decode_change(R"({"path":"a","kind":{"Removed":null},"diff":""})")->kind, ChangeKind::Removed);
  EXPECT_EQ(message(decode_change(R"({"path":"a","kind":"modified","diff":""})")),
            "unknown variant `modified`, expected one of `Added`, `Modified`, `Removed`");
  // notice_only may be left off the end of the array, but diff may not: five elements pass and
  // four are refused.
  EXPECT_EQ(message(decode_change(R"(["a","Added",null,null,"d"])")), "ok");
  EXPECT_EQ(message(decode_change(R"(["a","Added",null,null])")), "invalid length 4, expected struct Change with 6 elements");

  EXPECT_EQ(message(decode_file_version(R"({"sha256":"x","bytes":1,"mode":420,"x":1})")),
            "unknown field `x`, expected one of `sha256`, `bytes`, `mode`");
  EXPECT_EQ(message(decode_file_version(R"(["x",1])")), "invalid length 2, expected struct FileVersion with 3 elements");
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold; it must be refused and not
  // wrapped to 0, which the next line accepts as a mode.
  EXPECT_FALSE(decode_file_version(R"({"sha256":"x","bytes":1,"mode":4294967296})"));
  EXPECT_EQ(decode_file_version(R"({"sha256":"x","bytes":1,"mode":0})")->mode, 0u);

  auto review = decode_review(R"({"id":"r","copy_id":"c","changes":[]})");
  ASSERT_TRUE(review);
  // base, snapshot and notices are optional on input, but they are written out, after changes.
  EXPECT_EQ(encode_review(*review), R"({"id":"r","copy_id":"c","changes":[],"base":"","snapshot":"","notices":[]})");
  Review full{.id = "r", .copy_id = "c", .base = "b", .snapshot = "s", .notices = {"n"}};
  full.changes.push_back(Change{.path = "p", .kind = ChangeKind::Modified, .base = std::nullopt,
                                .updated = FileVersion{"h", 3, 0644}, .diff = "mode\n", .notice_only = false});
  // JSON has no octal numbers, so mode 0644 appears as 420.
  EXPECT_EQ(encode_review(full),
            R"({"id":"r","copy_id":"c","changes":[{"path":"p","kind":"Modified","base":null,)"
            R"("updated":{"sha256":"h","bytes":3,"mode":420},"diff":"mode\n","notice_only":false}],)"
            R"("base":"b","snapshot":"s","notices":["n"]})");
  EXPECT_EQ(*decode_review(encode_review(full)), full);
}

TEST(ReportJson, ApplyMergeAndLanding) {
  auto apply = decode_apply_report(R"({"copy_id":"c","review_id":"r","outcome":"Conflict","applied":[],"conflicts":["a"]})");
  ASSERT_TRUE(apply);
  EXPECT_EQ(encode_apply_report(*apply),
            R"({"copy_id":"c","review_id":"r","outcome":"Conflict","applied":[],"conflicts":["a"],)"
            R"("skipped":[],"remaining":[],"uncertain":null,"error":null})");
  // conflicts has no default, whereas skipped, remaining, uncertain and error may be absent, as
  // the first report shows.
  EXPECT_EQ(message(decode_apply_report(R"({"copy_id":"c","review_id":"r","outcome":"Applied","applied":[]})")),
            "missing field `conflicts`");
  EXPECT_TRUE(message(decode_apply_report(
                  R"({"copy_id":"c","review_id":"r","outcome":"Applied","applied":[],"conflicts":[],"summary":""})"))
                  .starts_with("unknown field `summary`, expected one of `copy_id`"));
  // The length reported is the index of the first element that could not be filled, not the count
  // given. Five elements are present, skipped and remaining take defaults at indexes 5 and 6, and
  // uncertain at index 7 is required.
  EXPECT_EQ(message(decode_apply_report(R"(["c","r","Applied",[],[]])")),
            "invalid length 7, expected struct ApplyReport with 9 elements");
  EXPECT_EQ(message(decode_apply_report(R"({"copy_id":"c","review_id":"r","outcome":"applied","applied":[],"conflicts":[]})")),
            "unknown variant `applied`, expected one of `Applied`, `Conflict`, `Partial`, `Interrupted`");
  EXPECT_EQ(decode_apply_report(R"({"copy_id":"c","review_id":"r","outcome":{"Partial":null},"applied":[],"conflicts":[]})")
                ->outcome,
            ApplyOutcome::Partial);

  auto merge = decode_merge_report(
      R"({"parent_copy_id":"p","child_copy_id":"c","outcome":"Applied","applied":[],"conflicts":[],"uncertain":null,"error":null,"review":null})");
  ASSERT_TRUE(merge) << merge.error().display();
  // A merge report without a branch decodes to an empty name.
  EXPECT_EQ(merge->branch, "");
  EXPECT_EQ(*decode_merge_report(encode_merge_report(*merge)), *merge);
  // With two known fields the message joins them by "or" instead of listing them after "one of".
  EXPECT_EQ(message(decode_merge_plan(R"({"review":{"id":"r","copy_id":"c","changes":[]},"conflicts":[],"x":0})")),
            "unknown field `x`, expected `review` or `conflicts`");

  // The summary is stored as plain text in this record, while an apply report refuses a field of
  // that name.
  EXPECT_EQ(encode_landing_report(LandingReport{"c", "r", "b", "s", "Saved branch b. Merge with: git merge b"}),
            R"({"copy_id":"c","review_id":"r","branch":"b","snapshot":"s","summary":"Saved branch b. Merge with: git merge b"})");
}

TEST(ManifestJson, FormAndRefusals) {
  Manifest m;
  m.copy = WorkingCopy{.id = "c", .source = "/s", .workspace = "/w", .status = CopyStatus::Ready};
  m.source_id = Identity{1, 2};
  // The keys are given out of order, to be sorted in the output.
  m.baseline = {{"a/b", FileVersion{"h", 1, 0644}}, {"a.b", FileVersion{"i", 2, 0755}}, {"a", FileVersion{"j", 3, 0644}}};
  m.directories = {{"", Identity{1, 2}}};
  std::string text;
  ASSERT_TRUE(write_manifest_json(m, text));
  EXPECT_TRUE(text.starts_with(R"({"version":2,"copy":{"id":"c",)"));
  EXPECT_NE(text.find(R"("source_id":{"dev":1,"ino":2},"workspace_id":null,"baseline":{"a":)"), std::string::npos);
  // Keys are sorted by bytes: the dot is 0x2E and the slash 0x2F, so a.b comes before a/b. Sorting
  // by path components would put a/b first.
  EXPECT_LT(text.find(R"("a.b":)"), text.find(R"("a/b":)"));
  EXPECT_TRUE(text.ends_with(R"("directories":{"":{"dev":1,"ino":2}},"fork":null,"merging_child":null})"));
  // White space after the closing brace is accepted, and any other character there is refused.
  EXPECT_EQ(*parse_manifest_json(text + " \n"), m);
  EXPECT_EQ(message(parse_manifest_json(text + "x")), "trailing characters");

  m.fork = ForkBase{.parent_copy_id = "p", .parent_workspace_id = Identity{3, 4}};
  m.workspace_id = Identity{5, 6};
  m.merging_child = "child";
  text.clear();
  ASSERT_TRUE(write_manifest_json(m, text));
  EXPECT_NE(text.find(R"("fork":{"parent_copy_id":"p","parent_workspace_id":{"dev":3,"ino":4},"files":{},"directories":{},"commit":""})"),
            std::string::npos);
  EXPECT_EQ(*parse_manifest_json(text), m);

  const std::string copy = R"({"id":"c","source":"/s","workspace":"/w","status":"Ready"})";
  const std::string limits = encode_limits(kHostLimits);
  // An unfinished object that each case completes with baseline and directories. source_id is
  // given as an array, the short form of dev and ino.
  const std::string head = R"({"version":3,"copy":)" + copy + R"(,"limits":)" + limits + R"(,"source_id":[1,2],)";
  auto v3 = parse_manifest_json(head + R"("baseline":{},"directories":{}})");
  ASSERT_TRUE(v3) << v3.error().display();
  // The version read is kept as it was and not replaced by the 2 that a new manifest writes.
  EXPECT_EQ(v3->version, 3u);
  EXPECT_FALSE(v3->workspace_id || v3->fork || v3->merging_child);
  // baseline is a map keyed by path, so unlike a struct it has no array form, not even when empty.
  EXPECT_EQ(message(parse_manifest_json(head + R"("baseline":[],"directories":{}})")),
            "invalid type: sequence, expected a map");
  EXPECT_FALSE(parse_manifest_json(R"({"version":-1})"));
  EXPECT_FALSE(parse_manifest_json(R"({"version":4294967296})"));
  // The last two fields, fork and merging_child, may be left off the array. workspace_id must be
  // there as null, though an object may omit it; with four elements its index 4 is the first one
  // unfilled.
  auto seven = parse_manifest_json("[2," + copy + "," + limits + R"(,[1,2],null,{},{}])");
  ASSERT_TRUE(seven) << seven.error().display();
  EXPECT_EQ(message(parse_manifest_json("[2," + copy + "," + limits + ",[1,2]]")),
            "invalid length 4, expected struct Manifest with 9 elements");
  // The entries of directories are as strict as the top level: unknown, absent and too few values
  // are each refused.
  EXPECT_EQ(message(parse_manifest_json(head + R"("baseline":{},"directories":{"":{"dev":1,"ino":2,"x":0}}})")),
            "unknown field `x`, expected `dev` or `ino`");
  EXPECT_EQ(message(parse_manifest_json(head + R"("baseline":{},"directories":{"":{"dev":1}}})")),
            "missing field `ino`");
  EXPECT_EQ(message(parse_manifest_json(head + R"("baseline":{},"directories":{"":[1]}})")),
            "invalid length 1, expected struct Identity with 2 elements");

  // The bad path sits in the nested working copy, and its error must come out of the manifest
  // writer.
  m.copy.source = "/s\xff";
  std::string bad;
  EXPECT_EQ(write_manifest_json(m, bad).error().text(), "path contains invalid UTF-8 characters");
}

TEST(JournalJson, LinesAndRefusals) {
  // The events and the lines below are matched by index, so both lists must keep the same order.
  const JournalEvent events[] = {
      JournalApproved{"c", "r", std::vector<std::string>{"a"}},
      JournalIntent{"a", ".zintu-apply-r-0.tmp"},
      JournalApplied{"a"},
      JournalFinished{ApplyOutcome::Applied, std::nullopt},
  };
  const char* lines[] = {
      R"({"event":"Approved","copy_id":"c","review_id":"r","paths":["a"]})",
      R"({"event":"Intent","path":"a","staging":".zintu-apply-r-0.tmp"})",
      R"({"event":"Applied","path":"a"})",
      R"({"event":"Finished","outcome":"Applied","error":null})",
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(encode_journal_event(events[i]), lines[i]);
    EXPECT_EQ(*decode_journal_event(lines[i]), events[i]);
  }
  struct Case {
    std::string line;
    std::string want;
  };
  // The event name may stand anywhere in an object but comes first in an array, where it is not
  // counted: Intent with just a path has length 1. staging may be absent from an object but must
  // be present in an array, as null if need be. An outcome may also be given by index, from 0 to
  // 3.
  const Case cases[] = {
      {R"({"copy_id":"c","review_id":"r","event":"Approved"})", "ok"},
      {R"({"event":"Approved","copy_id":"c","review_id":"r","paths":null})", "ok"},
      {R"({"event":"Intent","path":"a"})", "ok"},
      {R"(["Intent","a"])", "invalid length 1, expected struct variant JournalEvent::Intent with 2 elements"},
      {R"(["Intent","a",null])", "ok"},
      {R"(["Intent","a",null,1])", "invalid length 3, expected struct variant JournalEvent::Intent with 2 elements"},
      {R"(["Approved","c","r"])", "ok"},
      {R"({"event":"Applied","path":"a","staging":"s"})", "unknown field `staging`, expected `path`"},
      {R"({"event":"applied","path":"a"})",
       "unknown variant `applied`, expected one of `Approved`, `Intent`, `Applied`, `Finished`, `Kept`"},
      {R"({"event":1,"path":"a"})", "invalid type: integer `1`, expected a string"},
      {R"({"event":"Finished","outcome":"Applied"})", "ok"},
      {R"({"event":"Finished","error":"x"})", "missing field `outcome`"},
      {R"({"event":"Finished","outcome":2,"error":null})", "ok"},
      {R"({"event":"Finished","outcome":4,"error":null})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"path":"a"})", "missing field `event`"},
      {R"({"event":"Applied","event":"Applied","path":"a"})", "duplicate field `event`"},
      {R"({"event":"Applied","path":"a","path":"b"})", "duplicate field `path`"},
      {"[]", "missing field `event`"},
      {"\"Applied\"", "invalid type: string \"Applied\", expected internally tagged enum JournalEvent"},
      {R"({"event":"Applied","path":"a"} x)", "trailing characters"},
      {R"({"event":"Applied","path":"a"}  )", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(decode_journal_event(c.line)), c.want) << c.line;
  // Index 2 counts from zero through Applied, Conflict and Partial.
  EXPECT_EQ(std::get<JournalFinished>(*decode_journal_event(R"({"event":"Finished","outcome":2,"error":null})")).outcome,
            ApplyOutcome::Partial);
}

}  // namespace
}  // namespace zintu::projects::records_json_test

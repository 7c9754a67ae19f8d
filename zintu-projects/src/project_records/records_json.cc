/*
 * Converts the project records to and from JSON by means of static tables rather than hand-written
 * parsing. Each json_description overload returns the table for one type, and the JSON engine
 * follows those tables, from a record into its nested records, when the encode and decode
 * functions hand it a value. Engine errors come back as metadata StoreErrors. Records holding a
 * working copy have its paths checked before they are written. Journal events take a separate
 * route, through a table of variants and a tagged form, because the event's kind is stored beside
 * its fields.
 */
#include "zintu/project_records/records_json.h"

#include <fmt/format.h>

#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/tagged.h"
#include "zintu/os/utf8.h"

namespace zintu::projects {
namespace {

// ----- types the engine has no form for -----

const json::TypeOps kU32 = {
    json::Shape::U64,
    [](json::TextReader& r, void* o) {
      // The value is read into 64 bits with UINT32_MAX as the bound, so the narrowing cast below
      // cannot drop bits. On failure the target keeps its old value.
      std::uint64_t v = 0;
      if (!r.read_unsigned(v, UINT32_MAX, "u32")) return false;
      *static_cast<std::uint32_t*>(o) = static_cast<std::uint32_t>(v);
      return true;
    },
    [](json::ValueReader& r, json::Value& in, void* o) {
      // Same bound as in the text reader above, so a number too large for 32 bits is refused
      // whether it comes from text or from a value already parsed.
      std::uint64_t v = 0;
      if (!json::read_unsigned_value(r, in, v, UINT32_MAX, "u32")) return false;
      *static_cast<std::uint32_t*>(o) = static_cast<std::uint32_t>(v);
      return true;
    },
    [](std::string& out, const void* i) { json::write_u64(out, *static_cast<const std::uint32_t*>(i)); },
};

// An outcome inside a journal event: besides its name it may be given by its
// ordinal. Read from text it is taken as a value first, so that both forms
// refuse alike.
bool read_journal_outcome_value(json::ValueReader& r, json::Value& in, void* o) {
  // The integer is cast straight to the enum, which makes the enumerators' numeric values part of
  // the accepted format. With 3 the cast is done; with 4 the read fails. A further outcome would
  // need both the bound and the message raised.
  if (const std::uint64_t* n = in.if_u64()) {
    if (*n > 3) return r.fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", *n));
    *static_cast<ApplyOutcome*>(o) = static_cast<ApplyOutcome>(*n);
    return true;
  }
  // Whatever is not an unsigned integer is left to the ordinary enum reader, which handles the
  // name and reports its own errors.
  return json::kOps<ApplyOutcome>.read_value(r, in, o);
}

// Reading takes a name or an ordinal, but writing uses the ordinary enum writer. An event read
// with an ordinal is therefore not written back as that number by choice of this table; the enum's
// usual form is used.
const json::TypeOps kJournalOutcome = {
    json::Shape::Enum,
    [](json::TextReader& r, void* o) {
      json::Value in;
      if (!r.read_value(in)) return false;
      // The value reader keeps its own error, separate from the text reader's. It has to be handed
      // over to r on failure, since r is the reader the caller asks for the error.
      json::ValueReader vr;
      if (!read_journal_outcome_value(vr, in, o)) return r.fail_at_cursor(vr.error());
      return true;
    },
    &read_journal_outcome_value,
    [](std::string& out, const void* i) { json::kOps<ApplyOutcome>.write(out, i); },
};

// Builds a field that uses kU32 in place of operations chosen by the member's type. The member
// must be a std::uint32_t, because kU32 casts the untyped pointer to exactly that.
template <auto Member>
constexpr json::Field u32_field(std::string_view name) {
  return json::Field{name, &json::detail::locate_member<Member>, &kU32};
}

// Gives parse failures of records and of journal events the same error category, keeping the
// engine's message text.
StoreError json_error(const AppError& e) { return StoreError::metadata(e.text()); }

// Shared by the decode functions for plain records. T needs a json_description overload, through
// which the engine finds its table. The result is moved out, so large records such as manifests
// are not copied here.
template <class T>
[[nodiscard]] std::expected<T, StoreError> decode(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return std::unexpected(json_error(r.error()));
  return std::move(*r);
}

// JSON text has to be valid Unicode, while a file system path may hold arbitrary bytes, so the
// paths are tested before encoding. The first bad path ends the check, and the error does not say
// which of the three it was.
[[nodiscard]] std::expected<void, StoreError> check_copy_paths(const WorkingCopy& copy) {
  for (const std::string* p : {&copy.source, &copy.workspace, &copy.cwd}) {
    if (!os::is_valid_utf8(*p)) return std::unexpected(StoreError::metadata("path contains invalid UTF-8 characters"));
  }
  return {};
}

}  // namespace

// ----- descriptions -----

const json::Record& json_description(json::Tag<Identity>) {
  // The tables have static storage because the function returns a reference to the record, which
  // must outlive the call. The other descriptions follow the same pattern.
  static constexpr json::Field kFields[] = {json::field<&Identity::dev>("dev"), json::field<&Identity::ino>("ino")};
  static constexpr json::Record kRecord = json::record("Identity", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<CopyStatus>) {
  // The entries carry names but no enumerator values, so position ties a name to its status:
  // "Ready" stands at 1 and must be the second enumerator. The strings are stored data as well;
  // renaming one changes what existing records can be read as. copy_status_name keeps its own list
  // of the same names.
  static constexpr json::Variant kNames[] = {{"Preparing"},     {"Ready"},   {"Applying"},
                                             {"Applied"},       {"Interrupted"}, {"PrepareFailed"},
                                             {"Merging"},       {"Collected"},   {"Discarded"}};
  static constexpr json::Enum kEnum = json::unit_enum<CopyStatus>("CopyStatus", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<Backing::Clone>) {
  static constexpr json::Field kFields[] = {json::field<&Backing::Clone::apfs>("apfs")};
  // UnknownKeys::Skip lets the reader pass over keys it does not know inside this variant's
  // object, so a record with additional details can still be read.
  static constexpr json::Record kRecord = json::struct_variant_record("Backing::Clone", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<Backing::Copied>) {
  static constexpr json::Field kFields[] = {json::field<&Backing::Copied::bytes>("bytes"),
                                            json::field<&Backing::Copied::entries>("entries")};
  static constexpr json::Record kRecord =
      json::struct_variant_record("Backing::Copied", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Enum& json_description(json::Tag<Backing>) {
  // The number in each entry is the index of the alternative in Backing::v. "Legacy" is a unit
  // variant and has no fields, while the other two take theirs from the records above. Reordering
  // the alternatives without this table would attach names to the wrong data.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&Backing::v, 0>("Clone"),
      json::struct_variant<&Backing::v, 1>("Copied"),
      json::unit_variant<&Backing::v, 2>("Legacy"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&Backing::v>("Backing", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<RepoOrigin::Reused>) {
  static constexpr json::Field kFields[] = {json::field<&RepoOrigin::Reused::head>("head")};
  static constexpr json::Record kRecord =
      json::struct_variant_record("RepoOrigin::Reused", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Enum& json_description(json::Tag<RepoOrigin>) {
  // Same scheme as for Backing: index 0 carries a head, index 1 is a bare name without a payload.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&RepoOrigin::v, 0>("Reused"),
      json::unit_variant<&RepoOrigin::v, 1>("Initialized"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&RepoOrigin::v>("RepoOrigin", kVariants);
  return kEnum;
}

const json::Enum& json_description(json::Tag<PrivateGitOrigin>) {
  // Matched by position like the other unit enums, so a new origin belongs at the same place here
  // as in the enum.
  static constexpr json::Variant kNames[] = {{"Prepared"}, {"Forked"}, {"Reuse"}};
  static constexpr json::Enum kEnum = json::unit_enum<PrivateGitOrigin>("PrivateGitOrigin", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<PrivateGit>) {
  static constexpr json::Field kFields[] = {json::field<&PrivateGit::baseline>("baseline"),
                                            json::field<&PrivateGit::origin>("origin")};
  static constexpr json::Record kRecord = json::record("PrivateGit", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Limits>) {
  static constexpr json::Field kFields[] = {
      json::field<&Limits::max_entries>("max_entries"),   json::field<&Limits::max_file_bytes>("max_file_bytes"),
      json::field<&Limits::max_total_bytes>("max_total_bytes"), json::field<&Limits::max_depth>("max_depth"),
      json::field<&Limits::max_diff_bytes>("max_diff_bytes"),
  };
  // The table describes form only. Ranges, such as a depth from 1 to 128, are checked by
  // validate_limits.
  static constexpr json::Record kRecord = json::record("Limits", kFields);
  return kRecord;
}

// Fields marked json::kDefault may be absent from the text and then keep their default value, so a
// record that lacks them still loads. A field added later needs the same flag if existing records
// are to remain readable. left_out is also dropped from the output when empty; that works only
// together with kDefault, because reading such output back finds no key.
const json::Record& json_description(json::Tag<WorkingCopy>) {
  static constexpr json::Field kFields[] = {
      json::field<&WorkingCopy::id>("id"),
      json::field<&WorkingCopy::source>("source"),
      json::field<&WorkingCopy::workspace>("workspace"),
      json::field<&WorkingCopy::status>("status"),
      json::field<&WorkingCopy::review_id>("review_id"),
      json::field<&WorkingCopy::last_error>("last_error"),
      json::field<&WorkingCopy::cwd>("cwd", json::kDefault),
      json::field<&WorkingCopy::backing>("backing", json::kDefault),
      json::field<&WorkingCopy::repo>("repo", json::kDefault),
      json::field<&WorkingCopy::base>("base", json::kDefault),
      json::field<&WorkingCopy::branch>("branch", json::kDefault),
      json::field<&WorkingCopy::head_at_source>("head_at_source", json::kDefault),
      json::field<&WorkingCopy::uses_lfs>("uses_lfs", json::kDefault),
      json::field<&WorkingCopy::elapsed_ms>("elapsed_ms", json::kDefault),
      json::field<&WorkingCopy::git>("git", json::kDefault),
      json::field<&WorkingCopy::left_out>("left_out", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("WorkingCopy", kFields);
  return kRecord;
}

// mode goes through u32_field, so a number above 4294967295 is refused instead of being cut down
// to 32 bits.
const json::Record& json_description(json::Tag<FileVersion>) {
  static constexpr json::Field kFields[] = {
      json::field<&FileVersion::sha256>("sha256"),
      json::field<&FileVersion::bytes>("bytes"),
      u32_field<&FileVersion::mode>("mode"),
  };
  static constexpr json::Record kRecord = json::record("FileVersion", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<ChangeKind>) {
  // The order must agree with the ChangeKind enumerators, since the names are given without
  // values.
  static constexpr json::Variant kNames[] = {{"Added"}, {"Modified"}, {"Removed"}};
  static constexpr json::Enum kEnum = json::unit_enum<ChangeKind>("ChangeKind", kNames);
  return kEnum;
}

// notice_only is the one key here with a default; a change stored without it still loads.
const json::Record& json_description(json::Tag<Change>) {
  static constexpr json::Field kFields[] = {
      json::field<&Change::path>("path"),   json::field<&Change::kind>("kind"),
      json::field<&Change::base>("base"),   json::field<&Change::updated>("updated"),
      json::field<&Change::diff>("diff"),   json::field<&Change::notice_only>("notice_only", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("Change", kFields);
  return kRecord;
}

// The entries of changes are read with the Change table, so altering a key there also alters
// stored reviews. The last three keys have defaults and may be absent.
const json::Record& json_description(json::Tag<Review>) {
  static constexpr json::Field kFields[] = {
      json::field<&Review::id>("id"),
      json::field<&Review::copy_id>("copy_id"),
      json::field<&Review::changes>("changes"),
      json::field<&Review::base>("base", json::kDefault),
      json::field<&Review::snapshot>("snapshot", json::kDefault),
      json::field<&Review::notices>("notices", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("Review", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<ApplyOutcome>) {
  // Order matters twice for this enum. It ties names to enumerators here, and journal events may
  // also give an outcome as a number, so "Partial" at position 2 has to mean the same as the
  // ordinal 2.
  static constexpr json::Variant kNames[] = {{"Applied"}, {"Conflict"}, {"Partial"}, {"Interrupted"}};
  static constexpr json::Enum kEnum = json::unit_enum<ApplyOutcome>("ApplyOutcome", kNames);
  return kEnum;
}

// skipped and remaining may be absent, in which case they keep their defaults; the other keys are
// declared without that flag.
const json::Record& json_description(json::Tag<ApplyReport>) {
  static constexpr json::Field kFields[] = {
      json::field<&ApplyReport::copy_id>("copy_id"),
      json::field<&ApplyReport::review_id>("review_id"),
      json::field<&ApplyReport::outcome>("outcome"),
      json::field<&ApplyReport::applied>("applied"),
      json::field<&ApplyReport::conflicts>("conflicts"),
      json::field<&ApplyReport::skipped>("skipped", json::kDefault),
      json::field<&ApplyReport::remaining>("remaining", json::kDefault),
      json::field<&ApplyReport::uncertain>("uncertain"),
      json::field<&ApplyReport::error>("error"),
  };
  static constexpr json::Record kRecord = json::record("ApplyReport", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ApplySelection>) {
  static constexpr json::Field kFields[] = {
      json::field<&ApplySelection::review_id>("review_id"),
      json::field<&ApplySelection::paths>("paths"),
  };
  static constexpr json::Record kRecord = json::record("ApplySelection", kFields);
  return kRecord;
}

// branch may be absent and then stays empty, and format_apply_summary leaves out its branch line
// for an empty branch. Reports without the key therefore still give a well-formed summary.
const json::Record& json_description(json::Tag<MergeReport>) {
  static constexpr json::Field kFields[] = {
      json::field<&MergeReport::parent_copy_id>("parent_copy_id"),
      json::field<&MergeReport::child_copy_id>("child_copy_id"),
      json::field<&MergeReport::outcome>("outcome"),
      json::field<&MergeReport::applied>("applied"),
      json::field<&MergeReport::conflicts>("conflicts"),
      json::field<&MergeReport::uncertain>("uncertain"),
      json::field<&MergeReport::error>("error"),
      json::field<&MergeReport::review>("review"),
      json::field<&MergeReport::branch>("branch", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("MergeReport", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<MergePlan>) {
  static constexpr json::Field kFields[] = {json::field<&MergePlan::review>("review"),
                                            json::field<&MergePlan::conflicts>("conflicts")};
  static constexpr json::Record kRecord = json::record("MergePlan", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<LandingReport>) {
  static constexpr json::Field kFields[] = {
      json::field<&LandingReport::copy_id>("copy_id"),   json::field<&LandingReport::review_id>("review_id"),
      json::field<&LandingReport::branch>("branch"),     json::field<&LandingReport::snapshot>("snapshot"),
      json::field<&LandingReport::summary>("summary"),
  };
  static constexpr json::Record kRecord = json::record("LandingReport", kFields);
  return kRecord;
}

// commit alone has a default, so a fork base recorded without one can be read.
const json::Record& json_description(json::Tag<ForkBase>) {
  static constexpr json::Field kFields[] = {
      json::field<&ForkBase::parent_copy_id>("parent_copy_id"),
      json::field<&ForkBase::parent_workspace_id>("parent_workspace_id"),
      json::field<&ForkBase::files>("files"),
      json::field<&ForkBase::directories>("directories"),
      json::field<&ForkBase::commit>("commit", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("ForkBase", kFields);
  return kRecord;
}

// version is only held to 32 bits while decoding; no particular number is demanded here, so a
// caller that depends on one has to compare it. fork and merging_child may be absent. The working
// copy is nested under "copy" and follows its own table, defaults included.
const json::Record& json_description(json::Tag<Manifest>) {
  static constexpr json::Field kFields[] = {
      u32_field<&Manifest::version>("version"),
      json::field<&Manifest::copy>("copy"),
      json::field<&Manifest::limits>("limits"),
      json::field<&Manifest::source_id>("source_id"),
      json::field<&Manifest::workspace_id>("workspace_id"),
      json::field<&Manifest::baseline>("baseline"),
      json::field<&Manifest::directories>("directories"),
      json::field<&Manifest::fork>("fork", json::kDefault),
      json::field<&Manifest::merging_child>("merging_child", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("Manifest", kFields);
  return kRecord;
}

// The name given to the record is separate from the tag stored in the journal, which comes from
// the variant table further down. paths may be absent, so an approval without a list of paths
// still decodes.
const json::Record& json_description(json::Tag<JournalApproved>) {
  static constexpr json::Field kFields[] = {
      json::field<&JournalApproved::copy_id>("copy_id"),
      json::field<&JournalApproved::review_id>("review_id"),
      json::field<&JournalApproved::paths>("paths", json::kDefault),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("JournalEvent::Approved", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<JournalIntent>) {
  static constexpr json::Field kFields[] = {json::field<&JournalIntent::path>("path"),
                                            json::field<&JournalIntent::staging>("staging")};
  static constexpr json::Record kRecord = json::struct_variant_record("JournalEvent::Intent", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<JournalApplied>) {
  static constexpr json::Field kFields[] = {json::field<&JournalApplied::path>("path")};
  static constexpr json::Record kRecord = json::struct_variant_record("JournalEvent::Applied", kFields);
  return kRecord;
}

// The outcome uses kJournalOutcome in place of the ordinary enum operations, so an ordinal is
// accepted here: 1 gives the same result as "Conflict". The outcome fields of ApplyReport and
// MergeReport do not get this treatment.
const json::Record& json_description(json::Tag<JournalFinished>) {
  static constexpr json::Field kFields[] = {
      json::field<&JournalFinished::outcome>("outcome").with(kJournalOutcome),
      json::field<&JournalFinished::error>("error"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("JournalEvent::Finished", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<JournalKept>) {
  static constexpr json::Field kFields[] = {json::field<&JournalKept::path>("path")};
  static constexpr json::Record kRecord = json::struct_variant_record("JournalEvent::Kept", kFields);
  return kRecord;
}

// ----- readers and writers -----

[[nodiscard]] std::expected<void, StoreError> write_manifest_json(const Manifest& manifest, std::string& out) {
  // The check comes before the write, so a bad path leaves out exactly as the caller passed it.
  if (auto c = check_copy_paths(manifest.copy); !c) return c;
  json::write(out, manifest);
  return {};
}

[[nodiscard]] std::expected<Manifest, StoreError> parse_manifest_json(std::string_view text) { return decode<Manifest>(text); }

[[nodiscard]] std::expected<std::string, StoreError> encode_working_copy(const WorkingCopy& copy) {
  // The error is wrapped anew because this function returns a string on success, unlike
  // check_copy_paths, whose result has no value.
  if (auto c = check_copy_paths(copy); !c) return std::unexpected(c.error());
  return json::to_json(copy);
}

[[nodiscard]] std::expected<WorkingCopy, StoreError> decode_working_copy(std::string_view text) { return decode<WorkingCopy>(text); }
// The encoders that return a plain string have no error path. Only those for a manifest and a
// working copy can fail, because of their path check.
std::string encode_limits(const Limits& limits) { return json::to_json(limits); }
// A successful result means that the text had the right form, not that the numbers are in range;
// validate_limits is a separate call.
[[nodiscard]] std::expected<Limits, StoreError> decode_limits(std::string_view text) { return decode<Limits>(text); }
std::string encode_identity(const Identity& identity) { return json::to_json(identity); }
std::string encode_review(const Review& review) { return json::to_json(review); }
[[nodiscard]] std::expected<Review, StoreError> decode_review(std::string_view text) { return decode<Review>(text); }
[[nodiscard]] std::expected<Change, StoreError> decode_change(std::string_view text) { return decode<Change>(text); }
[[nodiscard]] std::expected<FileVersion, StoreError> decode_file_version(std::string_view text) { return decode<FileVersion>(text); }
std::string encode_apply_report(const ApplyReport& report) { return json::to_json(report); }
[[nodiscard]] std::expected<ApplyReport, StoreError> decode_apply_report(std::string_view text) { return decode<ApplyReport>(text); }
std::string encode_apply_selection(const ApplySelection& selection) { return json::to_json(selection); }
[[nodiscard]] std::expected<ApplySelection, StoreError> decode_apply_selection(std::string_view text) {
  return decode<ApplySelection>(text);
}
std::string encode_merge_report(const MergeReport& report) { return json::to_json(report); }
[[nodiscard]] std::expected<MergeReport, StoreError> decode_merge_report(std::string_view text) { return decode<MergeReport>(text); }
[[nodiscard]] std::expected<MergePlan, StoreError> decode_merge_plan(std::string_view text) { return decode<MergePlan>(text); }
std::string encode_landing_report(const LandingReport& report) { return json::to_json(report); }

// ----- the apply journal's events -----
//
// An event is an object tagged by its "event" key, which may stand anywhere
// in the object, or an array whose first element is the tag.

namespace {

template <std::size_t I>
constexpr json::Variant journal_variant(std::string_view name) {
  using Alt = std::variant_alternative_t<I, JournalEvent>;
  return json::Variant{name, json::VariantKind::Struct, &json::kOps<Alt>,
                       [](void* o) -> void* { return &static_cast<JournalEvent*>(o)->emplace<I>(); },
                       [](const void* o) -> const void* { return &std::get<I>(*static_cast<const JournalEvent*>(o)); }};
}

const json::Enum& journal_variants() {
  // Entries must stand in index order, because the function in kEnum returns index() as the
  // position. An event with index 3 is thus written with the tag "Finished" and the fields of
  // alternative 3. journal_event_name keeps a list in the same order, so a new kind of event has
  // to be added to both.
  static constexpr json::Variant kVariants[] = {
      journal_variant<0>("Approved"),
      journal_variant<1>("Intent"),
      journal_variant<2>("Applied"),
      journal_variant<3>("Finished"),
      journal_variant<4>("Kept"),
  };
  static constexpr json::Enum kEnum{"JournalEvent", kVariants, [](const void* o) {
                                      return static_cast<int>(static_cast<const JournalEvent*>(o)->index());
                                    }};
  return kEnum;
}

constexpr json::TaggedForm kJournalForm{.tag = "event", .tag_expecting = "a string", .count_positions = true};
// Joins the variant table and the tagged form into one set of operations. The two functions below
// pass it explicitly, which is why journal events do not go through json::to_json or decode as the
// other records do.
constexpr json::TypeOps kJournalOps = json::tagged_ops<&journal_variants, &kJournalForm>();

}  // namespace

// Adds no line break of its own, so a caller that keeps one event per line has to supply the
// separator.
std::string encode_journal_event(const JournalEvent& event) {
  std::string out;
  kJournalOps.write(out, &event);
  return out;
}

[[nodiscard]] std::expected<JournalEvent, StoreError> decode_journal_event(std::string_view line) {
  json::TextReader r(line);
  // Starts out as the first alternative and is replaced once the tag is known:
  // {"event":"Applied","path":"a.txt"} selects entry 2, which emplaces that alternative and then
  // receives the path. If reading fails, the partly filled event is dropped and only the error is
  // returned.
  JournalEvent event;
  if (!json::read_document(r, &event, kJournalOps)) return std::unexpected(json_error(r.take_error()));
  return event;
}

}  // namespace zintu::projects

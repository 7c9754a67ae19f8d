#pragma once
// The JSON forms of the store's records: compact text with every key in
// declaration order and absent optional values as null. Decoding failures are
// Metadata errors carrying the reader's message and position. Pure functions.

#include <expected>
#include <string>
#include <string_view>

#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! Appends the manifest's compact JSON to `out`; fails only for a path of the
//! copy record that is not UTF-8 ("path contains invalid UTF-8 characters").
[[nodiscard]] std::expected<void, StoreError> write_manifest_json(const Manifest& manifest, std::string& out);
//! Decodes a whole "manifest.json"; only white space may follow the value.
[[nodiscard]] std::expected<Manifest, StoreError> parse_manifest_json(std::string_view text);

[[nodiscard]] std::expected<std::string, StoreError> encode_working_copy(const WorkingCopy& copy);
[[nodiscard]] std::expected<WorkingCopy, StoreError> decode_working_copy(std::string_view text);
std::string encode_limits(const Limits& limits);
[[nodiscard]] std::expected<Limits, StoreError> decode_limits(std::string_view text);
std::string encode_identity(const Identity& identity);

std::string encode_review(const Review& review);
[[nodiscard]] std::expected<Review, StoreError> decode_review(std::string_view text);
[[nodiscard]] std::expected<Change, StoreError> decode_change(std::string_view text);
[[nodiscard]] std::expected<FileVersion, StoreError> decode_file_version(std::string_view text);

std::string encode_apply_report(const ApplyReport& report);
[[nodiscard]] std::expected<ApplyReport, StoreError> decode_apply_report(std::string_view text);
std::string encode_apply_selection(const ApplySelection& selection);
[[nodiscard]] std::expected<ApplySelection, StoreError> decode_apply_selection(std::string_view text);
std::string encode_merge_report(const MergeReport& report);
[[nodiscard]] std::expected<MergeReport, StoreError> decode_merge_report(std::string_view text);
[[nodiscard]] std::expected<MergePlan, StoreError> decode_merge_plan(std::string_view text);
std::string encode_landing_report(const LandingReport& report);

//! One journal line without its line feed: "event" first, then the variant's fields.
std::string encode_journal_event(const JournalEvent& event);
//! Decodes one journal line (without its line feed).
[[nodiscard]] std::expected<JournalEvent, StoreError> decode_journal_event(std::string_view line);

}  // namespace zintu::projects

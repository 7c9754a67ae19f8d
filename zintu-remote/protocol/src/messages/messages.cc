/*
 * Maps the protocol's requests, responses and events to JSON, and holds a few rules that sessions
 * share. Each message type is a variant: the payload of an alternative gets a record listing its
 * fields, and one table per type ties the alternative's index to its name. response_name and
 * remote_event_variant read those same tables, so names are kept in one place. The invitation
 * event uses its own readers, which refuse text that does not parse as an invitation. The helpers
 * at the end detect clients that know spaces, strip space data from a state and shorten error
 * messages.
 */
#include "zintu/messages/messages.h"

#include <fmt/format.h>

#include "zintu/invitation/invitation.h"
#include "zintu/json/writer.h"
#include "zintu/os/text.h"
#include "zintu/os/utf8.h"

namespace zintu::wire {

// ----- requests -----

#define ZINTU_ONE_FIELD_VARIANT(Enum, Variant, member)                                          \
  const json::Record& json_description(json::Tag<Enum::Variant>) {                              \
    static constexpr json::Field kFields[] = {json::field<&Enum::Variant::member>(#member)};    \
    static constexpr json::Record kRecord = json::struct_variant_record(#Enum "::" #Variant, kFields); \
    return kRecord;                                                                             \
  }

// Written out by hand because the macro above handles a single field only.
const json::Record& json_description(json::Tag<Request::Hello>) {
  static constexpr json::Field kFields[] = {
      json::field<&Request::Hello::protocol>("protocol"),
      json::field<&Request::Hello::client>("client"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("Request::Hello", kFields);
  return kRecord;
}

// The third argument is both the C++ member and the JSON key, so renaming the member changes the
// message format. This line describes Request::Command with the one key "envelope".
ZINTU_ONE_FIELD_VARIANT(Request, Command, envelope)
ZINTU_ONE_FIELD_VARIANT(Request, OpenSurface, request)
ZINTU_ONE_FIELD_VARIANT(Request, UploadAttachments, request)
ZINTU_ONE_FIELD_VARIANT(Request, ListHostFiles, request)
ZINTU_ONE_FIELD_VARIANT(Request, AttachHostFiles, request)
ZINTU_ONE_FIELD_VARIANT(Request, NativeUploadAttachments, request)
ZINTU_ONE_FIELD_VARIANT(Request, AgentAccountOptions, request)
ZINTU_ONE_FIELD_VARIANT(Request, ProviderAccounts, request)
ZINTU_ONE_FIELD_VARIANT(Request, LauncherOptions, request)
ZINTU_ONE_FIELD_VARIANT(Request, DesktopLauncherOptions, request)
ZINTU_ONE_FIELD_VARIANT(Request, CloudWorkspace, request)
ZINTU_ONE_FIELD_VARIANT(Request, NativeDesktop, request)
ZINTU_ONE_FIELD_VARIANT(Request, NativeDesktopCompressed, request)
ZINTU_ONE_FIELD_VARIANT(Request, NativeDesktopCompact, request)
ZINTU_ONE_FIELD_VARIANT(Request, NativeInput, request)
ZINTU_ONE_FIELD_VARIANT(Request, WatchNativeTerminal, request)
ZINTU_ONE_FIELD_VARIANT(Request, WatchNativeTerminalCompact, request)

const json::Record& json_description(json::Tag<Request::SpaceLauncherOptions>) {
  // Carries the same request field as the plain launcher query, with the space beside it.
  static constexpr json::Field kFields[] = {
      json::field<&Request::SpaceLauncherOptions::request>("request"),
      json::field<&Request::SpaceLauncherOptions::space>("space"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("Request::SpaceLauncherOptions", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Request::SpaceDesktopLauncherOptions>) {
  static constexpr json::Field kFields[] = {
      json::field<&Request::SpaceDesktopLauncherOptions::request>("request"),
      json::field<&Request::SpaceDesktopLauncherOptions::space>("space"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("Request::SpaceDesktopLauncherOptions", kFields);
  return kRecord;
}

// Links each alternative of Request::v to its JSON name. Unit variants have no payload and so need
// no record of their own; each struct variant relies on the description given for its type above.
const json::Enum& json_description(json::Tag<Request>) {
  using R = Request;
  // The number is the position in the std::variant, so inserting an alternative in the middle
  // shifts the numbers after it. The name is what travels in the message.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&R::v, 0>("Hello"),
      json::unit_variant<&R::v, 1>("Ping"),
      json::unit_variant<&R::v, 2>("Snapshot"),
      json::struct_variant<&R::v, 3>("Command"),
      json::unit_variant<&R::v, 4>("Subscribe"),
      json::struct_variant<&R::v, 5>("OpenSurface"),
      json::struct_variant<&R::v, 6>("UploadAttachments"),
      json::struct_variant<&R::v, 7>("ListHostFiles"),
      json::struct_variant<&R::v, 8>("AttachHostFiles"),
      json::struct_variant<&R::v, 9>("NativeUploadAttachments"),
      json::unit_variant<&R::v, 10>("NativeCapabilities"),
      json::struct_variant<&R::v, 11>("AgentAccountOptions"),
      json::struct_variant<&R::v, 12>("ProviderAccounts"),
      json::struct_variant<&R::v, 13>("LauncherOptions"),
      json::struct_variant<&R::v, 14>("SpaceLauncherOptions"),
      json::struct_variant<&R::v, 15>("SpaceDesktopLauncherOptions"),
      json::struct_variant<&R::v, 16>("DesktopLauncherOptions"),
      json::struct_variant<&R::v, 17>("CloudWorkspace"),
      json::struct_variant<&R::v, 18>("NativeDesktop"),
      json::struct_variant<&R::v, 19>("NativeDesktopCompressed"),
      json::struct_variant<&R::v, 20>("NativeDesktopCompact"),
      json::struct_variant<&R::v, 21>("NativeInput"),
      json::unit_variant<&R::v, 22>("OpenNativeInput"),
      json::struct_variant<&R::v, 23>("WatchNativeTerminal"),
      json::struct_variant<&R::v, 24>("WatchNativeTerminalCompact"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&R::v>("Request", kVariants);
  return kEnum;
}

// ----- responses -----

const json::Record& json_description(json::Tag<Snapshot>) {
  // Snapshot is a type of its own, so it uses json::record. The response alternative of the same
  // name wraps it under the key "snapshot".
  static constexpr json::Field kFields[] = {
      json::field<&Snapshot::revision>("revision"),
      json::field<&Snapshot::state>("state"),
  };
  static constexpr json::Record kRecord = json::record("Snapshot", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<CommandOutcome>) {
  static constexpr json::Field kFields[] = {
      json::field<&CommandOutcome::receipt>("receipt"),
      json::field<&CommandOutcome::result>("result"),
  };
  static constexpr json::Record kRecord = json::record("CommandOutcome", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Response::Welcome>) {
  static constexpr json::Field kFields[] = {
      json::field<&Response::Welcome::protocol>("protocol"),
      json::field<&Response::Welcome::host_name>("host_name"),
      json::field<&Response::Welcome::device>("device"),
      json::field<&Response::Welcome::session>("session"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("Response::Welcome", kFields);
  return kRecord;
}

// As with the requests, the last argument is the JSON key. NativeCapabilities has a record here
// because the response carries a version, while the request of that name is a bare unit variant.
ZINTU_ONE_FIELD_VARIANT(Response, Snapshot, snapshot)
ZINTU_ONE_FIELD_VARIANT(Response, Command, outcome)
ZINTU_ONE_FIELD_VARIANT(Response, HostFiles, listing)
ZINTU_ONE_FIELD_VARIANT(Response, NativeCapabilities, version)
ZINTU_ONE_FIELD_VARIANT(Response, AgentAccountOptions, options)
ZINTU_ONE_FIELD_VARIANT(Response, ProviderAccounts, result)
ZINTU_ONE_FIELD_VARIANT(Response, LauncherOptions, options)
ZINTU_ONE_FIELD_VARIANT(Response, DesktopLauncherOptions, options)
ZINTU_ONE_FIELD_VARIANT(Response, CloudWorkspace, result)
ZINTU_ONE_FIELD_VARIANT(Response, NativeDesktop, frame)
ZINTU_ONE_FIELD_VARIANT(Response, NativeDesktopCompressed, frame)
ZINTU_ONE_FIELD_VARIANT(Response, NativeAttachmentsAdded, references)

const json::Record& json_description(json::Tag<Response::SurfaceOpened>) {
  static constexpr json::Field kFields[] = {
      json::field<&Response::SurfaceOpened::surface>("surface"),
      json::field<&Response::SurfaceOpened::descriptor>("descriptor"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("Response::SurfaceOpened", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Response::Error>) {
  static constexpr json::Field kFields[] = {
      json::field<&Response::Error::code>("code"),
      json::field<&Response::Error::message>("message"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("Response::Error", kFields);
  return kRecord;
}

// Besides driving the JSON form, this table is indexed directly by response_name, so its entries
// must stay in the order of the alternatives in Response::v, without gaps.
const json::Enum& json_description(json::Tag<Response>) {
  using R = Response;
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&R::v, 0>("Welcome"),
      json::unit_variant<&R::v, 1>("Pong"),
      json::struct_variant<&R::v, 2>("Snapshot"),
      json::struct_variant<&R::v, 3>("Command"),
      json::unit_variant<&R::v, 4>("Subscribed"),
      json::unit_variant<&R::v, 5>("UploadReady"),
      json::unit_variant<&R::v, 6>("AttachmentsAdded"),
      json::struct_variant<&R::v, 7>("HostFiles"),
      json::struct_variant<&R::v, 8>("NativeCapabilities"),
      json::struct_variant<&R::v, 9>("AgentAccountOptions"),
      json::struct_variant<&R::v, 10>("ProviderAccounts"),
      json::struct_variant<&R::v, 11>("LauncherOptions"),
      json::struct_variant<&R::v, 12>("DesktopLauncherOptions"),
      json::struct_variant<&R::v, 13>("CloudWorkspace"),
      json::struct_variant<&R::v, 14>("NativeDesktop"),
      json::struct_variant<&R::v, 15>("NativeDesktopCompressed"),
      json::unit_variant<&R::v, 16>("NativeInputAccepted"),
      json::unit_variant<&R::v, 17>("NativeInputReady"),
      json::unit_variant<&R::v, 18>("NativeTerminalWatching"),
      json::struct_variant<&R::v, 19>("NativeAttachmentsAdded"),
      json::struct_variant<&R::v, 20>("SurfaceOpened"),
      json::struct_variant<&R::v, 21>("Error"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&R::v>("Response", kVariants);
  return kEnum;
}

std::string_view response_name(const Response& response) {
  // Uses the active alternative's index as the position in the table: index 0 gives "Welcome" and
  // index 21 gives "Error".
  return json_description(json::Tag<Response>{}).variants[response.v.index()].name;
}

// ----- events -----

namespace {

constexpr std::string_view kInvalidInvitationTransfer = "invalid invitation transfer";

// An invitation's text, kept as read once it parses as an invitation.
bool read_invitation_text(json::TextReader& r, void* out) {
  // The string is read straight into its destination, so a refused invitation still leaves its
  // text there. The caller must go by the return value.
  auto& text = *static_cast<std::string*>(out);
  if (!r.read_string(text)) return false;
  // The parsed Invitation is a temporary used only for the check; its destructor clears the secret
  // at the end of the statement.
  if (!remote::parse_invitation(text)) return r.fail_at_cursor(std::string(kInvalidInvitationTransfer));
  return true;
}

// Applies the same rule to a value that is already in memory, so both ways of reading accept the
// same texts.
bool read_invitation_value(json::ValueReader& r, json::Value& in, void* out) {
  auto& text = *static_cast<std::string*>(out);
  if (!json::read_string_value(r, in, text)) return false;
  if (!remote::parse_invitation(text)) return r.fail(std::string(kInvalidInvitationTransfer));
  return true;
}

// Only the two readers are replaced. Shape and writer are those of a plain string, so an
// invitation is not checked again when it is written.
constexpr json::TypeOps kInvitationText{json::kOps<std::string>.shape, &read_invitation_text,
                                        &read_invitation_value, json::kOps<std::string>.write};

}  // namespace

// The macro's last uses; it is undefined right after them, so a new single-field payload has to be
// added above that point.
ZINTU_ONE_FIELD_VARIANT(RemoteEvent, StateChanged, revision)
ZINTU_ONE_FIELD_VARIANT(RemoteEvent, Receipt, receipt)
ZINTU_ONE_FIELD_VARIANT(RemoteEvent, Notice, message)
ZINTU_ONE_FIELD_VARIANT(RemoteEvent, Lagged, missed)

#undef ZINTU_ONE_FIELD_VARIANT

const json::Record& json_description(json::Tag<RemoteEvent::Runtime>) {
  static constexpr json::Field kFields[] = {
      json::field<&RemoteEvent::Runtime::revision>("revision"),
      json::field<&RemoteEvent::Runtime::event>("event"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("RemoteEvent::Runtime", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<RemoteEvent::InvitationReady>) {
  // with() swaps in the checking readers for this field alone; other strings in the events are
  // read without them.
  static constexpr json::Field kFields[] = {
      json::field<&RemoteEvent::InvitationReady::invitation>("invitation").with(kInvitationText),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("RemoteEvent::InvitationReady", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<RemoteEvent>) {
  using E = RemoteEvent;
  // remote_event_variant returns positions in this table, so they equal the variant indexes only
  // while the entries stay in index order.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&E::v, 0>("StateChanged"),   json::struct_variant<&E::v, 1>("Runtime"),
      json::struct_variant<&E::v, 2>("Receipt"),        json::struct_variant<&E::v, 3>("Notice"),
      json::struct_variant<&E::v, 4>("InvitationReady"), json::struct_variant<&E::v, 5>("Lagged"),
      json::unit_variant<&E::v, 6>("Revoked"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&E::v>("RemoteEvent", kVariants);
  return kEnum;
}

// Looks a name up and returns its position. The comparison is exact, so "revoked" does not find
// "Revoked".
[[nodiscard]] std::expected<std::size_t, std::string> remote_event_variant(std::string_view name) {
  const auto variants = json_description(json::Tag<RemoteEvent>{}).variants;
  std::string names;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name == name) return i;
    // The list of names grows during the search and is used only when nothing matches. The error
    // then reads: unknown variant `X`, expected one of `StateChanged`, `Runtime`, and so on to
    // `Revoked`.
    names += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i].name);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", name, names));
}

// ----- session rules -----

bool client_supports_spaces(std::string_view client) {
  std::size_t word = 0;  // where the current word began
  std::size_t i = 0;
  for (;;) {
    const bool end = i == client.size();
    std::size_t length = 1;
    // The end of the text counts as a separator, so the last word is compared like the others. An
    // empty client text is one empty word and gives false.
    bool space = end;
    if (!end) {
      const auto seq = os::utf8_sequence_at(client, i);
      length = seq.length;
      // One character is white space when trimming leaves nothing of it.
      space = seq.valid && os::trim_white_space(client.substr(i, length)).empty();
    }
    if (space) {
      // Two separators in a row enclose an empty word, which does not match and is passed over.
      if (client.substr(word, i - word) == "spaces") return true;
      if (end) return false;
      word = i + length;
    }
    // Steps by the whole sequence, so the bytes inside a multibyte character are not examined as
    // characters of their own.
    i += length;
  }
}

// Works on its own copy of the state, which it returns, so the caller's state keeps its space data
// unless it was moved in.
domain::AppState strip_spaces_from_state(domain::AppState state) {
  state.people.clear();
  state.spaces.clear();
  state.account_sharing.clear();
  state.account_usage.clear();
  for (std::size_t i = 0; i < state.agents.size(); ++i) {
    // edit is called only for agents that have a space; the others are just read.
    if (state.agents[i].space) state.agents.edit(i).space.reset();
  }
  return state;
}

// Messages of up to 4096 bytes come back unchanged.
std::string clip_error_message(std::string_view message) {
  constexpr std::size_t kMaxBytes = 4096;
  if (message.size() <= kMaxBytes) return std::string(message);
  // The cut moves back to a character boundary: if a two-byte character starts at byte 4095, the
  // text ends before it. The ellipsis takes three bytes in UTF-8 and is added after the cut, so a
  // result can reach 4099 bytes.
  return std::string(message.substr(0, os::utf8_floor(message, kMaxBytes))) + "\u2026";
}

Uuid new_session_id() { return new_id(); }

}  // namespace zintu::wire

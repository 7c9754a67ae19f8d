#pragma once
// The envelopes of a remote session (protocol "zintu/remote/1"): the Request
// a viewer sends on a stream, the Response the host answers with, and the
// RemoteEvent the host pushes to a subscription; with the Snapshot and
// CommandOutcome records they carry, and the session rules both sides rely
// on (the view of the state for viewers without the `spaces` capability, the
// cut of error texts). Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/cloud_workspaces/cloud_workspaces.h"
#include "zintu/commands/envelope.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/domain/state.h"
#include "zintu/json/codec.h"
#include "zintu/json/numbers.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/launcher/launcher.h"
#include "zintu/wire/accounts.h"
#include "zintu/wire/errors.h"
#include "zintu/wire/host_files.h"
#include "zintu/wire/native.h"
#include "zintu/wire/surface.h"

namespace zintu::wire {

//! The protocol version both sides speak.
inline constexpr std::uint32_t kRemoteProtocol = 1;

struct Request {
  // No member initialisers in the first alternative: the variant's default
  // construction is decided while the enclosing type is incomplete; it
  // value-initialises (zeroes) this alternative.
  struct Hello {
    std::uint32_t protocol;
    //! Words separated by Unicode white space; the word "spaces" announces
    //! that the viewer understands people and spaces.
    std::string client;
  };
  struct Ping {};
  struct Snapshot {};
  struct Command {
    commands::CommandEnvelope envelope;
  };
  struct Subscribe {};
  struct OpenSurface {
    SurfaceRequest request;
  };
  struct UploadAttachments {
    UploadRequest request;
  };
  struct ListHostFiles {
    HostFilesRequest request;
  };
  struct AttachHostFiles {
    HostAttachmentRequest request;
  };
  struct NativeUploadAttachments {
    NativeUploadRequest request;
  };
  struct NativeCapabilities {};
  struct AgentAccountOptions {
    AgentAccountRequest request;
  };
  struct ProviderAccounts {
    ProviderAccountRequest request;
  };
  struct LauncherOptions {
    LauncherRequest request;
  };
  struct SpaceLauncherOptions {
    LauncherRequest request;
    Uuid space;
  };
  struct SpaceDesktopLauncherOptions {
    LauncherRequest request;
    Uuid space;
  };
  struct DesktopLauncherOptions {
    LauncherRequest request;
  };
  struct CloudWorkspace {
    CloudWorkspaceRequest request;
  };
  struct NativeDesktop {
    NativeDesktopRequest request;
  };
  struct NativeDesktopCompressed {
    NativeDesktopRequest request;
  };
  struct NativeDesktopCompact {
    NativeDesktopRequest request;
  };
  struct NativeInput {
    NativeInputRequest request;
  };
  struct OpenNativeInput {};
  struct WatchNativeTerminal {
    NativeTerminalRequest request;
  };
  struct WatchNativeTerminalCompact {
    NativeTerminalRequest request;
  };
  std::variant<Hello, Ping, Snapshot, Command, Subscribe, OpenSurface, UploadAttachments, ListHostFiles,
               AttachHostFiles, NativeUploadAttachments, NativeCapabilities, AgentAccountOptions, ProviderAccounts,
               LauncherOptions, SpaceLauncherOptions, SpaceDesktopLauncherOptions, DesktopLauncherOptions,
               CloudWorkspace, NativeDesktop, NativeDesktopCompressed, NativeDesktopCompact, NativeInput,
               OpenNativeInput, WatchNativeTerminal, WatchNativeTerminalCompact>
      v;
};
const json::Record& json_description(json::Tag<Request::Hello>);
const json::Record& json_description(json::Tag<Request::Command>);
const json::Record& json_description(json::Tag<Request::OpenSurface>);
const json::Record& json_description(json::Tag<Request::UploadAttachments>);
const json::Record& json_description(json::Tag<Request::ListHostFiles>);
const json::Record& json_description(json::Tag<Request::AttachHostFiles>);
const json::Record& json_description(json::Tag<Request::NativeUploadAttachments>);
const json::Record& json_description(json::Tag<Request::AgentAccountOptions>);
const json::Record& json_description(json::Tag<Request::ProviderAccounts>);
const json::Record& json_description(json::Tag<Request::LauncherOptions>);
const json::Record& json_description(json::Tag<Request::SpaceLauncherOptions>);
const json::Record& json_description(json::Tag<Request::SpaceDesktopLauncherOptions>);
const json::Record& json_description(json::Tag<Request::DesktopLauncherOptions>);
const json::Record& json_description(json::Tag<Request::CloudWorkspace>);
const json::Record& json_description(json::Tag<Request::NativeDesktop>);
const json::Record& json_description(json::Tag<Request::NativeDesktopCompressed>);
const json::Record& json_description(json::Tag<Request::NativeDesktopCompact>);
const json::Record& json_description(json::Tag<Request::NativeInput>);
const json::Record& json_description(json::Tag<Request::WatchNativeTerminal>);
const json::Record& json_description(json::Tag<Request::WatchNativeTerminalCompact>);
const json::Enum& json_description(json::Tag<Request>);

//! The application state with its revision.
struct Snapshot {
  std::uint64_t revision = 0;
  domain::AppState state;
};
const json::Record& json_description(json::Tag<Snapshot>);

//! A committed command's receipt and the host's result beside it (written as
//! null when there is none; any other JSON value is kept as it came).
struct CommandOutcome {
  commands::Receipt receipt;
  std::optional<json::Value> result;
};
const json::Record& json_description(json::Tag<CommandOutcome>);

struct Response {
  // No member initialisers in the first alternative: the variant's default
  // construction is decided while the enclosing type is incomplete; it
  // value-initialises (zeroes) this alternative.
  struct Welcome {
    std::uint32_t protocol;
    std::string host_name;
    //! The identity of the connecting device in the host's state.
    Uuid device;
    Uuid session;
  };
  struct Pong {};
  struct Snapshot {
    wire::Snapshot snapshot;
  };
  struct Command {
    CommandOutcome outcome;
  };
  struct Subscribed {};
  struct UploadReady {};
  struct AttachmentsAdded {};
  struct HostFiles {
    HostFileListing listing;
  };
  struct NativeCapabilities {
    std::uint32_t version = 0;
  };
  struct AgentAccountOptions {
    wire::AgentAccountOptions options;
  };
  struct ProviderAccounts {
    ProviderAccountResponse result;
  };
  struct LauncherOptions {
    wire::LauncherOptions options;
  };
  struct DesktopLauncherOptions {
    wire::DesktopLauncherOptions options;
  };
  struct CloudWorkspace {
    CloudWorkspaceResponse result;
  };
  struct NativeDesktop {
    NativeDesktopFrame frame;
  };
  //! The frame in its compressed text form.
  struct NativeDesktopCompressed {
    std::string frame;
  };
  struct NativeInputAccepted {};
  struct NativeInputReady {};
  struct NativeTerminalWatching {};
  struct NativeAttachmentsAdded {
    std::string references;
  };
  struct SurfaceOpened {
    Uuid surface;
    SurfaceDescriptor descriptor;
  };
  struct Error {
    ErrorCode code = ErrorCode::Failed;
    //! Cut with clip_error_message before it is sent.
    std::string message;
  };
  std::variant<Welcome, Pong, Snapshot, Command, Subscribed, UploadReady, AttachmentsAdded, HostFiles,
               NativeCapabilities, AgentAccountOptions, ProviderAccounts, LauncherOptions, DesktopLauncherOptions,
               CloudWorkspace, NativeDesktop, NativeDesktopCompressed, NativeInputAccepted, NativeInputReady,
               NativeTerminalWatching, NativeAttachmentsAdded, SurfaceOpened, Error>
      v;
};
const json::Record& json_description(json::Tag<Response::Welcome>);
const json::Record& json_description(json::Tag<Response::Snapshot>);
const json::Record& json_description(json::Tag<Response::Command>);
const json::Record& json_description(json::Tag<Response::HostFiles>);
const json::Record& json_description(json::Tag<Response::NativeCapabilities>);
const json::Record& json_description(json::Tag<Response::AgentAccountOptions>);
const json::Record& json_description(json::Tag<Response::ProviderAccounts>);
const json::Record& json_description(json::Tag<Response::LauncherOptions>);
const json::Record& json_description(json::Tag<Response::DesktopLauncherOptions>);
const json::Record& json_description(json::Tag<Response::CloudWorkspace>);
const json::Record& json_description(json::Tag<Response::NativeDesktop>);
const json::Record& json_description(json::Tag<Response::NativeDesktopCompressed>);
const json::Record& json_description(json::Tag<Response::NativeAttachmentsAdded>);
const json::Record& json_description(json::Tag<Response::SurfaceOpened>);
const json::Record& json_description(json::Tag<Response::Error>);
const json::Enum& json_description(json::Tag<Response>);

//! The variant's name ("Pong").
std::string_view response_name(const Response& response);

struct RemoteEvent {
  // No member initialisers in the first alternative: the variant's default
  // construction is decided while the enclosing type is incomplete; it
  // value-initialises (zeroes) this alternative.
  struct StateChanged {
    std::uint64_t revision;
  };
  struct Runtime {
    std::uint64_t revision = 0;
    commands::RuntimeEvent event;
  };
  struct Receipt {
    commands::Receipt receipt;
  };
  struct Notice {
    std::string message;
  };
  //! The invitation's text as read (its secret included); reading refuses
  //! one that does not parse with "invalid invitation transfer".
  struct InvitationReady {
    std::string invitation;
  };
  //! How many events this subscriber lost by falling behind.
  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct Revoked {};
  std::variant<StateChanged, Runtime, Receipt, Notice, InvitationReady, Lagged, Revoked> v;
};
const json::Record& json_description(json::Tag<RemoteEvent::StateChanged>);
const json::Record& json_description(json::Tag<RemoteEvent::Runtime>);
const json::Record& json_description(json::Tag<RemoteEvent::Receipt>);
const json::Record& json_description(json::Tag<RemoteEvent::Notice>);
const json::Record& json_description(json::Tag<RemoteEvent::InvitationReady>);
const json::Record& json_description(json::Tag<RemoteEvent::Lagged>);
const json::Enum& json_description(json::Tag<RemoteEvent>);

//! The index of the event variant `name` (matched exactly), or "unknown
//! variant `{}`, expected one of `StateChanged`, …, `Revoked`".
[[nodiscard]] std::expected<std::size_t, std::string> remote_event_variant(std::string_view name);

// ----- session rules -----

//! The client identifier this system's viewer sends.
inline constexpr std::string_view kViewerClient = "zintu-remote/0.1.0 spaces";

//! Whether one word of `client`, split at Unicode white space, is "spaces".
bool client_supports_spaces(std::string_view client);

//! The state as a viewer without the `spaces` capability sees it: no people,
//! spaces, account sharing or usage, and no agent in a space.
domain::AppState strip_spaces_from_state(domain::AppState state);

//! `message` when it holds at most 4,096 bytes; else its longest prefix of at
//! most 4,096 bytes that ends on a character boundary, followed by "…".
std::string clip_error_message(std::string_view message);

//! A fresh random (version 4) session identifier.
Uuid new_session_id();

}  // namespace zintu::wire

#pragma once
// The messages with which a viewer manages the provider accounts of a remote
// desktop (list, sign in key by key, add an API key, import a credential
// document, disconnect) and asks which accounts one agent may use. Reading
// enforces only the JSON shapes; the checks below apply the bounds and the
// agreement of an answer with its request. The writers depend on the value
// alone (the host fingerprints a written request). Pure; any thread.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintu/domain/account.h"
#include "zintu/domain/config.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"

namespace zintu::wire {

// ----- agent accounts -----

struct AgentAccountRequest {
  Uuid desktop;
  Uuid agent;
  friend bool operator==(const AgentAccountRequest&, const AgentAccountRequest&) = default;
};
const json::Record& json_description(json::Tag<AgentAccountRequest>);

struct AgentAccountChoice {
  Uuid id;
  std::string label;
  domain::AccountAccess access = domain::AccountAccess::Native;
  friend bool operator==(const AgentAccountChoice&, const AgentAccountChoice&) = default;
};
const json::Record& json_description(json::Tag<AgentAccountChoice>);

//! The accounts offered for one agent. `disallow_default` is written (first)
//! only when true and read as false when absent.
struct AgentAccountOptions {
  bool disallow_default = false;
  Uuid desktop;
  Uuid agent;
  domain::Provider provider = domain::Provider::Codex;
  std::optional<Uuid> current_account;
  bool busy = false;
  std::vector<AgentAccountChoice> accounts;
  friend bool operator==(const AgentAccountOptions&, const AgentAccountOptions&) = default;
};
const json::Record& json_description(json::Tag<AgentAccountOptions>);

//! Nothing, or "Account choices do not match the requested agent" (another
//! desktop or agent, checked first) or "Account choices exceed their display
//! limits" (more than 128 choices, a repeated id, a label blank, over 256
//! bytes or holding a zero byte, compact JSON over 65,536 bytes).
std::optional<std::string> validate_agent_account_options(const AgentAccountOptions& options,
                                                          const AgentAccountRequest& request);

// ----- provider accounts -----

//! One input for a sign-in in progress: a text, or one of six keys.
struct LoginKey {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Enter {
    friend bool operator==(const Enter&, const Enter&) = default;
  };
  struct Up {
    friend bool operator==(const Up&, const Up&) = default;
  };
  struct Down {
    friend bool operator==(const Down&, const Down&) = default;
  };
  struct Escape {
    friend bool operator==(const Escape&, const Escape&) = default;
  };
  struct Tab {
    friend bool operator==(const Tab&, const Tab&) = default;
  };
  struct Backspace {
    friend bool operator==(const Backspace&, const Backspace&) = default;
  };
  std::variant<Text, Enter, Up, Down, Escape, Tab, Backspace> v;
  friend bool operator==(const LoginKey&, const LoginKey&) = default;
};
//! `{"Text":"abc"}` for a text, the bare name ("Enter") for a key.
const json::Enum& json_description(json::Tag<LoginKey>);

enum class LoginPhase : std::uint8_t { Waiting, Connected, Cancelled, Failed };
const json::Enum& json_description(json::Tag<LoginPhase>);

//! The state of one interactive sign-in; `account` once it produced one.
struct ProviderLoginView {
  Uuid id;
  LoginPhase phase = LoginPhase::Waiting;
  std::string text;
  std::optional<Uuid> account;
  friend bool operator==(const ProviderLoginView&, const ProviderLoginView&) = default;
};
const json::Record& json_description(json::Tag<ProviderLoginView>);

struct SharedProviderAccount {
  Uuid id;
  domain::Provider provider = domain::Provider::Codex;
  std::string label;
  domain::AccountAccess access = domain::AccountAccess::Native;
  bool yours = false;
  bool connected = false;
  friend bool operator==(const SharedProviderAccount&, const SharedProviderAccount&) = default;
};
const json::Record& json_description(json::Tag<SharedProviderAccount>);

struct ProviderAccountOperation {
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };
  struct StartLogin {
    Uuid id;
    domain::Provider provider = domain::Provider::Codex;
    std::string label;
    friend bool operator==(const StartLogin&, const StartLogin&) = default;
  };
  struct ReadLogin {
    Uuid id;
    friend bool operator==(const ReadLogin&, const ReadLogin&) = default;
  };
  struct LoginInput {
    Uuid id;
    LoginKey input;
    friend bool operator==(const LoginInput&, const LoginInput&) = default;
  };
  struct CancelLogin {
    Uuid id;
    friend bool operator==(const CancelLogin&, const CancelLogin&) = default;
  };
  //! `key` is a secret.
  struct AddApiKey {
    Uuid id;
    domain::Provider provider = domain::Provider::Codex;
    std::string label;
    std::string env_var;
    std::string key;
    friend bool operator==(const AddApiKey&, const AddApiKey&) = default;
  };
  //! `document` is a secret.
  struct Import {
    Uuid id;
    domain::Provider provider = domain::Provider::Codex;
    std::string label;
    std::string document;
    friend bool operator==(const Import&, const Import&) = default;
  };
  struct Disconnect {
    Uuid account;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };
  std::variant<List, StartLogin, ReadLogin, LoginInput, CancelLogin, AddApiKey, Import, Disconnect> v;
  friend bool operator==(const ProviderAccountOperation&, const ProviderAccountOperation&) = default;
};
const json::Record& json_description(json::Tag<ProviderAccountOperation::StartLogin>);
const json::Record& json_description(json::Tag<ProviderAccountOperation::ReadLogin>);
const json::Record& json_description(json::Tag<ProviderAccountOperation::LoginInput>);
const json::Record& json_description(json::Tag<ProviderAccountOperation::CancelLogin>);
const json::Record& json_description(json::Tag<ProviderAccountOperation::AddApiKey>);
const json::Record& json_description(json::Tag<ProviderAccountOperation::Import>);
const json::Record& json_description(json::Tag<ProviderAccountOperation::Disconnect>);
const json::Enum& json_description(json::Tag<ProviderAccountOperation>);

struct ProviderAccountRequest {
  Uuid desktop;
  ProviderAccountOperation operation;
  friend bool operator==(const ProviderAccountRequest&, const ProviderAccountRequest&) = default;
};
const json::Record& json_description(json::Tag<ProviderAccountRequest>);

struct ProviderAccountResponse {
  Uuid desktop;
  bool owner_accounts = false;
  std::vector<SharedProviderAccount> accounts;
  std::optional<ProviderLoginView> login;
  std::optional<Uuid> added;
  friend bool operator==(const ProviderAccountResponse&, const ProviderAccountResponse&) = default;
};
const json::Record& json_description(json::Tag<ProviderAccountResponse>);

//! Nothing, or "Invalid private provider account request": a nil desktop,
//! or an operation breaking its rule (non-nil ids; labels not blank, at most
//! 256 bytes, no control character; a typed text of 1 to 8,192 bytes and a
//! key of 1 to 65,536 bytes without control characters; `env_var` of 1 to
//! 64 bytes of A-Z and "_"; a document of 1 to 131,072 bytes).
std::optional<std::string> validate_provider_account_operation(const ProviderAccountRequest& request);

//! Nothing, or "Invalid private provider account response": another desktop;
//! more than 128 accounts, a nil id, an invalid label, a repeated id; a login
//! that answers no sign-in operation of its id, holds over 32,768 bytes of
//! text, names an account that is not listed as yours, or has an account
//! exactly when not Connected; an `added` account not listed as yours.
std::optional<std::string> validate_provider_account_response(const ProviderAccountResponse& response,
                                                              const ProviderAccountRequest& request);

}  // namespace zintu::wire

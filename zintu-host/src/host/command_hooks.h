#pragma once
// What command execution calls of the features above the kernel: the
// notices a committed command leaves for agents, the cancellation of a
// removed account's sign-in, the removal of stored files by a deletion, and
// the folder service's lock around archiving a workflow job. The service's
// start-up (open_host) fills them in; a command that needs an unset one is
// refused as one without the folder service is, and an unset notice is not
// given.
//
// Each is called on the thread that runs the command, with no host lock
// held, except account_removed (see there).

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>

#include "zintu/commands/envelope.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host {

class Host;

//! What a committed command means for agents that are not running it.
struct CommittedNotices {
  //! A cancelled piece of work: its parent task's agent is woken.
  std::optional<Uuid> cancelled_work;
  //! A channel the user posted to: its members are woken.
  std::optional<Uuid> posted_channel;
  //! The recipient of an agent's message: its peer notice is queued.
  std::optional<Uuid> peer_recipient;
  //! A connector upserted or removed: its connection follows the record.
  std::optional<Uuid> changed_connector;
};

//! How far the removal of a deletion's files has come while it goes on
//! beside the call that committed the deletion: the private copies of the
//! deleted agents removed so far, of all of them.
struct DeletionProgress {
  std::size_t copies_removed = 0;
  std::size_t copies = 0;
};

//! Runs a command in place of the plain main sequence; the store's receipt
//! or the error that goes to the caller.
using CommandRun = std::function<std::expected<commands::Receipt, AppError>(Host&, const domain::Principal&,
                                                                           commands::CommandEnvelope)>;

struct CommandHooks {
  //! After a command committed (not after a repeat). A failure never
  //! changes the command's result.
  std::function<void(Host&, const domain::Principal&, const commands::Receipt&, const CommittedNotices&)>
      after_commit;
  //! A RemoveAccount committed (not a repeat): the account's sign-in in
  //! progress can never be installed. Called on the store's thread with the
  //! store lock held, before anyone can see the commit: it must take no host
  //! lock.
  std::function<void(const Uuid& account)> account_removed;
  //! A deletion: commits, then removes the project folders' stored files of
  //! what goes; a removal that outlasts the call's wait goes on beside it.
  CommandRun delete_workspaces;
  //! Whether the removal of the files of the deletion `command` committed
  //! was still going on when its call answered, and how far it had come
  //! then; asked once, by the caller the receipt went to.
  std::function<std::optional<DeletionProgress>(const Uuid& command)> deletion_going_on;
  //! An ArchiveWorkflowJob: commits while it holds the folder service's lock
  //! and no terminal of the job's lead runs.
  CommandRun archive_workflow_job;
  //! Unset in the service. Tests set it to change the store between an
  //! ArchiveWorkflowJob's capture of the job's lead (already claimed, the
  //! folder service's lock held) and its commit.
  std::function<void(const Uuid& task, const Uuid& lead)> archive_lead_captured;
};

//! The account service's rules for the devices that reach the host through
//! the account: each loaded state strips the access of those without a
//! current grant, and their commands and requests are refused. Unset, every
//! device keeps what the state gives it. Either may take the account lock,
//! never the store lock; the check may run with the store lock held.
struct AccountGuards {
  std::function<void(domain::AppState&)> apply_grants;
  std::function<std::expected<void, AppError>(const domain::Principal&, const domain::AppState&)> check_device;
};

}  // namespace zintu::host

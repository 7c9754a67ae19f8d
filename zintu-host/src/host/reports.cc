#include "host/reports.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/host.h"
#include "host/loop_wake.h"
#include "host/state.h"

namespace zintu::host {

using commands::Effect;
using commands::RuntimeEvent;

[[nodiscard]] std::expected<json::Array, AppError> wait_operation_result(Host& host, const Uuid& command,
                                                           std::chrono::nanoseconds timeout) {
  return host.operation_results.wait(command, timeout);
}

[[nodiscard]] std::expected<std::shared_ptr<const json::Array>, AppError> wait_operation_result_shared(
    Host& host, const Uuid& command, std::chrono::nanoseconds timeout) {
  return host.operation_results.wait_shared(command, timeout);
}

namespace {

// A runtime event's commit, run by the store lock together with the other
// commits waiting for it, so that many agents reporting at once share the
// synchronisation of the journal file as commands do.
class RuntimeCommit final : public StoreLock::Work {
 public:
  explicit RuntimeCommit(RuntimeEvent event) { events_.push_back(std::move(event)); }
  explicit RuntimeCommit(std::vector<RuntimeEvent> events) : events_(std::move(events)) {}

  // Several events share one transaction, so that a large state is written
  // once for all of them: each is still a journal row of its own, and the
  // first refusal stops the rest (store::commit_runtime_events). Made again
  // from the start when the lock undid it for a command.
  void change(store::Store& store) override {
    stored_ = 0;
    if (events_.size() == 1) {
      result_ = store::commit_runtime_event(store, events_.front());
      stored_ = result_ ? 1 : 0;
      return;
    }
    result_ = store::commit_runtime_events(store, events_, stored_);
  }
  void committed() override {}
  bool repeatable() const override { return true; }
  void lost(const AppError& error) override {
    if (result_) result_ = std::unexpected(error);
    stored_ = 0;
  }
  std::expected<void, AppError>& result() { return result_; }
  //! How many of the events are stored.
  std::size_t stored() const { return stored_; }

 private:
  std::vector<RuntimeEvent> events_;
  std::size_t stored_ = 0;
  std::expected<void, AppError> result_ = std::unexpected(AppError::from_text("runtime event not committed"));
};

// Journals that every effect of `command` has reported. Recorded like the
// runs' reports: it shares their groups, and a command coming meanwhile goes
// before it rather than waiting for its commit.
[[nodiscard]] std::expected<void, AppError> acknowledge_effects(Host& host, const Uuid& command) {
  return record_runtime_event(host, RuntimeEvent{RuntimeEvent::EffectsAcknowledged{command}});
}

// The reports that compact the database, which cannot happen inside the
// transaction of a group.
bool compacts(const RuntimeEvent& event) {
  return std::holds_alternative<RuntimeEvent::AgentFilesDeleted>(event.v) ||
         std::holds_alternative<RuntimeEvent::DesktopFilesDeleted>(event.v);
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> finish_operation(Host& host, const Uuid& command, OperationResults::Outcome outcome) {
  using Acknowledgement = OperationResults::Acknowledgement;
  return host.operation_results.finish(
      command, std::move(outcome), [&]() -> std::expected<Acknowledgement, AppError> {
        // A run that the command began and that has not reported its start
        // yet journals the acknowledgement once it has: it then stores
        // nothing, as the start acknowledged the command's effects, and the
        // run does not wait behind a commit of the whole state before it.
        std::weak_ptr<Host> weak = host.weak_from_this();
        const auto later = [weak, command] {
          auto held = weak.lock();
          if (!held) return;
          (void)held->operation_results.acknowledged(command, acknowledge_effects(*held, command));
        };
        if (!weak.expired() && host.agents->leave_acknowledgement(command, later)) return Acknowledgement::Deferred;
        if (auto journaled = acknowledge_effects(host, command); !journaled) {
          return std::unexpected(std::move(journaled.error()));
        }
        return Acknowledgement::Journaled;
      });
}

[[nodiscard]] std::expected<void, AppError> record_runtime_event(Host& host, RuntimeEvent event) {
  std::optional<FinishedRun> finished;
  if (const auto* f = std::get_if<RuntimeEvent::AgentFinished>(&event.v)) {
    finished = FinishedRun{f->agent, f->run, f->outcome, f->result};
  }
  if (compacts(event)) {
    auto held = host.store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto committed = store::commit_runtime_event(held->store, std::move(event)); !committed) return committed;
  } else {
    RuntimeCommit commit(std::move(event));
    if (auto ran = host.store.run(commit); !ran) return ran;
    if (!commit.result()) return std::move(commit.result());
  }
  if (finished) {
    if (auto kept = host.recent_runtime_events.push(std::move(*finished)); !kept) return kept;
  }
  host.change_counter.fetch_add(1);
  wake_host_loop();
  return {};
}

bool keep_unstored_run_end(Host& host, RuntimeEvent::AgentFinished end) {
  const bool kept = host.unstored_run_ends.keep(std::move(end));
  if (kept) wake_host_loop();
  return kept;
}

namespace {

// store_unstored_run_ends with the ends' storing() held.
std::vector<RuntimeEvent::AgentFinished> store_taken_run_ends(Host& host, std::optional<AppError>* refused) {
  std::vector<RuntimeEvent::AgentFinished> ends = host.unstored_run_ends.take();
  std::vector<RuntimeEvent::AgentFinished> stored;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    {
      auto state = shared_app_state(host);
      if (state) {
        const domain::Agent* agent = (*state)->agent(ends[i].agent);
        if (agent == nullptr || agent->run != ends[i].run) continue;
      }
    }
    if (auto recorded = record_runtime_event(host, RuntimeEvent{ends[i]}); !recorded) {
      if (refused != nullptr) *refused = std::move(recorded.error());
      for (; i < ends.size(); ++i) (void)host.unstored_run_ends.keep(std::move(ends[i]));
      break;
    }
    stored.push_back(std::move(ends[i]));
  }
  return stored;
}

}  // namespace

std::vector<RuntimeEvent::AgentFinished> store_unstored_run_ends(Host& host, std::optional<AppError>* refused) {
  std::lock_guard storing(host.unstored_run_ends.storing());
  return store_taken_run_ends(host, refused);
}

[[nodiscard]] std::expected<void, AppError> store_kept_end_of(Host& host, const Uuid& agent) {
  std::lock_guard storing(host.unstored_run_ends.storing());
  if (!host.unstored_run_ends.holds(agent)) return {};
  std::optional<AppError> refused;
  (void)store_taken_run_ends(host, &refused);
  if (refused && host.unstored_run_ends.holds(agent)) return std::unexpected(std::move(*refused));
  return {};
}

[[nodiscard]] std::expected<void, AppError> record_runtime_events(Host& host, std::vector<RuntimeEvent> events) {
  if (events.size() == 1) return record_runtime_event(host, std::move(events.front()));
  for (const RuntimeEvent& event : events) {
    // Neither compacts nor ends a run: those keep their own road.
    if (compacts(event) || std::holds_alternative<RuntimeEvent::AgentFinished>(event.v)) {
      return std::unexpected(AppError::from_text("runtime event cannot share a commit"));
    }
  }
  if (events.empty()) return {};
  RuntimeCommit commit(std::move(events));
  if (auto ran = host.store.run(commit); !ran) return ran;
  if (commit.stored() > 0) {
    host.change_counter.fetch_add(1);
    wake_host_loop();
  }
  return std::move(commit.result());
}

[[nodiscard]] std::expected<void, AppError> report_effect_failure(Host& host, const PendingEffect& pending, const AppError& refusal) {
  std::optional<RuntimeEvent> event;
  const auto provider_update = [&](domain::Provider provider) {
    event = RuntimeEvent{RuntimeEvent::ProviderUpdateFinished{
        provider, pending.command, false,
        "Provider update could not start because access changed. Retry from host Settings.", std::nullopt}};
  };
  std::optional<Uuid> failed_run;
  const auto run_failed = [&](const Uuid& agent, const Uuid& run) {
    failed_run = run;
    host.runs->release_reserved_run(agent, run);
    event = RuntimeEvent{RuntimeEvent::AgentFinished{agent, run, commands::RunOutcome::Failed,
                                                     fmt::format("The request could not start. {}", refusal.text())}};
  };
  if (const auto* update = std::get_if<Effect::UpdateProvider>(&pending.effect.v)) provider_update(update->provider);
  if (const auto* upgrade = std::get_if<Effect::UpgradeProviderMajor>(&pending.effect.v)) {
    provider_update(upgrade->provider);
  }
  if (const auto* start = std::get_if<Effect::StartAgent>(&pending.effect.v)) run_failed(start->agent, start->run);
  if (const auto* prompt = std::get_if<Effect::SendPrompt>(&pending.effect.v)) run_failed(prompt->agent, prompt->run);
  if (event) {
    if (auto recorded = record_runtime_event(host, std::move(*event)); !recorded) return recorded;
    // The run never started: no tool of it may keep talking to the host.
    if (failed_run) host.authority.revoke_run_grants(*failed_run);
  }
  return finish_operation(host, pending.command, std::unexpected(refusal));
}

}  // namespace zintu::host

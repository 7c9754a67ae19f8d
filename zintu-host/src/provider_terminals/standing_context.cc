/*
 * Builds the opening instruction text of a provider terminal and decides whether the agent's
 * latest checkpoint is appended to it. The fitting step talks to an abstract set of checkpoint
 * services, whose host version forwards to the host state and intelligence functions. It takes a
 * fingerprint before and after obtaining the text, so a checkpoint that moves on in between is
 * noticed. Context, record and notices are changed in place, and a failed state load just leaves
 * the checkpoint out.
 */
#include "provider_terminals/standing_context.h"

#include <fmt/format.h>

#include "host/state.h"
#include "intelligence/checkpoints.h"

namespace zintu::provider_terminals {

namespace {

// A fingerprint of exactly kMostCheckpointFingerprint bytes still passes; an empty one, or one
// holding a NUL byte, counts as no checkpoint.
bool usable_fingerprint(const std::optional<std::string>& f) {
  return f && !f->empty() && f->size() <= kMostCheckpointFingerprint && f->find('\0') == std::string::npos;
}

}  // namespace

std::string standing_context_opening(std::string_view agent_name, const Uuid& agent, const Uuid& desktop,
                                     std::string_view work_folder, std::string_view environment, bool private_copy) {
  const std::string_view folder_rule =
      private_copy ? " Work in this private project copy; source application requires user review. Files saved in "
                     "this private copy are viewable in Zintu under Files & history > Browse files; report their "
                     "relative paths."
                   : " Stay within the working folder and permissions chosen by the user.";
  return fmt::format(
      "You are {} in a Zintu provider terminal. Your agent id is {} and desktop id is {}. Keep this interactive "
      "conversation in the provider terminal. Your working folder is {}. GitHub credentials, global Git settings and "
      "saved environment variables are shared only with this desktop. Use values directly from the process "
      "environment; do not print or repeat secrets in prompts. Your provider history remains private and separate "
      "from the companion chat.{}{}",
      agent_name, agent.to_string(), desktop.to_string(), work_folder, environment, folder_rule);
}

std::expected<domain::AppState, AppError> HostCheckpoints::load_state() { return host::load_app_state(host_); }

// The desktop id is ignored here: the account, the state and the agent determine the result.
std::optional<std::string> HostCheckpoints::latest_checkpoint_fingerprint(const domain::AppState& state,
                                                                          const Uuid& agent, const Uuid&) {
  return intelligence::context_fingerprint(host_, components_.account, state, agent);
}

std::optional<std::string> HostCheckpoints::render_checkpoint_text(const Uuid& agent, const Uuid&) {
  return intelligence::terminal_context_checkpoint(host_, components_, agent);
}

void fit_checkpoint_into_context(std::optional<std::string>& context, Companion& record, const LaunchConfig& config,
                                 bool resume, std::vector<std::string>& notices, CheckpointServices& services,
                                 const Uuid& agent, const Uuid& desktop) {
  if (!context) return record.checkpoint.reset();
  auto state = services.load_state();
  if (!state) return record.checkpoint.reset();
  const std::optional<std::string> fingerprint = services.latest_checkpoint_fingerprint(*state, agent, desktop);
  // Past this check both the fingerprint and the resume binding are known to exist, which the
  // dereferences below rely on.
  if (!usable_fingerprint(fingerprint) || !record.resume) return record.checkpoint.reset();

  std::optional<std::string> text;
  if (resume && record.checkpoint && checkpoint_cache_valid(*record.checkpoint, record) &&
      launch_config_eq(record.checkpoint->config, config) && record.checkpoint->fingerprint == *fingerprint) {
    text = record.checkpoint->text;
  } else {
    record.checkpoint.reset();
    text = services.render_checkpoint_text(agent, desktop);
  }
  if (!text || text->empty()) return;

  // A checkpoint that changed while its text was made is left for the next launch.
  auto fresh = services.load_state();
  // Whole optionals are compared, so a fingerprint that has vanished also counts as changed. After
  // a cache hit this return keeps the old entry, whose fingerprint is checked again before any
  // later reuse.
  if (!fresh || services.latest_checkpoint_fingerprint(*fresh, agent, desktop) != fingerprint) return;

  // The strict comparison leaves room for the line feed: a context of 30000 bytes takes a text of
  // 719, giving 30720 in all, while 720 is refused.
  if (text->size() <= kMostCheckpointText && text->find('\0') == std::string::npos &&
      context->size() + text->size() < kMostContextWithCheckpoint) {
    context->push_back('\n');
    context->append(*text);
    // The text is moved only now, after the append has copied it into the context.
    record.checkpoint = CachedCheckpoint{record.identity, *record.resume, config, *fingerprint, std::move(*text)};
    return;
  }
  record.checkpoint.reset();
  notices.emplace_back(kCheckpointDoesNotFit);
}

}  // namespace zintu::provider_terminals

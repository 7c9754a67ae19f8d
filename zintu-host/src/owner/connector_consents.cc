#include "owner/connector_consents.h"

namespace zintu::owner {

[[nodiscard]] std::expected<json::Value, AppError> owner_connector_consents(connectors::Connectors* manager) {
  if (manager == nullptr) return std::unexpected(AppError::from_text(std::string(kConnectorsUnavailable)));
  auto pending = manager->pending_consents();
  if (!pending) return std::unexpected(std::move(pending.error()));
  json::Array consents;
  for (const connectors::PendingConsent& p : *pending) {
    json::Object entry;
    entry.push_back("consent", json::Value(p.consent));
    entry.push_back("agent", json::Value(p.agent.to_string()));
    entry.push_back("connector", json::Value(p.connector.to_string()));
    entry.push_back("tool", json::Value(p.tool));
    entry.push_back("arguments", json::Value(p.arguments));
    consents.push_back(json::Value(std::move(entry)));
  }
  json::Object reply;
  reply.push_back("consents", json::Value(std::move(consents)));
  return json::Value(std::move(reply));
}

[[nodiscard]] std::expected<json::Value, AppError> owner_decide_connector_consent(connectors::Connectors* manager,
                                                                    std::string_view consent,
                                                                    connectors::ConsentDecision decision) {
  if (manager == nullptr) return std::unexpected(AppError::from_text(std::string(kConnectorsUnavailable)));
  if (auto decided = manager->decide_consent(consent, decision); !decided) {
    return std::unexpected(std::move(decided.error()));
  }
  json::Object reply;
  reply.push_back("consent", json::Value(consent));
  reply.push_back("decision", json::Value(connectors::decision_name(decision)));
  return json::Value(std::move(reply));
}

}  // namespace zintu::owner

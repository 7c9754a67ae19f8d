/*
 * Answers three locale requests by combining the platform's recognition lists with a locale
 * choice. A request's work goes to the task runner, which reads the analyzer lists, resolves a
 * locale where one is needed, and builds the JSON or an error. The finished reply is then posted
 * to the server's main queue, where the completion is called. The lambdas copy `services`, a
 * bundle of references, and keep `tasks` and the queue by reference, so those objects must live as
 * long as requests can run.
 */
#include "locales/locale_ops.h"

#include "protocol/params.h"

namespace zintu::voice::locales {
namespace {

using protocol::Completion;
using protocol::Reply;

// Calls the completion from a task posted on the main queue.
void reply_on_main(platform::MainQueue& main_queue, Completion complete, Reply reply) {
  // `mutable` lets the stored reply be moved out into the completion; in a const closure
  // `std::move` would make a copy instead.
  main_queue.post([complete = std::move(complete), reply = std::move(reply)]() mutable { complete(std::move(reply)); });
}

[[nodiscard]] Reply get(LocaleServices services, const nlohmann::json& params) {
  const auto analyzer = analyzer_locales(services);
  // The same analyzer lists serve the choice and the reply below, so both describe one reading of
  // the platform.
  const auto locale = resolve_locale(services, protocol::param_string(params, "locale"), analyzer);
  if (!locale) return std::unexpected(locale.error());
  return locale_support(services.recognizer, *locale, analyzer).json();
}

[[nodiscard]] Reply install(LocaleServices services, const nlohmann::json& params) {
  const bool analyzer_exists = services.process.macos_26_or_later();
  const auto requested = protocol::param_string(params, "locale");
  std::optional<AnalyzerLocales> analyzer;
  if (analyzer_exists) analyzer = analyzer_locales(services);
  // Resolution comes before the macOS check inside the installation, so an unknown locale answers
  // "locale_unsupported" on older systems too.
  const auto locale = resolve_locale(services, requested, analyzer);
  if (!locale) return std::unexpected(locale.error());
  auto installed = install_analyzer_assets(services, *locale);
  if (!installed) {
    // The helper's own error already has its code and passes through unchanged; a platform error
    // is wrapped so that its domain and native code reach the client.
    if (auto* helper = std::get_if<protocol::HelperError>(&installed.error())) return std::unexpected(std::move(*helper));
    const auto& platform_error = std::get<platform::PlatformError>(installed.error());
    return std::unexpected(protocol::HelperError{.code = "asset_install_failed",
                                                 .message = platform_error.description,
                                                 .domain = platform_error.domain,
                                                 .native_code = platform_error.code,
                                                 .locale = requested});
  }
  // Read afresh, so that the reply shows the model just installed.
  std::optional<AnalyzerLocales> fresh;
  if (analyzer_exists) fresh = analyzer_locales(services);
  return locale_support(services.recognizer, *locale, fresh).json();
}

}  // namespace

void register_locale_ops(protocol::Server& server, LocaleServices services, platform::TaskRunner& tasks) {
  platform::MainQueue& main_queue = server.main_queue();
  server.register_op("locales.list", [services, &tasks, &main_queue](nlohmann::json, Completion complete) {
    tasks.run([services, &main_queue, complete = std::move(complete)] {
      const auto analyzer = analyzer_locales(services);
      // Made an array explicitly, so that with no locales the reply holds [] and not null.
      nlohmann::json list = nlohmann::json::array();
      for (const Locale& locale : recognition_locales(services.recognizer, analyzer)) {
        list.push_back(locale_support(services.recognizer, locale, analyzer).json());
      }
      reply_on_main(main_queue, complete, nlohmann::json{{"locales", std::move(list)}});
    });
  });
  server.register_op("locales.get", [services, &tasks, &main_queue](nlohmann::json params, Completion complete) {
    tasks.run([services, &main_queue, params = std::move(params), complete = std::move(complete)] {
      reply_on_main(main_queue, complete, get(services, params));
    });
  });
  server.register_op("locales.install", [services, &tasks, &main_queue](nlohmann::json params, Completion complete) {
    tasks.run([services, &main_queue, params = std::move(params), complete = std::move(complete)] {
      reply_on_main(main_queue, complete, install(services, params));
    });
  });
}

}  // namespace zintu::voice::locales

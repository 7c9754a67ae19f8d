#include "owner/folder_requests.h"

#include <type_traits>
#include <variant>

#include "host/handle.h"
#include "host_projects/requests.h"
#include "host_projects/store.h"
#include "owner/request.h"
#include "zintu/json/writer.h"

namespace zintu::owner {
namespace {

using FolderAnswer = host_projects::FolderAnswer;

// A page of an apply's list is sized to be sent back in one apply request.
static_assert(host_projects::kApplyRequestLimit == kRequestLimit);

[[nodiscard]] FolderAnswer dispatch_folder_request(host_projects::ProjectStore& store, host::Host& host, const Request& request) {
  namespace hp = host_projects;
  return std::visit(
      [&](const auto& op) -> FolderAnswer {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, Request::Projects>) {
          return hp::projects_view(store, host, op.desktop, op.offset);
        } else if constexpr (std::is_same_v<Op, Request::ProjectReview>) {
          return hp::review_page(store, host, op.binding, op.refresh, op.offset);
        } else if constexpr (std::is_same_v<Op, Request::ProjectContents>) {
          return hp::file_contents(store, op.binding, op.review, op.path);
        } else if constexpr (std::is_same_v<Op, Request::ProjectApply>) {
          return hp::apply(store, host, op.binding, op.review, op.paths);
        } else if constexpr (std::is_same_v<Op, Request::ProjectApplyPaths>) {
          return hp::apply_paths(store, op.binding, op.list, op.offset);
        } else if constexpr (std::is_same_v<Op, Request::ProjectBranch>) {
          return hp::save_branch(store, host, op.binding, op.review);
        } else if constexpr (std::is_same_v<Op, Request::ProjectReconnect>) {
          return hp::reconnect(store, host, op.binding, op.expected);
        } else if constexpr (std::is_same_v<Op, Request::ProjectDiscard>) {
          return hp::discard(store, host, op.binding);
        } else if constexpr (std::is_same_v<Op, Request::RegisterFolder>) {
          return hp::register_folder(store, host, op.desktop, op.path);
        } else if constexpr (std::is_same_v<Op, Request::RemoveFolder>) {
          return hp::remove_folder(store, host, op.folder);
        } else if constexpr (std::is_same_v<Op, Request::PrepareWorkspace>) {
          return hp::prepare_workspace(store, host, op.agent, op.folder, op.direct);
        } else if constexpr (std::is_same_v<Op, Request::BrowseFolders>) {
          return hp::browse(store, op.path, op.offset);
        } else {
          return std::unexpected(hp::refusal(kNotFileOperation));
        }
      },
      request.v);
}

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> handle_folder_request(host::Host& host, host_projects::ProjectStore* projects,
                                                           const Request& request) {
  if (projects == nullptr) return std::unexpected(host_projects::refusal(host_projects::kFolderServiceUnavailable));
  auto answer = dispatch_folder_request(*projects, host, request);
  if (!answer) return std::unexpected(AppError::from_text(answer.error().message()));
  if (json::to_text(*answer).size() > kFileResponseLimit) {
    return std::unexpected(host_projects::refusal(kFileResponseTooLarge));
  }
  return answer;
}

}  // namespace zintu::owner

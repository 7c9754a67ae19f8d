// The owner's folder and project requests on a real host with real folders
// and copies, each request decoded from its owner JSON as the socket does.
#include "host_projects/requests.h"

#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host_projects/launch.h"
#include "host_projects/lookups.h"
#include "host_projects/real_host.h"
#include "owner/folder_requests.h"
#include "owner/request.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::host_projects::requests_test {
namespace {

using host::testing::write_file;
using json::Value;

// Sends requests as JSON text through the decoder and the folder handler, without a socket. Tests
// use ok where a request must pass and text where the exact answer or refusal matters; both go
// through ask.
class RequestsTest : public testing::RealHostTest {
 protected:
  std::expected<Value, AppError> ask(const std::string& request) {
    auto decoded = owner::decode_owner_request(request);
    // A request that does not decode fails the test, while a refusal from the handler is merely
    // returned. A test that expects the decoder itself to refuse must therefore call it directly.
    EXPECT_TRUE(decoded) << request << ": " << decoded.error().report();
    if (!decoded) return std::unexpected(decoded.error());
    return owner::handle_folder_request(*host_, service_.projects.get(), *decoded);
  }
  //! The answer's compact text, or "error: " and its message.
  std::string text(const std::string& request) {
    auto answer = ask(request);
    return answer ? json::to_text(*answer) : "error: " + answer.error().message();
  }
  Value ok(const std::string& request) {
    auto answer = ask(request);
    EXPECT_TRUE(answer) << request << ": " << answer.error().report();
    return answer ? *answer : Value();
  }
  // The path goes into the JSON as it is, without escaping, so it must hold no quotes, backslashes
  // or control characters. Doubled braces are literal ones to fmt.
  std::string register_path(const std::filesystem::path& path) {
    return fmt::format(R"({{"operation":"register_folder","desktop":"{}","path":"{}"}})", desktop_.to_string(),
                       path.native());
  }
  std::string browse(const std::string& path, std::uint64_t offset = 0) {
    return fmt::format(R"({{"operation":"browse_folders","path":"{}","offset":{}}})", path, offset);
  }
  Value view() { return ok(fmt::format(R"({{"operation":"projects","desktop":"{}"}})", desktop_.to_string())); }
  // The key must be present, since the result of find is dereferenced unchecked. The reference
  // points into v: a temporary answer may be read within one expression, but one that is used
  // later has to be kept in a variable.
  static const Value& at(const Value& v, std::string_view key) { return *v.as_object().find(key); }
  static std::vector<std::string> names(const Value& listing) {
    std::vector<std::string> out;
    for (const Value& e : at(listing, "entries").as_array()) out.push_back(at(e, "name").as_string());
    return out;
  }
  // Prepares the copy as the user. On failure the returned binding has an empty id, which callers
  // can check to stop early.
  ProjectBinding launch_copy(const Uuid& agent, const Uuid& folder) {
    auto made = prepare_launch_copy(projects(), *host_, domain::Principal::user(), desktop_, agent, folder);
    EXPECT_TRUE(made) << made.error().report();
    return made ? *made : ProjectBinding{};
  }
  //! A fresh review of the binding's copy: its id and every path, page by page.
  std::pair<std::string, std::vector<std::string>> refreshed_review(const std::string& binding) {
    std::string id;
    std::vector<std::string> paths;
    std::optional<std::uint64_t> offset = 0;
    // Only the first page asks for a refresh, which freezes the review; later pages read that same
    // frozen review, because a refresh at an offset above 0 is refused. A null next_offset ends
    // the loop.
    while (offset) {
      const Value page = ok(fmt::format(R"({{"operation":"project_review","binding":"{}","refresh":{},"offset":{}}})",
                                        binding, *offset == 0, *offset));
      id = at(at(page, "review"), "id").as_string();
      for (const Value& c : at(at(page, "review"), "changes").as_array()) paths.push_back(at(c, "path").as_string());
      offset = at(page, "next_offset").is_null() ? std::nullopt : std::optional(at(page, "next_offset").as_u64());
    }
    return {id, paths};
  }
  // The paths are written by the JSON writer, so they may hold quotes, newlines or other
  // characters that need escaping, unlike those in register_path.
  std::string apply_request(const std::string& binding, const std::string& review, const Value& paths) {
    return fmt::format(R"({{"operation":"project_apply","binding":"{}","review":"{}","paths":{}}})", binding, review,
                       json::to_text(paths));
  }
  static Value path_list(const std::vector<std::string>& paths) {
    json::Array out;
    for (const std::string& path : paths) out.push_back(Value(path));
    return Value(std::move(out));
  }
  static std::vector<std::string> strings(const Value& list) {
    std::vector<std::string> out;
    for (const Value& v : list.as_array()) out.push_back(v.as_string());
    return out;
  }
};

TEST_F(RequestsTest, FoldersAreRegisteredRemovedAndRevivedUnderTheirIdentifier) {
  EXPECT_EQ(text(register_path("/")), "error: Choose a folder below the filesystem root");
  // The host's data directory lies inside tmp_, so this folder is refused for containing the app
  // data, and the next one for lying within it.
  EXPECT_EQ(text(register_path(tmp_.path())), "error: Choose a source outside Zintu app data");
  EXPECT_EQ(text(register_path(tmp_.path() / "data" / "project-work")), "error: Choose a source outside Zintu app data");
  EXPECT_EQ(text(register_path(tmp_.path() / "missing")), "error: The selected folder is unavailable");

  std::filesystem::create_directories(tmp_.path() / "src");
  // The trailing dot is resolved before the row is stored: the name comes out as "src" and the
  // path ends there too. Registering the plain path afterwards returns the same row instead of
  // adding a second.
  const Value first = ok(register_path(tmp_.path() / "src" / "."));
  const std::string id = at(first, "id").as_string();
  EXPECT_EQ(json::to_text(first), fmt::format(R"({{"id":"{}","desktop":"{}","name":"src","path":"{}"}})", id,
                                              desktop_.to_string(), (tmp_.path() / "src").native()));
  EXPECT_EQ(json::to_text(ok(register_path(tmp_.path() / "src"))), json::to_text(first));
  EXPECT_EQ(at(view(), "folders").as_array().size(), 1u);
  EXPECT_EQ(text(fmt::format(R"({{"operation":"remove_folder","folder":"{}"}})", id)), R"({"removed":true})");
  // An unknown folder is an error, while the folder removed just before was reported as removed.
  EXPECT_EQ(text(fmt::format(R"({{"operation":"remove_folder","folder":"{}"}})", new_id().to_string())),
            "error: The folder is not registered");
  EXPECT_TRUE(at(view(), "folders").as_array().empty());

  // 256 rows in all, removed ones included; a removed path comes back without counting.
  for (int i = 1; i < 256; ++i) {
    // The loop adds 255 folders; with the removed src row that makes 256, so the next new path
    // meets the limit although the view would list one fewer.
    std::filesystem::create_directories(tmp_.path() / "many" / std::to_string(i));
    ASSERT_TRUE(ask(register_path(tmp_.path() / "many" / std::to_string(i))));
  }
  std::filesystem::create_directories(tmp_.path() / "one-more");
  EXPECT_EQ(text(register_path(tmp_.path() / "one-more")), "error: The folder limit of 256 has been reached");
  // Reviving works at the full limit because the row already exists, and the folder gets back the
  // id it had before its removal.
  EXPECT_EQ(at(ok(register_path(tmp_.path() / "src")), "id").as_string(), id);
}

TEST_F(RequestsTest, PathsHoldingNulAndFilesAreRefused) {
  std::filesystem::create_directories(tmp_.path() / "repo1");
  std::ofstream(tmp_.path() / "repo1" / "README.md") << "hello\n";
  const std::string repo = (tmp_.path() / "repo1").native();
  const std::string d = desktop_.to_string();
  struct Case {
    std::string request;
    std::string want;
  };
  // A NUL would cut the path short: the first two would register repo1 and /etc.
  const Case cases[] = {
      {R"({"operation":"register_folder","desktop":")" + d + R"(","path":")" + repo + R"(\u0000/../etc"})",
       "error: Paths cannot contain NUL characters"},
      {R"({"operation":"register_folder","desktop":")" + d + R"(","path":"/etc\u0000"})",
       "error: Paths cannot contain NUL characters"},
      {R"({"operation":"browse_folders","path":"/tmp\u0000/x","offset":0})", "error: Paths cannot contain NUL characters"},
      {register_path(tmp_.path() / "repo1" / "README.md"), "error: Choose a folder, not a file"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.request), c.want) << c.request;
  EXPECT_TRUE(at(view(), "folders").as_array().empty());
}

TEST_F(RequestsTest, AWorkspaceIsPreparedDirectlyOrAsACopy) {
  std::filesystem::create_directories(tmp_.path() / "src");
  const std::string folder = at(ok(register_path(tmp_.path() / "src")), "id").as_string();
  const Uuid direct = create_agent("Direct");
  const Uuid copied = create_agent("Copied");
  const auto prepare = [&](const Uuid& agent, bool is_direct) {
    // fmt writes a bool as true or false, which is also its JSON form.
    return fmt::format(R"({{"operation":"prepare_workspace","agent":"{}","folder":"{}","direct":{}}})",
                       agent.to_string(), folder, is_direct);
  };
  // A direct workspace has no binding to describe, so the answer only confirms the mode. The
  // copied one returns its binding, already Ready.
  EXPECT_EQ(text(prepare(direct, true)), R"({"direct":true})");
  const Value binding = ok(prepare(copied, false));
  EXPECT_EQ(at(binding, "agent").as_string(), copied.to_string());
  EXPECT_EQ(at(binding, "status").as_string(), "Ready");
  EXPECT_EQ(text(prepare(new_id(), false)), "error: Agent no longer exists");

  const Value listing = view();
  // Direct folders are keyed by the agent's id, and each value has the same shape as the answer to
  // a registration.
  EXPECT_EQ(json::to_text(at(at(listing, "direct_folders"), direct.to_string())),
            fmt::format(R"({{"id":"{}","desktop":"{}","name":"src","path":"{}"}})", folder, desktop_.to_string(),
                        (tmp_.path() / "src").native()));
  const Uuid fresh = create_agent("Fresh");
  for (const Value& agent : at(listing, "agents").as_array()) {
    const bool available = at(agent, "available").as_bool();
    EXPECT_EQ(available, at(agent, "id").as_string() == fresh.to_string()) << at(agent, "name").as_string();
  }
}

TEST_F(RequestsTest, BrowsingListsRealDirectoriesInNameOrder) {
  const std::filesystem::path root = tmp_.path() / "browse";
  for (const char* name : {"Gamma", "alpha", "Beta", ".hidden"}) std::filesystem::create_directories(root / name);
  write_file(root / "file.txt", "not a folder");
  std::filesystem::create_directory_symlink(root / "alpha", root / "link");
  // The trailing slash is dropped from the path in the answer. Letter case does not count in the
  // order: alpha comes before Beta, where a plain byte order would put the capitals first. The
  // file and the symlink are left out without an error.
  const Value listing = ok(browse(root.native() + "/"));
  EXPECT_EQ(names(listing), (std::vector<std::string>{".hidden", "alpha", "Beta", "Gamma"}));
  EXPECT_EQ(at(listing, "path").as_string(), root.native());
  EXPECT_EQ(at(listing, "parent").as_string(), tmp_.path().native());
  EXPECT_TRUE(at(listing, "next_offset").is_null());
  EXPECT_TRUE(at(ok(browse("/")), "parent").is_null());

  // A symlink, a path with a ".." step and a plain file get the same refusal, even though alpha/..
  // leads back to a real directory.
  for (const std::string& path : {(root / "link").native(), root.native() + "/alpha/..", (root / "file.txt").native()}) {
    EXPECT_EQ(text(browse(path)), "error: Choose a real VM folder, not a symlink") << path;
  }
  EXPECT_EQ(text(browse("relative/path")), "error: Choose an absolute VM folder");
  EXPECT_EQ(text(browse((root / "missing").native())), "error: VM folder is unavailable");
  EXPECT_EQ(text(browse((tmp_.path() / "data").native())), "error: Zintu private state is not a project folder");
  // An offset equal to the number of entries, 4 here, is a valid empty page; 5 is refused further
  // down.
  EXPECT_EQ(names(ok(browse(root.native(), 4))), std::vector<std::string>{});
  // Names equal but for letter case keep the order the directory gives them in.
  const std::filesystem::path cases = tmp_.path() / "cases";
  for (const char* name : {"docs", "Docs", "DOCS"}) std::filesystem::create_directories(cases / name);
  // The expected order is read from the directory itself, since it depends on the filesystem. The
  // listing matches it only if its sort keeps equal names in the order they were read.
  std::vector<std::string> read_order;
  for (const auto& e : std::filesystem::directory_iterator(cases)) read_order.push_back(e.path().filename().native());
  EXPECT_EQ(names(ok(browse(cases.native()))), read_order);
  EXPECT_EQ(text(browse(root.native(), 5)), "error: Invalid folder offset");

  const std::filesystem::path full = tmp_.path() / "full";
  // 4096 folders are exactly as many as a listing accepts. Pages hold 128 entries, so offset 4032
  // leaves 4096 - 4032 = 64 for the last page.
  for (int i = 0; i < 4096; ++i) std::filesystem::create_directories(full / fmt::format("d{:04}", i));
  const Value first_page = ok(browse(full.native()));
  EXPECT_EQ(at(first_page, "entries").as_array().size(), 128u);
  EXPECT_EQ(at(first_page, "next_offset").as_u64(), 128u);
  const Value last_page = ok(browse(full.native(), 4032));
  EXPECT_EQ(at(last_page, "entries").as_array().size(), 64u);
  EXPECT_EQ(names(last_page).back(), "d4095");
  // The 4097th entry is a plain file, which a listing would not show, yet it counts towards the
  // limit.
  write_file(full / "a-file", "");
  EXPECT_EQ(text(browse(full.native())), "error: Folder contains too many entries; enter a more specific folder path");
}

TEST_F(RequestsTest, ReviewsPagesContentsApplyDiscardAndReconnect) {
  const std::filesystem::path src = tmp_.path() / "src";
  std::filesystem::create_directories(src);
  write_file(src / "gone.txt", "old\n");
  const std::string folder = at(ok(register_path(src)), "id").as_string();
  const Uuid agent = create_agent("Reviewer");
  const ProjectBinding binding = launch_copy(agent, Uuid::parse(folder).value());
  const std::filesystem::path ws = binding.workspace;
  // Each file probes one limit: 8193 bytes make a diff that has to be cut, 131073 are one more
  // than the contents answer returns, and a NUL byte marks a file as binary. Its length of 3 is
  // given because a plain literal would end at that NUL.
  write_file(ws / "long.txt", std::string(8193, 'x'));
  write_file(ws / "big.txt", std::string(131073, 'y'));
  write_file(ws / "blob.bin", std::string("a\0b", 3));
  write_file(ws / "escapes.txt", std::string(131072, '\x01'));
  std::filesystem::remove(ws / "gone.txt");
  const auto review = [&](bool refresh, std::uint64_t offset) {
    return fmt::format(R"({{"operation":"project_review","binding":"{}","refresh":{},"offset":{}}})", binding.id,
                       refresh, offset);
  };
  // Nothing is frozen until a refresh has run, and a refresh is accepted at offset 0 only.
  EXPECT_EQ(text(review(false, 0)), "error: This folder has no frozen review");
  EXPECT_EQ(text(review(true, 1)), "error: Refresh starts at the first review page");
  const Value page = ok(review(true, 0));
  const std::uint64_t total = at(page, "total_changes").as_u64();
  ASSERT_EQ(total, 5u);
  EXPECT_TRUE(at(page, "next_offset").is_null());
  // A reference into page, which must stay alive while frozen is in use.
  const Value& frozen = at(page, "review");
  const std::string review_id = at(frozen, "id").as_string();
  for (const Value& change : at(frozen, "changes").as_array()) {
    // A cut diff holds up to 8192 bytes, then a newline and an ellipsis of three bytes in UTF-8:
    // 8192 + 1 + 3 = 8196.
    EXPECT_LE(at(change, "diff").as_string().size(), 8196u) << at(change, "path").as_string();
    if (at(change, "path").as_string() == "long.txt") {
      EXPECT_TRUE(at(change, "diff").as_string().ends_with("\n\u2026"));
    }
  }
  // The offset just after the last change reads as an empty page, and one further is an error, as
  // with folder listings.
  EXPECT_TRUE(at(at(ok(review(false, total)), "review"), "changes").as_array().empty());
  EXPECT_EQ(text(review(false, total + 1)), "error: Invalid review offset");

  const auto contents = [&](std::string_view path) {
    return fmt::format(R"({{"operation":"project_contents","binding":"{}","review":"{}","path":"{}"}})", binding.id,
                       review_id, path);
  };
  const Value big = ok(contents("big.txt"));
  EXPECT_EQ(at(big, "text").as_string().size(), 131072u);
  // The text stops at 131072 bytes while bytes still gives the file's full size, so a reader can
  // tell how much is missing.
  EXPECT_TRUE(at(big, "truncated").as_bool());
  EXPECT_EQ(at(big, "bytes").as_u64(), 131073u);
  EXPECT_EQ(text(contents("blob.bin")), R"({"binary":true,"text":null,"bytes":3,"truncated":false})");
  // A deleted file has no text to show, which is null and not an empty string, and it is not
  // reported as binary.
  EXPECT_EQ(text(contents("gone.txt")), R"({"text":null,"bytes":0,"binary":false,"truncated":false})");
  // Escaped, this text needs six bytes for each of its 131072.
  EXPECT_EQ(text(contents("escapes.txt")), "error: File response exceeds limits; narrow the selection");

  // The number of paths is checked before the binding is looked up: "nothing" names no binding,
  // yet the complaint is about the empty selection.
  EXPECT_EQ(text(fmt::format(R"({{"operation":"project_apply","binding":"nothing","review":"r","paths":[]}})")),
            "error: Choose between 1 and 1024 reviewed paths");
  // One of five changes is chosen. The outcome speaks for the chosen paths, so it is Applied
  // although four changes stay behind.
  const Value applied = ok(fmt::format(
      R"({{"operation":"project_apply","binding":"{}","review":"{}","paths":["long.txt"]}})", binding.id, review_id));
  EXPECT_EQ(at(applied, "outcome").as_string(), "Applied");
  EXPECT_EQ(host::testing::read_file(src / "long.txt"), std::string(8193, 'x'));

  EXPECT_EQ(text(fmt::format(R"({{"operation":"project_discard","binding":"{}"}})", binding.id)),
            R"({"discarded":true})");
  const Value after = view();
  const Value& entry = at(after, "entries").as_array().front();
  // The discarded copy keeps its entry in the view, now with no bytes on disk. A checked size of 0
  // differs from a size not yet measured.
  EXPECT_EQ(at(entry, "disk_bytes").as_u64(), 0u);
  EXPECT_TRUE(at(entry, "size_checked").as_bool());
  EXPECT_EQ(at(at(entry, "copy"), "status").as_string(), "Discarded");
}

// Reviews whose paths take more than the answer limit as JSON, applied 1024
// paths at a time: every answer fits and says what it applied, the rest of
// each list is read in pages, and the view of three such copies fits too.
TEST_F(RequestsTest, LargeAppliesAndTheirViewAnswerWithinTheLimit) {
  struct Shape {
    std::size_t files;
    std::size_t path_bytes;
  };
  // 11,000 paths of 88 bytes (a JavaScript monorepo), then two copies of
  // 6,000 of 200: each review's paths take over 1 MB as JSON.
  const Shape shapes[] = {{11000, 88}, {6000, 200}, {6000, 200}};
  const auto request_text = [](const Value& answer) { return json::to_text(answer).size(); };
  std::vector<std::string> ids;
  for (const Shape& shape : shapes) {
    // The number of ids so far is this copy's index, so ids[n] belongs to shapes[n]; the check of
    // the view relies on that match.
    const std::size_t n = ids.size();
    const std::filesystem::path src = tmp_.path() / ("src" + std::to_string(n));
    std::filesystem::create_directories(src);
    const Uuid folder = Uuid::parse(at(ok(register_path(src)), "id").as_string()).value();
    const ProjectBinding binding = launch_copy(create_agent("Worker " + std::to_string(n)), folder);
    ids.push_back(binding.id);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < shape.files; ++i) {
      const std::string dir = fmt::format("packages/pkg-{:02}/", i % 40);
      const std::string name = fmt::format("{:05}.js", i);
      // Fills each path to the exact length. For 88 bytes, the directory takes 16 and the name 8,
      // so 88 - 16 - 8 - 1 = 63 letters go between them, the 1 being the second slash.
      std::string path = dir + std::string(shape.path_bytes - dir.size() - name.size() - 1, 'm') + "/" + name;
      paths.push_back(std::move(path));
    }
    // The paths were made going round 40 packages in turn, while the review and its lists are in
    // sorted order. The comparisons by index below need the same order here.
    std::ranges::sort(paths);
    for (const std::string& path : paths) write_file(std::filesystem::path(binding.workspace) / path, "x\n");
    const Value page =
        ok(fmt::format(R"({{"operation":"project_review","binding":"{}","refresh":true,"offset":0}})", binding.id));
    ASSERT_EQ(at(page, "total_changes").as_u64(), shape.files);
    const std::string review_id = at(at(page, "review"), "id").as_string();

    std::size_t done = 0;
    // 11,000 paths take eleven requests: ten of 1024 and a last one of 760. All of them name the
    // same frozen review, which stays valid from one request to the next.
    for (std::size_t begin = 0; begin < paths.size(); begin += 1024) {
      const std::vector<std::string> part(paths.begin() + begin,
                                          paths.begin() + std::min(paths.size(), begin + 1024));
      json::Array selected;
      for (const std::string& path : part) selected.push_back(Value(path));
      const Value answer = ok(fmt::format(R"({{"operation":"project_apply","binding":"{}","review":"{}","paths":{}}})",
                                          binding.id, review_id, json::to_text(Value(std::move(selected)))));
      EXPECT_LE(request_text(answer), 786432u) << begin;
      ASSERT_EQ(at(answer, "outcome").as_string(), "Applied") << begin;
      const Value& totals = at(answer, "totals");
      // The applied total counts this request alone, while skipped counts what no request has
      // chosen so far: 1024 and 9976 after the first request for 11,000 paths.
      EXPECT_EQ(at(totals, "applied").as_u64(), part.size()) << begin;
      EXPECT_EQ(at(totals, "skipped").as_u64(), paths.size() - begin - part.size()) << begin;
      // The paths it applied come before those no request chose yet.
      const json::Array& applied = at(answer, "applied").as_array();
      ASSERT_EQ(applied.size(), part.size()) << begin;
      for (std::size_t k = 0; k < applied.size(); ++k) EXPECT_EQ(applied[k].as_string(), part[k]);
      // The skipped list may be cut to keep the answer within its limit, so only the part that is
      // present is compared. The total above still covers the full number.
      const json::Array& skipped = at(answer, "skipped").as_array();
      for (std::size_t k = 0; k < skipped.size(); ++k) EXPECT_EQ(skipped[k].as_string(), paths[begin + part.size() + k]);
      done += part.size();
    }
    EXPECT_EQ(done, paths.size());
    EXPECT_EQ(host::testing::read_file(src / paths.back()), "x\n");

    // The whole list of applied paths, page by page.
    std::vector<std::string> listed;
    std::optional<std::uint64_t> offset = 0;
    // Unlike the answer to one apply request, this list gathers the paths of all requests made for
    // the review, so it has to equal the complete sorted selection.
    while (offset) {
      const Value rest = ok(fmt::format(R"({{"operation":"project_apply_paths","binding":"{}","list":"applied","offset":{}}})",
                                        binding.id, *offset));
      EXPECT_LE(request_text(rest), 786432u);
      EXPECT_EQ(at(rest, "total").as_u64(), paths.size());
      for (const Value& path : at(rest, "paths").as_array()) listed.push_back(path.as_string());
      offset = at(rest, "next_offset").is_null() ? std::nullopt : std::optional(at(rest, "next_offset").as_u64());
    }
    EXPECT_EQ(listed, paths);
  }
  const Value listing = view();
  EXPECT_LE(request_text(listing), 786432u);
  std::size_t seen = 0;
  for (const Value& e : at(listing, "entries").as_array()) {
    const auto it = std::ranges::find(ids, std::string(at(at(e, "binding"), "id").as_string()));
    if (it == ids.end()) continue;
    const Value& last = at(e, "last_apply");
    EXPECT_EQ(at(last, "outcome").as_string(), "Applied");
    // Reaches the shape through the position of the id, and expects the total over all requests of
    // that copy, not just the last one.
    EXPECT_EQ(at(at(last, "totals"), "applied").as_u64(), shapes[it - ids.begin()].files);
    EXPECT_FALSE(at(last, "applied").as_array().empty()) << "each entry shows the start of its list";
    EXPECT_EQ(at(at(e, "copy"), "status").as_string(), "Applied");
    ++seen;
  }
  // Entries that match no id are passed over in the loop, so this count makes sure that all three
  // copies were really checked.
  EXPECT_EQ(seen, 3u);

  const std::string binding = ids.front();
  const auto list_page = [&](std::string_view list, std::uint64_t offset) {
    return text(fmt::format(R"({{"operation":"project_apply_paths","binding":"{}","list":"{}","offset":{}}})", binding,
                            list, offset));
  };
  // Everything was applied, so the skipped list is empty: offset 0 is its one valid page and
  // offset 1 is already past the end. An unknown list name is refused with the names that exist.
  EXPECT_EQ(list_page("skipped", 0), R"({"list":"skipped","paths":[],"total":0,"next_offset":null})");
  EXPECT_EQ(list_page("skipped", 1), "error: Invalid apply list offset");
  EXPECT_EQ(list_page("written", 0), "error: Choose the list applied, conflicts, skipped or remaining");
}

// An entry shows the start of its copy's lists, however large the apply,
// and each view follows the requests applied since the one before.
TEST_F(RequestsTest, TheViewShowsTheStartOfALargeApplyAndFollowsItsRequests) {
  const std::filesystem::path src = tmp_.path() / "src";
  std::filesystem::create_directories(src);
  const Uuid folder = Uuid::parse(at(ok(register_path(src)), "id").as_string()).value();
  const ProjectBinding binding = launch_copy(create_agent("Worker"), folder);
  for (int i = 0; i < 400; ++i) {
    const std::string name = fmt::format("{:05}.js", i);
    // A name of 8 bytes and a slash leave 211 letters for the directory, giving paths of 220 bytes
    // that all share one directory.
    write_file(std::filesystem::path(binding.workspace) / (std::string(220 - name.size() - 1, 'm') + "/" + name),
               "x\n");
  }
  const auto [review, paths] = refreshed_review(binding.id);
  ASSERT_EQ(paths.size(), 400u);
  // The lambda returns a Value by copy, not the reference that at gives, so the result outlives
  // the temporary listing passed in.
  const auto last_apply = [&](const Value& listing) { return at(at(listing, "entries").as_array().front(), "last_apply"); };
  const auto listed_bytes = [](const Value& report) {
    std::size_t bytes = 0;
    for (std::string_view list : {"applied", "conflicts", "skipped", "remaining"}) {
      bytes += json::to_text(at(report, list)).size();
    }
    return bytes;
  };

  // The first 300 in review order, so that the other 100 follow them in each list.
  const std::vector<std::string> first(paths.begin(), paths.begin() + 300);
  ASSERT_EQ(at(ok(apply_request(binding.id, review, path_list(first))), "outcome").as_string(), "Applied");
  const Value part = last_apply(view());
  // The totals count whole lists even where the entry shows only their start.
  EXPECT_EQ(json::to_text(at(part, "totals")), R"({"applied":300,"conflicts":0,"skipped":100,"remaining":0})");
  // 300 paths of 220 bytes are 67 KB as JSON: the entry shows the first of them.
  const std::vector<std::string> shown = strings(at(part, "applied"));
  // How many paths fit follows from kEntryListRoom, so the count is only bracketed here, and the
  // size check below ties it to the constant. Each path takes 223 bytes: 220, two quotes and a
  // comma.
  EXPECT_GT(shown.size(), 10u);
  EXPECT_LT(shown.size(), 80u);
  EXPECT_TRUE(std::equal(shown.begin(), shown.end(), first.begin()));
  // The allowance of 8 equals the two brackets of each of the four arrays, which are written even
  // when a list is empty.
  EXPECT_LE(listed_bytes(part), kEntryListRoom + 8);
  EXPECT_EQ(json::to_text(last_apply(view())), json::to_text(part)) << "an unchanged apply is shown the same";

  const std::vector<std::string> rest(paths.begin() + 300, paths.end());
  ASSERT_EQ(at(ok(apply_request(binding.id, review, path_list(rest))), "outcome").as_string(), "Applied");
  const Value whole = last_apply(view());
  EXPECT_EQ(at(whole, "outcome").as_string(), "Applied");
  EXPECT_EQ(json::to_text(at(whole, "totals")), R"({"applied":400,"conflicts":0,"skipped":0,"remaining":0})");
  // The new paths sort after the first 300, so the start of the list stays as it was while the
  // totals move to 400.
  EXPECT_EQ(strings(at(whole, "applied")), shown);
  EXPECT_EQ(host::testing::read_file(src / paths.back()), "x\n");
}

// The start of each list, kept on its own, gives what the whole report
// gives under any room up to it, whichever lists the room reaches.
TEST(ApplyReportHead, CutsAsTheWholeReportDoesUpToItsRoom) {
  projects::ApplyReport report;
  const auto fill = [](std::vector<std::string>& list, std::size_t n, std::size_t bytes, char letter) {
    // Lengths vary from item to item so that cuts fall at uneven places: with 10 as the base, the
    // first four are 10, 47, 84 and 31 bytes long.
    for (std::size_t i = 0; i < n; ++i) list.push_back(std::string(bytes + (i * 37) % 90, letter));
  };
  fill(report.conflicts, 3, 150, 'c');
  fill(report.remaining, 5, 40, 'r');
  fill(report.applied, 200, 10, 'a');
  fill(report.skipped, 50, 60, 's');
  constexpr std::size_t kRoom = 4000;
  const ApplyReportHead head = apply_report_head(report, kRoom);
  // Makes sure the head really lost something; with nothing cut, comparing it to the whole report
  // would prove little. Its totals must still be those of the full lists.
  EXPECT_LT(head.report.applied.size(), report.applied.size());
  EXPECT_EQ(head.totals.applied, 200u);
  EXPECT_EQ(head.totals.skipped, 50u);
  const auto shown = [](const CutApplyLists& lists) {
    return json::to_text(lists.conflicts) + json::to_text(lists.remaining) + json::to_text(lists.applied) +
           json::to_text(lists.skipped) + json::to_text(lists.totals);
  };
  // The rooms run from nothing to kRoom, the largest room this head was made for; beyond it the
  // whole report could show items that the head no longer has.
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{160}, std::size_t{500}, std::size_t{700},
                           std::size_t{1500}, std::size_t{3999}, kRoom}) {
    // cut_apply_lists takes the room by reference and reduces it by what it used. Each call gets
    // its own counter, and the two must agree afterwards, or whatever is placed after the lists
    // would get a different amount of space.
    std::size_t whole_left = room;
    std::size_t head_left = room;
    EXPECT_EQ(shown(cut_apply_lists(head.report, head.totals, head_left)), shown(cut_apply_lists(report, whole_left)))
        << room;
    EXPECT_EQ(head_left, whole_left) << room;
  }
}

TEST_F(RequestsTest, AMovedWorkspaceIsReconnectedWithTheConfirmedValueOnly) {
  const std::filesystem::path src = tmp_.path() / "src";
  std::filesystem::create_directories(src);
  const Uuid folder = Uuid::parse(at(ok(register_path(src)), "id").as_string()).value();
  const ProjectBinding binding = launch_copy(create_agent("Moved"), folder);
  // With a null expected value the request only previews the reconnection; the change needs the
  // previewed value sent back.
  const std::string preview_request =
      fmt::format(R"({{"operation":"project_reconnect","binding":"{}","expected":null}})", binding.id);
  EXPECT_EQ(text(preview_request), "error: invalid copy state: This private folder is already connected");
  // Restored from a backup: the same files in a new directory.
  std::filesystem::rename(binding.workspace, tmp_.path() / "elsewhere");
  // The copy has the same path and files but is a new directory, so its identity differs from the
  // recorded one. That difference is what turns the refusal above into a preview.
  std::filesystem::copy(tmp_.path() / "elsewhere", binding.workspace, std::filesystem::copy_options::recursive);
  std::filesystem::permissions(binding.workspace, std::filesystem::perms::owner_all);

  const Value preview = ok(preview_request);
  EXPECT_EQ(at(preview, "workspace").as_string(), binding.workspace);
  // The workspace is right and only the token is wrong, which shows that the path alone does not
  // confirm anything.
  const std::string outdated = fmt::format(
      R"({{"operation":"project_reconnect","binding":"{}","expected":{{"workspace":"{}","token":"stale"}}}})",
      binding.id, binding.workspace);
  EXPECT_EQ(text(outdated), "error: The folder changed after confirmation; check it again");
  // The preview is sent back unchanged as the expected value, and a successful reconnection
  // answers with that same value.
  const std::string confirmed = fmt::format(R"({{"operation":"project_reconnect","binding":"{}","expected":{}}})",
                                            binding.id, json::to_text(preview));
  EXPECT_EQ(json::to_text(ok(confirmed)), json::to_text(preview));
  EXPECT_FALSE(agent_copy_needs_reconnection(projects(), binding.agent));
}

TEST_F(RequestsTest, TheProjectsViewDescribesEachBinding) {
  const std::filesystem::path src = tmp_.path() / "src";
  std::filesystem::create_directories(src);
  const Uuid folder = Uuid::parse(at(ok(register_path(src)), "id").as_string()).value();
  const Uuid worker = create_agent("Worker");
  const Uuid busy = create_agent("Busy");
  const Uuid broken = create_agent("Broken");
  const ProjectBinding copy = launch_copy(worker, folder);
  const ProjectBinding busy_copy = launch_copy(busy, folder);
  write_file(std::filesystem::path(copy.workspace) / "new.c", "int x;\n");
  ProjectBinding failed;
  {
    // The guard lives only in this block, so the store is free again before the view below reads
    // it.
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    failed.id = "00000000-0000-4000-8000-000000000000";
    failed.agent = broken;
    failed.desktop = desktop_;
    failed.source = src.native();
    failed.workspace = (guard->paths().project_work / failed.id).native();
    // Names a copy that was never made. The view must still answer: its entry then has a null copy
    // and a filesystem problem.
    failed.copy_id = new_id().to_string();
    failed.status = BindingStatus::Failed;
    // Longer than the 8192 bytes the view shows of an error, as the goal of 1100 below is longer
    // than its 1024, so both come back cut with an ellipsis.
    failed.error = std::string(8300, 'e');
    ASSERT_TRUE(insert_current_binding(guard->db(), failed));
    // An older binding of the worker, no longer current.
    ProjectBinding old = failed;
    // Written with SQL because current has to be 0, whereas insert_current_binding stores a
    // binding as the agent's current one. Without a copy id there is no copy to look up, so this
    // entry reports no problem.
    old.id = "ffffffff-ffff-4fff-bfff-ffffffffffff";
    old.agent = worker;
    old.copy_id.reset();
    old.error.reset();
    old.goal = std::string(1100, 'g');
    ASSERT_TRUE(store::execute(guard->db(), "INSERT INTO bindings(id, agent, current, record) VALUES (?1, ?2, 0, ?3)",
                               {store::Text{old.id}, store::Text{worker.to_string()},
                                store::Text{write_binding_record(old).value()}}));
  }
  // Claiming the run makes this agent count as busy. Its entry must then show idle as false and
  // leave the changed files uncounted, as null. Both the call and the claim it returns have to
  // succeed.
  auto claim = host_->runs->claim(busy);
  ASSERT_TRUE(claim && *claim);

  const Value listing = view();
  const json::Array& entries = at(listing, "entries").as_array();
  ASSERT_EQ(entries.size(), 4u);
  std::vector<std::string> order;
  for (const Value& e : entries) order.push_back(at(at(e, "binding"), "id").as_string());
  // Current bindings come first, ordered by id, and the older one follows them. The ids of real
  // copies are generated, so the expected order is sorted here instead of being written down.
  std::vector<std::string> current_ids = {failed.id, copy.id, busy_copy.id};
  std::ranges::sort(current_ids);
  current_ids.push_back("ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(order, current_ids);
  for (const Value& e : entries) {
    const std::string id = at(at(e, "binding"), "id").as_string();
    std::vector<std::string> keys;
    for (const json::Member& m : e.as_object()) keys.push_back(m.key);
    // Compares the keys as a list, so their order in the JSON is checked as well as their
    // presence, and a field added to the entry has to be added here.
    EXPECT_EQ(keys, (std::vector<std::string>{"binding", "current", "copy", "last_apply", "applying", "last_merge",
                                              "problem", "changed_files", "disk_bytes", "size_checked", "removable",
                                              "idle", "reconnectable"}));
    EXPECT_EQ(json::to_text(at(e, "applying")), "null") << "no apply in hand";
    if (id == copy.id) {
      EXPECT_TRUE(at(e, "idle").as_bool());
      EXPECT_EQ(at(e, "changed_files").as_u64(), 1u);
      EXPECT_FALSE(at(e, "removable").as_bool()) << "a Ready launch copy without a task stays";
    } else if (id == busy_copy.id) {
      EXPECT_FALSE(at(e, "idle").as_bool());
      EXPECT_TRUE(at(e, "changed_files").is_null());
    } else if (id == failed.id) {
      EXPECT_EQ(at(at(e, "binding"), "error").as_string(), std::string(8192, 'e') + "\n\u2026");
      EXPECT_TRUE(at(e, "copy").is_null());
      EXPECT_TRUE(at(e, "problem").as_string().starts_with("filesystem operation failed")) << json::to_text(e);
    } else {
      EXPECT_FALSE(at(e, "current").as_bool());
      EXPECT_TRUE(at(e, "problem").is_null());
      EXPECT_EQ(at(at(e, "binding"), "goal").as_string(), std::string(1024, 'g') + "\n\u2026");
    }
  }

  // A workspace put back by something else: reconnectable, with the owner's hint.
  std::filesystem::rename(copy.workspace, tmp_.path() / "moved");
  // An empty directory now stands at the recorded path. Since it is not the directory the copy was
  // made in, the entry reports a need to reconnect and not a missing folder.
  std::filesystem::create_directory(copy.workspace);
  std::filesystem::permissions(copy.workspace, std::filesystem::perms::owner_all);
  const Value moved = view();
  for (const Value& e : at(moved, "entries").as_array()) {
    if (at(at(e, "binding"), "id").as_string() != copy.id) continue;
    EXPECT_TRUE(at(e, "reconnectable").as_bool());
    EXPECT_EQ(at(e, "problem").as_string(), "Zintu needs to reconnect this saved private folder. Its files are still present.");
  }
}

// One agent given the same folder round after round keeps an entry for each
// copy. Whatever their number, the view answers in pages within the limit,
// and its pages hold every copy once.
TEST_F(RequestsTest, TheProjectsViewPagesEveryCopy) {
  // Collects the ids of all copies made; the ids read from the pages are compared with this set at
  // the end.
  std::set<std::string> made;
  for (int f = 0; f < 14; ++f) {
    const std::filesystem::path src = tmp_.path() / fmt::format("src{}", f);
    std::filesystem::create_directories(src);
    const Uuid folder = Uuid::parse(at(ok(register_path(src)), "id").as_string()).value();
    const Uuid agent = create_agent(fmt::format("Worker {}", f));
    for (int round = 0; round < 30; ++round) {
      // The agent and the folder stay the same through the 30 rounds. Each copy's changes are
      // applied before the next round, so its entry remains with a finished apply.
      const ProjectBinding binding = launch_copy(agent, folder);
      ASSERT_FALSE(binding.id.empty()) << f << " " << round;
      write_file(std::filesystem::path(binding.workspace) / fmt::format("round-{}.txt", round), "done\n");
      const auto [review, paths] = refreshed_review(binding.id);
      ASSERT_EQ(at(ok(apply_request(binding.id, review, path_list(paths))), "outcome").as_string(), "Applied");
      made.insert(binding.id);
    }
  }
  // 14 folders with 30 rounds each. A repeated id would make the set smaller and stop the test
  // here.
  ASSERT_EQ(made.size(), 420u);
  std::set<std::string> seen;
  std::size_t pages = 0;
  std::optional<std::uint64_t> offset = 0;
  while (offset) {
    const Value page = ok(fmt::format(R"({{"operation":"projects","desktop":"{}","offset":{}}})", desktop_.to_string(), *offset));
    EXPECT_LE(json::to_text(page).size(), 786432u);
    EXPECT_EQ(at(page, "total_entries").as_u64(), 420u);
    // The 14 workers and the main agent that the host starts with.
    EXPECT_EQ(at(page, "agents").as_array().size(), 15u) << "every page describes the desktop";
    const json::Array& entries = at(page, "entries").as_array();
    // Each page has to bring the listing forward, so an empty one ends the test.
    ASSERT_FALSE(entries.empty());
    for (const Value& e : entries) {
      EXPECT_TRUE(seen.insert(at(at(e, "binding"), "id").as_string()).second) << "each copy on one page";
      EXPECT_EQ(at(at(e, "last_apply"), "outcome").as_string(), "Applied");
    }
    ++pages;
    offset = at(page, "next_offset").is_null() ? std::nullopt : std::optional(at(page, "next_offset").as_u64());
  }
  // Together with the check for repeats above, equal sets mean that the pages hold each copy
  // exactly once.
  EXPECT_EQ(seen, made);
  EXPECT_GE(pages, 7u);
  // One past the total of 420.
  EXPECT_EQ(text(fmt::format(R"({{"operation":"projects","desktop":"{}","offset":421}})", desktop_.to_string())),
            "error: Invalid projects offset");
}

// A path that met a conflict stays one until it is applied: the rest of the
// review applied beside it leaves the copy short of Applied, and the review
// can still be saved as a branch to merge with git; for a file that
// replaced a folder as for an edited file.
TEST_F(RequestsTest, AConflictStaysListedUntilItsPathIsApplied) {
  struct Case {
    // The change runs after the copy is made, so edits in src are the user's own since then and
    // edits in ws are the agent's. A conflict needs both sides: p.txt is changed in each, while
    // q.txt is changed only in the copy.
    std::string name;
    std::function<void(const std::filesystem::path& src, const std::filesystem::path& ws)> change;
    std::string conflicted;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"edited",
       [](const std::filesystem::path& src, const std::filesystem::path& ws) {
         write_file(ws / "p.txt", "agent\n");
         write_file(ws / "q.txt", "agent\n");
         write_file(src / "p.txt", "user\n");
       },
       "p.txt", {"q.txt"}},
      {"folder became a file",
       [](const std::filesystem::path&, const std::filesystem::path& ws) {
         std::filesystem::remove_all(ws / "d");
         write_file(ws / "d", "a file now\n");
       },
       "d", {"d/one", "d/two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's position in the array gives each one its own source folder, src-0 and src-1.
    const std::filesystem::path src = tmp_.path() / ("src-" + std::to_string(&c - cases));
    std::filesystem::create_directories(src);
    write_file(src / "p.txt", "base\n");
    write_file(src / "q.txt", "base\n");
    write_file(src / "d/one", "1\n");
    write_file(src / "d/two", "2\n");
    // The source has to be a repository with a commit for the branch request further down. The
    // name and email are passed on the command line, so the commit does not depend on the
    // machine's git settings.
    const std::string git = fmt::format(
        "cd '{}' && git init -q && git add . && git -c user.name=t -c user.email=t@t commit -qm init", src.native());
    ASSERT_EQ(std::system(git.c_str()), 0);
    const Uuid folder = Uuid::parse(at(ok(register_path(src)), "id").as_string()).value();
    const ProjectBinding binding = launch_copy(create_agent("Worker " + c.name), folder);
    c.change(src, binding.workspace);
    const auto [review, paths] = refreshed_review(binding.id);
    std::vector<std::string> all = c.rest;
    all.push_back(c.conflicted);
    std::vector<std::string> conflicted_first = {c.conflicted};
    // The edited case selects all its paths at once and one of them conflicts. The other case
    // selects just "d": the file cannot take the folder's place while d/one and d/two are still in
    // it, and choosing their removal too would take that obstacle away.
    if (c.conflicted != "d") conflicted_first.insert(conflicted_first.end(), c.rest.begin(), c.rest.end());
    const Value first = ok(apply_request(binding.id, review, path_list(conflicted_first)));
    EXPECT_EQ(at(first, "outcome").as_string(), "Conflict");
    EXPECT_EQ(strings(at(first, "conflicts")), std::vector<std::string>{c.conflicted});

    // The outcome covers the paths chosen in this request and is Applied, but the earlier conflict
    // stays in the list because its path has not been applied yet.
    const Value rest = ok(apply_request(binding.id, review, path_list(c.rest)));
    EXPECT_EQ(at(rest, "outcome").as_string(), "Applied") << json::to_text(rest);
    EXPECT_EQ(strings(at(rest, "conflicts")), std::vector<std::string>{c.conflicted});
    EXPECT_TRUE(at(rest, "skipped").as_array().empty());
    // Fetches a fresh view on each call and returns the entry by value, since the listing ends
    // with the call. A binding that is not listed gives a null value.
    const auto entry = [&] {
      const Value listing = view();
      for (const Value& e : at(listing, "entries").as_array()) {
        if (at(at(e, "binding"), "id").as_string() == binding.id) return e;
      }
      return Value();
    };
    const Value listed = entry();
    // The open conflict keeps the copy from counting as Applied, although the last request
    // succeeded.
    EXPECT_EQ(at(at(listed, "copy"), "status").as_string(), "Interrupted");
    EXPECT_EQ(strings(at(at(listed, "last_apply"), "conflicts")), std::vector<std::string>{c.conflicted});

    const Value branch =
        ok(fmt::format(R"({{"operation":"project_branch","binding":"{}","review":"{}"}})", binding.id, review));
    // With --verify, git exits with 0 only if the name resolves, so the status tells whether the
    // branch was created in the source repository.
    const std::string verify = fmt::format("git -C '{}' rev-parse -q --verify 'refs/heads/{}' >/dev/null",
                                           src.native(), at(branch, "branch").as_string());
    EXPECT_EQ(std::system(verify.c_str()), 0);

    // In this case the user's edit still stands in the way and a repeated request conflicts again.
    // Putting the base text back clears it. The folder case needs no such step: the removals
    // applied above have emptied d.
    if (c.conflicted == "p.txt") {
      // The conflict is kept until the folder allows it: the user's edit goes.
      EXPECT_EQ(at(ok(apply_request(binding.id, review, path_list({"p.txt"}))), "outcome").as_string(), "Conflict");
      write_file(src / "p.txt", "base\n");
    }
    const Value last = ok(apply_request(binding.id, review, path_list({c.conflicted})));
    EXPECT_EQ(at(last, "outcome").as_string(), "Applied") << json::to_text(last);
    EXPECT_TRUE(at(last, "conflicts").as_array().empty());
    EXPECT_EQ(at(at(entry(), "copy"), "status").as_string(), "Applied");
  }
}

// A string as Python's json.dumps writes it by default: every character
// outside printable ASCII escaped, those beyond U+FFFF as two surrogates.
std::string python_json(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The first byte of a UTF-8 sequence gives its length. The text has to be valid UTF-8, as the
    // following bytes are read without a check.
    const std::size_t length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    // Keeps the payload bits of the first byte: the mask is 0x1f for two bytes, 0x0f for three and
    // 0x07 for four. For U+00FC, stored as c3 bc, that leaves 3, and the loop below makes (3 << 6)
    // | 0x3c = 0xfc.
    std::uint32_t point = length == 1 ? c : c & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    i += length;
    if (point == '"' || point == '\\') {
      out += '\\';
      out += static_cast<char>(point);
    } else if (point == '\n') {
      out += "\\n";
    } else if (point == '\t') {
      out += "\\t";
    } else if (point >= 0x20 && point < 0x7f) {
      out += static_cast<char>(point);
    } else if (point > 0xffff) {
      point -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (point >> 10), 0xdc00 + (point & 0x3ff));
    } else {
      out += fmt::format("\\u{:04x}", point);
    }
  }
  return out + "\"";
}

// The pages of an apply's list, sent back as they come, are each one apply
// request within the owner's request limit, until every edit is applied:
// written compactly, or as Python writes JSON by default (spaced, every
// character outside printable ASCII escaped), whatever the paths hold.
TEST_F(RequestsTest, EachPageOfAnApplyListIsOneApplyRequest) {
  const std::filesystem::path src = tmp_.path() / "src";
  std::filesystem::create_directories(src);
  const Uuid folder = Uuid::parse(at(ok(register_path(src)), "id").as_string()).value();
  // A way of naming files that strains the request size differently: by plain length, by
  // characters that triple in size when escaped, or by ones that need a backslash.
  struct Style {
    std::string_view name;
    std::function<std::string(int)> path;
  };
  const Style styles[] = {
      {"long ASCII names",
       [](int i) {
         const std::string name = fmt::format("{:04}.txt", i);
         // 260 bytes in all, with 251 letters in the directory's name, as a single name may not
         // exceed 255 bytes on common Linux filesystems.
         return std::string(260 - name.size() - 1, 'n') + "/" + name;
       }},
      {"characters beyond U+FFFF",
       [](int i) {
         std::string dir;
         for (int k = 0; k < 40; ++k) dir += "\U0001D4B3";
         // The cut at 80 bytes falls between characters, as each takes four bytes, so the file
         // name starts with 20 whole ones. The number after them keeps the names distinct.
         return dir + "/" + dir.substr(0, 80) + fmt::format("{:04}", i);
       }},
      {"u-umlaut, quotes, backslashes, tabs and newlines",
       [](int i) {
         std::string dir;
         // Each repetition is 6 bytes on disk and 14 characters in Python's form: six for the
         // umlaut and two for each of the other four.
         for (int k = 0; k < 12; ++k) dir += "\u00fc\"\\\t\n";
         return dir + "/" + dir + fmt::format("{:04}", i);
       }},
  };
  std::tuple<ProjectBinding, std::string, std::vector<std::string>> first;
  for (const Style& style : styles) {
    const ProjectBinding binding = launch_copy(create_agent(std::string(style.name)), folder);
    std::vector<std::string> made;
    for (int i = 0; i < 1100; ++i) {
      made.push_back(style.path(i));
      write_file(std::filesystem::path(binding.workspace) / made.back(), "x\n");
    }
    const auto [review, paths] = refreshed_review(binding.id);
    ASSERT_EQ(paths.size(), 1100u) << style.name;
    if (&style == &styles[0]) first = {binding, review, paths};
    // Applying a single path creates the report whose skipped list is read next; it then holds the
    // other 1099.
    ASSERT_EQ(at(ok(apply_request(binding.id, review, path_list({paths.front()}))), "outcome").as_string(), "Applied");
    // Each round reads from offset 0, because the paths applied in the round before have left the
    // skipped list. Eight rounds are the upper bound: if the pages were too small to finish by
    // then, the check for the files below would fail.
    for (int round = 0; round < 8; ++round) {
      const Value page = ok(fmt::format(R"({{"operation":"project_apply_paths","binding":"{}","list":"skipped","offset":0}})",
                                        binding.id));
      if (at(page, "paths").as_array().empty()) break;
      std::vector<std::string> listed;
      for (const Value& path : at(page, "paths").as_array()) listed.push_back(python_json(path.as_string().str()));
      const std::string compact = apply_request(binding.id, review, at(page, "paths"));
      const std::string spaced =
          fmt::format(R"({{"operation": "project_apply", "binding": "{}", "review": "{}", "paths": [{}]}})", binding.id,
                      review, fmt::join(listed, ", "));
      // As the compact form is no longer than the spaced one, the limit check on the spaced form
      // covers both. The rounds send the two forms in turn, so each is really accepted.
      EXPECT_LE(compact.size(), spaced.size());
      EXPECT_LE(spaced.size(), 262144u) << style.name;
      EXPECT_EQ(at(ok(round % 2 == 0 ? spaced : compact), "outcome").as_string(), "Applied") << style.name << round;
    }
    // Checks the source folder itself, using the names as they were made, so a path that was
    // changed on its way through JSON would show up here.
    for (const std::string& path : made) ASSERT_TRUE(std::filesystem::exists(src / path)) << style.name;
  }
  const auto& [binding, review, paths] = first;
  // A selection that cannot be one request says what fits.
  auto whole = owner::decode_owner_request(apply_request(binding.id, review, path_list(paths)));
  // Each of the 1100 paths takes about 263 bytes with its quotes and comma, some 289,000 together,
  // which is over 262,144. The decoder refuses this before any handler runs, so the test calls it
  // directly and not through ask.
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(),
            "Owner request exceeds limits: an apply request is at most 262,144 bytes of JSON; choose fewer paths (at "
            "most 1024), such as one page of project_apply_paths");
}

TEST_F(RequestsTest, AMergeRecordThatCannotBeReadFailsTheView) {
  const std::filesystem::path src = tmp_.path() / "src";
  const FolderRecord folder = register_folder(src);
  const testing::StartedWork work = start_work(main_, domain::WorkSource{domain::WorkSource::Folder{folder.id}});
  // Gives the lead a copy of the folder, which has to exist before the helper's: delegated work
  // starts from a fork of it. The view then lists both.
  ASSERT_TRUE(agent_work_folder(projects(), *host_, work.lead));
  const testing::StartedWork helper = delegate(work.lead);
  ASSERT_TRUE(agent_work_folder(projects(), *host_, helper.lead));
  const std::optional<ProjectBinding> fork = current(helper.lead);
  ASSERT_TRUE(fork && fork->copy_id);
  ASSERT_EQ(at(view(), "entries").as_array().size(), 2u);

  std::filesystem::path merge_dir;
  {
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    // The merge record is kept in a directory of the copy itself, found by the copy's id. The path
    // is taken under the lock, and the files are written after it is released.
    merge_dir = std::filesystem::path(guard->copies().root()) / *fork->copy_id / "merge";
  }
  // mkdir fails if the directory exists, so this also confirms that no merge had been recorded for
  // the fork.
  ASSERT_EQ(::mkdir(merge_dir.c_str(), 0700), 0);
  // The record breaks off after the colon, its 11th character, which is the column the error
  // names. The whole request fails with it; the lead's intact entry is not returned on its own.
  write_file(merge_dir / "report.json", "{\"outcome\":");
  EXPECT_EQ(text(fmt::format(R"({{"operation":"projects","desktop":"{}"}})", desktop_.to_string())),
            "error: invalid owner metadata: EOF while parsing a value at line 1 column 11");
}

}  // namespace
}  // namespace zintu::host_projects::requests_test

/*
 * Checks how the Cursor adapter turns launch requests into arguments, environments and private
 * plugin files, and how it decides whether a workspace may have a chat to continue. The first
 * fixture keeps one terminal request that tests change step by step before building a plan from
 * it. The second builds chat stores on disk and asks only for the yes or no answer. The two meet
 * in the terminal arguments, where that answer decides whether the continue flag is passed.
 */
#include "zintu/providers/cursor_adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "terminal/test_dirs.h"
#include "test_support.h"

namespace zintu::providers::cursor_adapter_test {
namespace {

using namespace zintu::providers::testing;
using terminal::testing::TempTree;

// tui_ carries over from step to step within a test, so a field set for one check stays set until
// it is reset.
class CursorAdapterTest : public ::testing::Test {
 protected:
  CursorAdapterTest() {
    tui_.provider = Provider::Cursor;
    tui_.cwd = tree_.dir("proj");
    tui_.state_dir = tree_.dir("state");
    tui_.account = LaunchAccount{LaunchAccount::Home{"a", tree_.dir("acct")}};
  }
  // The launch holds a pointer to tui_ and not a copy, so it has to be used while the fixture
  // lives. The permission is passed separately from the request.
  TerminalLaunch terminal(Permission p, Env env = {}) {
    return TerminalLaunch{tui_.state_dir, &tui_, "/usr/bin/cursor-agent", std::move(env), false, false, p};
  }
  // A failed plan records its error and returns a marker that matches no expected list, so the
  // caller's comparison fails too without reading an absent plan.
  std::vector<std::string> args(Permission p = Permission::Workspace) {
    auto plan = cursor_terminal_args(terminal(p));
    EXPECT_TRUE(plan) << plan.error().message();
    return plan ? plan->args : std::vector<std::string>{"<failed>"};
  }
  // With an empty argument the path ends in a slash. Callers that need the bare folder name cut
  // off that last character.
  std::string plugin(const std::string& rel) { return tree_.path("state/zintu-plugin/" + rel); }
  TempTree tree_;
  TuiRequest tui_;
};

TEST_F(CursorAdapterTest, TerminalArguments) {
  // Workspace is the permission that adds no flag, so a bare request yields no arguments at all.
  EXPECT_EQ(args(), std::vector<std::string>{});
  // Without instructions or a bridge there is nothing to put in a plugin, so the folder is not
  // created.
  EXPECT_FALSE(std::filesystem::exists(plugin("")));

  tui_.resume_id = "chat-1";
  tui_.model = "m2";
  tui_.effort = EffortLevel::XHigh;
  tui_.trust_cwd = true;
  tui_.initial_prompt = " hi ";
  // The prompt comes last, after "--", so that text starting with a dash is not taken for an
  // option. Its outer spaces are kept.
  EXPECT_EQ(args(Permission::ReadOnly), (std::vector<std::string>{"--resume", "chat-1", "--model", "m2[effort=xhigh]",
                                                                   "--mode", "ask", "--trust", "--", " hi "}));
  tui_.resume_id.reset();
  tui_.effort.reset();
  // A prompt of only spaces counts as none: both the text and its "--" are left out.
  tui_.initial_prompt = "   ";
  tui_.trust_cwd = false;
  EXPECT_EQ(args(Permission::FullAccess), (std::vector<std::string>{"--model", "m2", "--force"}));

  // No chat store in the launch environment: Cursor may have a chat.
  tui_.continue_latest = true;
  // With an empty environment the chat store cannot be located, and the doubt is settled in favour
  // of passing --continue.
  EXPECT_EQ(args(), (std::vector<std::string>{"--continue", "--model", "m2"}));
  // A chat store without a chat folder for the workspace: nothing to continue.
  auto plan = cursor_terminal_args(terminal(Permission::Workspace, {{"HOME", tree_.path("acct")}}));
  // HOME now names a folder without any chats, so the flag is dropped although continue_latest is
  // still set. The rest of the command line is unchanged.
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--model", "m2"}));
  EXPECT_EQ(plan->env, (Env{{"HOME", tree_.path("acct")}}));
  EXPECT_EQ(plan->stdin_text, std::nullopt);
  EXPECT_EQ(plan->session_id, std::nullopt);
}

// An effort is appended to the model id in brackets. It is refused when the id already has
// brackets, and when there is no id to append it to.
TEST_F(CursorAdapterTest, ModelValues) {
  struct Case {
    std::optional<std::string> model;
    std::optional<EffortLevel> effort;
    std::string want;  // the value, "-" for none, else the error
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "-"},
      {"m1", EffortLevel::High, "m1[effort=high]"},
      {"m2[fast=true]", std::nullopt, "m2[fast=true]"},
      {"m2[fast=true]", EffortLevel::Low,
       "invalid model: model id already carries bracket parameters; drop the effort or the parameters"},
      {std::nullopt, EffortLevel::Low, "cursor does not support an effort without an explicit model id"},
  };
  for (const Case& c : cases) {
    auto value = cursor_model_value(c.model, c.effort);
    // Folds three results into one string: the value itself, "-" when there is successfully no
    // value, or the error message.
    const std::string got = value ? value->value_or("-") : value.error().message();
    EXPECT_EQ(got, c.want) << c.model.value_or("-");
  }
  tui_.model = "m2[fast=true]";
  tui_.effort = EffortLevel::Low;
  // The same clash must also surface through the terminal plan, with a kind that callers can test
  // without reading the message.
  EXPECT_EQ(cursor_terminal_args(terminal(Permission::Workspace)).error().kind(), LaunchError::Kind::InvalidModel);
}

TEST_F(CursorAdapterTest, PluginDirectory) {
  tui_.instructions = "Be brief.\n  Keep \"quotes\".";
  auto plan = cursor_terminal_args(terminal(Permission::Workspace));
  ASSERT_TRUE(plan) << plan.error().message();
  // The argument names the folder without the trailing slash that plugin("") adds.
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--plugin-dir", plugin("").substr(0, plugin("").size() - 1)}));
  // The manifest names only the parts that were written: rules for instructions here, and
  // mcpServers for a bridge further down. The comparison is byte for byte, including the
  // indentation and the missing final newline.
  EXPECT_EQ(slurp(plugin(".cursor-plugin/plugin.json")),
            "{\n  \"name\": \"zintu-session\",\n  \"version\": \"1.0.0\",\n  \"description\": \"Zintu desktop "
            "context\",\n  \"rules\": [\n    \"rules/zintu.mdc\"\n  ]\n}");
  // The instructions follow the front matter unescaped, with inner indentation and quotes intact,
  // and a newline is added at the end.
  EXPECT_EQ(slurp(plugin("rules/zintu.mdc")),
            "---\ndescription: Zintu desktop context\nalwaysApply: true\n---\n\nBe brief.\n  Keep \"quotes\".\n");
  EXPECT_FALSE(std::filesystem::exists(plugin(".mcp.json")));
  for (const char* dir : {"", ".cursor-plugin", "rules"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(plugin(dir).c_str(), &st), 0);
    // The mask 07777 includes the setuid, setgid and sticky bits, so the check also requires those
    // to be clear. Group and others get no access.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }

  // The bridge alone, in a fresh state directory.
  tui_.instructions.reset();
  tui_.mcp_bridge = McpBridge{"zintu", "/opt/zintu-host", {}, {"send"}, {}};
  // The first state directory already holds a rules folder, so the later check that no rules exist
  // needs a new one.
  tui_.state_dir = tree_.dir("state2");
  ASSERT_TRUE(cursor_terminal_args(terminal(Permission::Workspace)));
  EXPECT_EQ(slurp(tree_.path("state2/zintu-plugin/.mcp.json")),
            "{\n  \"mcpServers\": {\n    \"zintu\": {\n      \"command\": \"/opt/zintu-host\",\n      \"args\": [],\n"
            "      \"env\": {}\n    }\n  }\n}");
  EXPECT_EQ(slurp(tree_.path("state2/zintu-plugin/.cursor-plugin/plugin.json")),
            "{\n  \"name\": \"zintu-session\",\n  \"version\": \"1.0.0\",\n  \"description\": \"Zintu desktop "
            "context\",\n  \"mcpServers\": \".mcp.json\"\n}");
  EXPECT_FALSE(std::filesystem::exists(tree_.path("state2/zintu-plugin/rules")));
  // Reuses state2, so this call also shows that an existing plugin folder can be rewritten with
  // new contents. The variables are given as B, A and written as A, B.
  tui_.mcp_bridge = McpBridge{"z", "/bin/z", {"mcp", "--x"}, {}, {{"B", "2"}, {"A", "1"}}};
  ASSERT_TRUE(cursor_terminal_args(terminal(Permission::Workspace)));
  EXPECT_NE(slurp(tree_.path("state2/zintu-plugin/.mcp.json"))
                .find("\"args\": [\n        \"mcp\",\n        \"--x\"\n      ],\n      \"env\": {\n        \"A\": "
                      "\"1\",\n        \"B\": \"2\"\n      }"),
            std::string::npos);
}

// The adapter must not write through entries that someone else put in place of its own. A link in
// place of the folder and a second hard link to a file are each refused, with different messages.
TEST_F(CursorAdapterTest, SwappedPluginEntriesAreRefused) {
  tui_.instructions = "x";
  // The trailing slash is cut because the link itself has to take the folder's name.
  ASSERT_EQ(::symlink(tree_.dir("user").c_str(), plugin("").substr(0, plugin("").size() - 1).c_str()), 0);
  EXPECT_EQ(cursor_terminal_args(terminal(Permission::Workspace)).error().message(),
            "invalid path: The private Cursor plugin directory was replaced");
  // The link's target stays empty, so the refusal comes before any file is written through it.
  EXPECT_TRUE(std::filesystem::is_empty(tree_.path("user")));

  // The first state directory still holds the link, so the file check starts from a new one, with
  // a normal first launch to create the manifest.
  tui_.state_dir = tree_.dir("state2");
  ASSERT_TRUE(cursor_terminal_args(terminal(Permission::Workspace)));
  const std::string manifest = tree_.path("state2/zintu-plugin/.cursor-plugin/plugin.json");
  const std::string before = slurp(manifest);
  // A second name for the same file raises its link count to 2. Writing to the manifest would then
  // also change the file seen under the other name.
  ASSERT_EQ(::link(manifest.c_str(), tree_.path("second-link").c_str()), 0);
  EXPECT_EQ(cursor_terminal_args(terminal(Permission::Workspace)).error().message(),
            "invalid path: The private Cursor plugin file was replaced");
  EXPECT_EQ(slurp(manifest), before);
}

TEST_F(CursorAdapterTest, RunAndSignIn) {
  RunRequest request;
  request.prompt = "p";
  request.model = "m";
  request.effort = EffortLevel::High;
  request.resume_id = "s";
  // The run points at the request, so resetting the model further down is seen by the second call
  // without building the run again.
  ValidatedRun run{"/usr/bin/cursor-agent", "/state", &request, nullptr, {{"HOME", "/h"}}, true, true,
                   Permission::FullAccess};
  auto plan = cursor_run_args(run);
  ASSERT_TRUE(plan);
  // Prompt, model and resume id are all set, yet none of them appears on the command line; a run
  // starts the agent with "acp" alone.
  EXPECT_EQ(plan->args, std::vector<std::string>{"acp"});
  EXPECT_EQ(plan->env, (Env{{"HOME", "/h"}}));
  request.model.reset();
  // The model and effort are still checked at this point, so a bad pair fails before a process is
  // started.
  EXPECT_EQ(cursor_run_args(run).error().message(), "cursor does not support an effort without an explicit model id");

  SignInLaunch launch{LoginMethod::DeviceCode, "/usr/bin/cursor-agent", tree_.path("homes/c1"),
                      {{"HOME", "/old"}, {"PATH", "/bin"}}};
  EXPECT_EQ(cursor_sign_in(launch).error().message(), "cursor does not support device-code login");
  // The unsupported method is refused before the account's home is created, so a failed sign-in
  // leaves no folder behind.
  EXPECT_FALSE(std::filesystem::exists(tree_.path("homes")));
  launch.method = LoginMethod::Browser;
  auto sign_in = cursor_sign_in(launch);
  ASSERT_TRUE(sign_in);
  EXPECT_EQ(sign_in->args, std::vector<std::string>{"login"});
  // HOME is replaced with the account's own folder, while the other variables pass through
  // unchanged.
  EXPECT_EQ(sign_in->env, (Env{{"HOME", tree_.path("homes/c1")}, {"PATH", "/bin"}}));
  EXPECT_FALSE(sign_in->in_tool);
  EXPECT_EQ(sign_in->guidance,
            "Cursor opens browser sign-in and saves credentials using its file store inside this account's private "
            "home. macOS Keychain access is not required.");
  // The home did not exist before, so this shows that the whole path is created, including the
  // .cursor folder inside it.
  EXPECT_TRUE(std::filesystem::is_directory(tree_.path("homes/c1/.cursor")));
}

// Lays out chats the way the adapter looks for them: below HOME, in a folder named by the
// workspace key, with one folder for each chat. Only the workspace folder exists at first; tests
// add the rest.
class CursorChatsTest : public ::testing::Test {
 protected:
  CursorChatsTest() {
    cwd_ = tree_.dir("proj");
    folder_ = tree_.path("home/.cursor/chats/" + cursor_workspace_key(cwd_));
    env_ = {{"HOME", tree_.path("home")}};
  }
  //! A chat entry with a store and the given meta.json.
  std::string chat(const std::string& name, const std::string& meta) {
    // Both files are needed for the metadata to count. An entry without store.db is passed over.
    tree_.file(rel(name + "/store.db"));
    return tree_.file(rel(name + "/meta.json"), meta);
  }
  // Relative to the temporary tree, as its file and folder helpers expect; wrap it in tree_.path()
  // for an absolute path.
  std::string rel(const std::string& name) {
    return "home/.cursor/chats/" + cursor_workspace_key(cwd_) + "/" + name;
  }
  bool may_exist() { return cursor_chat_may_exist(env_, cwd_); }

  TempTree tree_;
  std::string cwd_;
  std::string folder_;
  Env env_;
};

constexpr const char* kSubagent = R"({"createdAtMs":1,"hasConversation":true,"isSubagent":true})";
// The fractional createdAtMs is accepted, so any JSON number will do. The text is 43 bytes long,
// which the size cases below depend on.
constexpr const char* kEmpty = R"({"createdAtMs":1.5,"hasConversation":false})";

// Something missing from a known place means no chat, while something that cannot be judged means
// there may be one.
TEST_F(CursorChatsTest, Environment) {
  EXPECT_TRUE(cursor_chat_may_exist({}, cwd_));
  EXPECT_FALSE(may_exist());  // no chat folder for the workspace
  // XDG_CONFIG_HOME is used whatever HOME says, and its "cursor" must be a folder.
  tree_.file("xdg/cursor");
  env_["XDG_CONFIG_HOME"] = tree_.path("xdg");
  // A plain file where the store folder belongs cannot be judged, so the answer is yes. HOME alone
  // would have given no, which shows that XDG_CONFIG_HOME takes precedence.
  EXPECT_TRUE(may_exist());
  std::filesystem::remove(tree_.path("xdg/cursor"));
  EXPECT_FALSE(may_exist());
  // The same rule one level down: "chats" is a file and not a folder.
  tree_.file("xdg/cursor/chats");
  EXPECT_TRUE(may_exist());
  env_.erase("XDG_CONFIG_HOME");
  // A workspace folder that does not exist cannot be resolved to its real path, so the answer is
  // yes again.
  EXPECT_TRUE(cursor_chat_may_exist(env_, tree_.path("missing-folder")));
}

// The answer is no only when each entry lacks a store or has readable metadata showing no
// conversation of the user's own. Anything odd, such as a link, a wrong type or broken JSON, gives
// yes.
TEST_F(CursorChatsTest, ChatEntries) {
  struct Case {
    const char* name;
    // Runs inside the loop, after the previous case's files are gone, and not when the table is
    // built.
    std::function<void()> setup;
    bool want;
  };
  const Case cases[] = {
      {"empty chat folder", [&] { tree_.dir(rel("")); }, false},
      {"no store.db", [&] { tree_.file(rel("c1/meta.json"), kSubagent); }, false},
      {"no conversation", [&] { chat("c1", kEmpty), chat("c2", kEmpty); }, false},
      {"only subagents", [&] { chat("c1", kSubagent), chat("c2", kEmpty); }, false},
      {"a conversation", [&] { chat("c1", kEmpty), chat("c2", R"({"createdAtMs":2,"hasConversation":true})"); }, true},
      {"isSubagent not a boolean",
       [&] { chat("c1", R"({"createdAtMs":2,"hasConversation":true,"isSubagent":"true"})"); }, true},
      {"a file entry", [&] { tree_.file(rel("stray")); }, true},
      {"store.db a link",
       [&] {
         // Starts from an entry that would give no and changes just the store, so the yes can only
         // come from the link.
         chat("c1", kEmpty);
         std::filesystem::remove(tree_.path(rel("c1/store.db")));
         ASSERT_EQ(::symlink(tree_.file("db").c_str(), tree_.path(rel("c1/store.db")).c_str()), 0);
       },
       true},
      {"store.db a folder", [&] { tree_.dir(rel("c1/store.db")), tree_.file(rel("c1/meta.json"), kEmpty); }, true},
      {"meta.json missing", [&] { tree_.file(rel("c1/store.db")); }, true},
      {"meta.json twice linked",
       [&] { ASSERT_EQ(::link(chat("c1", kEmpty).c_str(), tree_.path("other-link").c_str()), 0); }, true},
      {"meta.json of 65536 bytes", [&] { chat("c1", std::string(kEmpty) + std::string(65536 - 43, ' ')); }, false},
      {"meta.json of 65537 bytes", [&] { chat("c1", std::string(kEmpty) + std::string(65537 - 43, ' ')); }, true},
      {"meta.json not JSON", [&] { chat("c1", "{"); }, true},
      {"meta.json with trailing text", [&] { chat("c1", std::string(kEmpty) + " x"); }, true},
      {"no createdAtMs", [&] { chat("c1", R"({"hasConversation":false})"); }, true},
      {"createdAtMs a string", [&] { chat("c1", R"({"createdAtMs":"1","hasConversation":false})"); }, true},
      {"hasConversation missing", [&] { chat("c1", R"({"createdAtMs":1})"); }, true},
      {"meta.json an array", [&] { chat("c1", "[]"); }, true},
      {"257 entries",
       [&] {
         // Each of these empty folders alone would be passed over for lack of a store, so the yes
         // comes from their number.
         for (int i = 0; i < 257; ++i) tree_.dir(rel("c" + std::to_string(i)));
       },
       true},
  };
  // The size cases pad with spaces, which JSON allows after the value: 43 + 65493 gives 65536
  // bytes, still read, and one more is over the limit. A change to kEmpty would shift both sizes,
  // so this stops the test first.
  ASSERT_EQ(std::string(kEmpty).size(), 43u);
  for (const Case& c : cases) {
    // Removes the whole home, so no case sees the entries of an earlier one.
    std::filesystem::remove_all(tree_.path("home"));
    c.setup();
    EXPECT_EQ(may_exist(), c.want) << c.name;
  }
}

TEST_F(CursorChatsTest, WorkspaceKeyOfTheCanonicalFolder) {
  EXPECT_EQ(cursor_workspace_key(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The key is computed from the path text alone; this folder need not exist.
  EXPECT_EQ(cursor_workspace_key("/home/u/proj"), "4fafce67053eea06f159a78f7ef15755");
  chat("c1", R"({"createdAtMs":2,"hasConversation":true})");
  ASSERT_EQ(::symlink(cwd_.c_str(), tree_.path("proj-link").c_str()), 0);
  // The chat is stored under the key of the real folder. It is found only if the link is resolved
  // before the key is computed, since the link's own path would give another key.
  EXPECT_TRUE(cursor_chat_may_exist(env_, tree_.path("proj-link")));
  EXPECT_TRUE(cursor_chat_may_exist(env_, tree_.path("proj-link/../proj/")));
  std::filesystem::remove_all(tree_.path(rel("c1")));
  // With the only chat gone the answer turns to no, so the two yes answers above came from finding
  // it and not from a path that could not be resolved.
  EXPECT_FALSE(cursor_chat_may_exist(env_, tree_.path("proj-link")));
}

}  // namespace
}  // namespace zintu::providers::cursor_adapter_test

// Activity phrases, status labels and redaction, as tables of inputs and the
// texts a viewer would see.
#include "activity/activity.h"

#include <gtest/gtest.h>

#include "host/agent_runtime.h"
#include "zintu/json/reader.h"

namespace zintu::activity::activity_test {
namespace {

// A parse failure is recorded without ending the test, and a default value is returned so that the
// remaining rows still run.
json::Value activity_json(std::string_view text) {
  auto parsed = json::parse_value(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::Value();
}

struct PhraseCase {
  std::string tool;
  std::string arguments;
  // The folder that an absolute path is shown relative to; without one, an absolute path is not
  // shown at all.
  std::optional<std::string> folder;
  std::string phrase;
};

TEST(ActivityPhraseTest, ToolNamesArgumentsAndFiles) {
  // The sizes are 3 + 55 + 12 = 70 bytes. Relative to the folder "/" that leaves 69, over the 64
  // bytes a path may take, so the phrase falls back to "…/main.rs".
  const std::string path70 = "/w/" + std::string(55, 'd') + "/src/main.rs";  // 70 bytes
  ASSERT_EQ(path70.size(), 70u);
  // Tool names match whatever their case and surrounding spaces, but action names are
  // case-sensitive, and an action object must have exactly one member. An unknown tool is
  // described by its arguments instead: a command, a URL, changes or a path. The folder must match
  // at a component boundary, so /work/repository/x is not inside /work/repo. Paths with "..", a
  // blank component or a control character give the general phrase, so the viewer sees no part of
  // them. A shell command given as an array is unwrapped from bash -lc, while the quoted string
  // form is not.
  const std::vector<PhraseCase> cases = {
      {"  Bash ", R"({"command":"git status"})", std::nullopt, "Checking Git status"},
      {"MCP__github__create_issue", "{}", std::nullopt, "Using a connected tool"},
      {"mcp__zintu__zintu_command", R"({"action":"CreateAgent"})", std::nullopt, "Creating an agent"},
      {"zintu_command", R"({"action":{"SendMessage":{"text":"x"}}})", std::nullopt, "Sending a message"},
      {"zintu_command", R"({"action":{"SendMessage":{},"CreateTask":{}}})", std::nullopt, "Using Zintu"},
      {"zintu_command", R"({"action":"Unlisted"})", std::nullopt, "Using Zintu"},
      {"zintu_command", R"({"action":"sendmessage"})", std::nullopt, "Using Zintu"},
      {"zintu_command", R"([1])", std::nullopt, "Using Zintu"},
      {"mcp__zintu__zintu_context", "{}", std::nullopt, "Reading Zintu context"},
      {"zintu_present", "{}", std::nullopt, "Presenting a form"},
      {"mcp:thing", "{}", std::nullopt, "Using a connected tool"},
      {"browser", "{}", std::nullopt, "Using the browser"},
      {"browser_click", "{}", std::nullopt, "Using the browser"},
      {"playwright_nav", "{}", std::nullopt, "Using the browser"},
      {"screenshot", "{}", std::nullopt, "Using the browser"},
      {"Grep", "{}", std::nullopt, "Searching files"},
      {"list_dir", "{}", std::nullopt, "Listing files"},
      {"WebSearch", "{}", std::nullopt, "Searching the web"},
      {"webfetch", "{}", std::nullopt, "Fetching a web page"},
      {"Task", "{}", std::nullopt, "Running a helper agent"},
      {"TodoWrite", "{}", std::nullopt, "Updating the plan"},
      {"unknown", R"("text")", std::nullopt, "Working with a tool"},
      {"unknown", R"({"other":1})", std::nullopt, "Working with a tool"},
      {"unknown", R"({"cmd":["cargo","test"]})", std::nullopt, "Running Cargo tests"},
      {"unknown", R"({"url":"https://x"})", std::nullopt, "Fetching a web page"},
      {"unknown", R"({"changes":{"a":1,"b":2}})", std::nullopt, "Editing 2 files"},
      {"unknown", R"({"file_path":"/work/repo/src/lib.rs"})", "/work/repo", "Working on src/lib.rs"},
      {"unknown", R"({"file_path":"/work/repo/src/lib.rs"})", "/other", "Working on a file"},
      {"unknown", R"({"file_path":"/work/repo/src/lib.rs"})", std::nullopt, "Working on a file"},
      {"unknown", R"({"file_path":"/work/repository/x"})", "/work/repo", "Working on a file"},
      {"unknown", R"({"file_path":"src/../lib.rs"})", std::nullopt, "Working on a file"},
      {"Read", R"({"path":"./src/ lib.rs "})", std::nullopt, "Reading src/lib.rs"},
      {"Read", R"({"path":"a/ /b"})", std::nullopt, "Reading a file"},
      {"Read", R"({"file_path":7,"path":"x.txt"})", std::nullopt, "Reading x.txt"},
      {"Read", "{\"path\":\"" + path70 + "\"}", "/", "Reading …/main.rs"},
      {"Read", "{\"path\":\"a/" + std::string(65, 'n') + "\"}", std::nullopt, "Reading a file"},
      {"Read", R"({"path":"src/a\tb"})", std::nullopt, "Reading a file"},
      {"Edit", R"({"path":"src/a\nb"})", std::nullopt, "Editing a file"},
      {"Write", R"({"path":"src/a\u0085b"})", std::nullopt, "Writing a file"},
      {"write_file", "{\"path\":\"" + std::string(1025, 'p') + "\"}", std::nullopt, "Writing a file"},
      {"write_file", "{\"path\":\"\"}", std::nullopt, "Writing a file"},
      {"apply_patch",
       R"({"patch":"*** Begin Patch\n*** Update File: a\n*** Update File: b\n*** Add File: c\n*** End Patch"})",
       std::nullopt, "Editing 3 files"},
      {"apply_patch", R"({"changes":[{"path":"a"}]})", std::nullopt, "Editing 1 file"},
      {"apply_patch", "{}", std::nullopt, "Editing files"},
      {"shell", R"({"command":["bash","-lc","cd repo && go test ./..."]})", std::nullopt, "Running Go tests"},
      {"shell", R"({"command":"bash -lc 'cd repo && go test ./...'"})", std::nullopt, "Running a command"},
      {"shell", R"({"command":42})", std::nullopt, "Running a command"},
      {"shell", "{}", std::nullopt, "Running a command"},
  };
  for (const PhraseCase& c : cases) {
    EXPECT_EQ(activity_phrase(c.tool, activity_json(c.arguments), c.folder), c.phrase)
        << c.tool << " " << c.arguments;
  }
}

TEST(ActivityPhraseTest, CommandTables) {
  // Leading assignments, sudo, env, nice and a "cd x &&" or "cd x ;" are skipped to find the real
  // program. 1FOO=x is no valid assignment, so it is taken as the program itself. A bare env has
  // nothing left after skipping, whereas the quoted 'env' is not seen as a wrapper and gets its
  // own phrase. One shell level is unwrapped: "sh -xc ls" lists files, but "bash -c bash -c ls"
  // stays a plain command. The last rows guard the byte handling: U+00A9 shares its first UTF-8
  // byte with the no-break space U+00A0, yet must not part words.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"git status", "Checking Git status"},
      {"GIT_DIR=x git log", "Reading Git history"},
      {"git", "Running Git"},
      {"git frobnicate", "Running Git"},
      {"sudo apt-get install curl", "Installing system packages"},
      {"cd repo", "Changing directory"},
      {"cd repo && cargo test", "Running Cargo tests"},
      {"cd repo ; make", "Running Make"},
      {"cd repo &&", "Running a command"},
      {"/usr/bin/python3 -m pytest -q", "Running Python tests"},
      {"python3 -m 'pytest'", "Running Python"},
      {"python3 -m venv env", "Running Python"},
      {"uv pip install x", "Installing Python packages"},
      {"npm i", "Installing JavaScript packages"},
      {"pnpm test", "Running JavaScript tests"},
      {"yarn", "Running a package manager"},
      {"env", "Running a command"},
      {"'env'", "Inspecting the environment"},
      {"/usr/bin/env FOO=1 nice rg x", "Searching files"},
      {"\"cat\" file", "Reading a file"},
      {"go vet ./...", "Checking with Go"},
      {"cargo clippy", "Linting with Cargo"},
      {"kubectl get pods", "Using Kubernetes"},
      {"1FOO=x ls", "Running a command"},
      {"bash", "Running a command"},
      {"bash -c bash -c ls", "Running a command"},
      {"sh -xc ls", "Listing files"},
      {"", "Running a command"},
      // Words part at any Unicode white space, and only there.
      {"cd\u00A0repo\u3000&&\tcargo test", "Running Cargo tests"},
      {"\u2028git \v status\n", "Checking Git status"},
      {"git\u00E9status", "Running a command"},
      {"git\u00A9 status", "Running a command"},
  };
  for (const auto& [text, phrase] : cases) {
    // The argument object is built directly, not parsed from JSON text, because raw control
    // characters such as the vertical tab are not allowed inside a JSON string.
    json::Object arguments;
    arguments.push_back("command", json::Value(text));
    EXPECT_EQ(activity_phrase("bash", json::Value(std::move(arguments)), std::nullopt), phrase) << text;
  }
  // The word is compared as it stands, quotes included, which is why "python3 -m 'pytest'" above
  // reads as "Running Python" and not as a test run.
  EXPECT_TRUE(is_test_runner("unittest"));
  EXPECT_FALSE(is_test_runner("'pytest'"));
}

TEST(ActivityPhraseTest, StatusLabels) {
  using host::ToolActivity;
  // The latest activity that is still running gives the label: the second wins over the first by
  // position, and over the third because that one has completed.
  const std::deque<ToolActivity> activities = {
      {"1", "Reading a file", ToolActivity::State::Running},
      {"2", "Running Cargo tests", ToolActivity::State::Running},
      {"3", "Listing files", ToolActivity::State::Completed},
  };
  EXPECT_EQ(agent_status_label("Working", &activities), "Working · Running Cargo tests");
  EXPECT_EQ(agent_status_label("Working", nullptr), "Working");
  // With no running activity left, the status stands alone, just as with no activities.
  const std::deque<ToolActivity> finished = {{"1", "Reading a file", ToolActivity::State::Failed}};
  EXPECT_EQ(agent_status_label("Working", &finished), "Working");
  // An idle agent shows no activity, even if the list still holds a running one.
  EXPECT_EQ(agent_status_label("Idle", &activities), "Idle");
  EXPECT_EQ(agent_status_label("", nullptr), "");
  // The phrase is 239 + 2 = 241 bytes, and a cut at 240 would split the é, so the whole character
  // goes and 239 bytes remain. With the 11 bytes of "Working · " the uncut text would be 252
  // bytes, so it is the phrase's own limit that acts here.
  const std::deque<ToolActivity> long_phrase = {{"1", std::string(239, 'x') + "é", ToolActivity::State::Running}};
  EXPECT_EQ(agent_status_label("Working", &long_phrase), "Working · " + std::string(239, 'x'));
  // The status is cut in the same way: 255 + 2 = 257 bytes shrink to 255 rather than ending in
  // half a character.
  EXPECT_EQ(agent_status_label(std::string(255, 'l') + "é", nullptr), std::string(255, 'l'));
}

TEST(ActivityPhraseTest, RedactionAndCuts) {
  // A value is replaced wherever it occurs, also as part of a longer word such as 12345678x.
  EXPECT_EQ(redact_saved_values("key=12345678; again 12345678x", {"12345678"}),
            "key=[redacted]; again [redacted]x");
  // Seven bytes are too short to redact, and eight are enough. Replacing very short values would
  // blank out ordinary text that happens to contain them.
  EXPECT_EQ(redact_saved_values("key=1234567", {"1234567"}), "key=1234567");
  // Values apply in order, each on the result of the one before.
  EXPECT_EQ(redact_saved_values("aaaaaaaabbbbbbbb", {"aaaaaaaabbbb", "bbbbbbbb"}), "[redacted]bbbb");
  // Adjacent occurrences are replaced one by one and not merged into a single mark.
  EXPECT_EQ(redact_saved_values("aaaaaaaaaaaaaaaa", {"aaaaaaaa"}), "[redacted][redacted]");
  // The text is 4 bytes long, as é takes two. A limit of 3 falls inside é, so 2 bytes are
  // returned; a limit of 4 keeps it whole.
  EXPECT_EQ(truncate_text("abé", 3), "ab");
  EXPECT_EQ(truncate_text("abé", 4), "abé");
  // A path of 64 bytes is shown whole: "Reading " and the path.
  std::string path;
  // 32 characters of two bytes make 64 bytes, the longest path shown whole. The limit counts
  // bytes, not characters.
  for (int i = 0; i < 32; ++i) path += "é";
  EXPECT_EQ(activity_phrase("Read", activity_json("{\"path\":\"" + path + "\"}"), std::nullopt), "Reading " + path);
}

}  // namespace
}  // namespace zintu::activity::activity_test

/*
 * Builds the snapshot by appending one top-level member after another to a single string. The ids
 * that several sections refer to are drawn first, so that agents, tasks, spaces and messages can
 * point at each other consistently. Variety comes from remainders of the element index, not from a
 * random source. Since the text is assembled by hand, the order of the statements in build() is
 * the order of the keys in the result.
 */
#pragma once
// A realistic application state snapshot, built as JSON text in the exact form
// the snapshot writer produces (keys in order, empty members left out, maps and
// sets in ascending key order), so that reading it and writing it back must
// give the same bytes. Shared by the state tests and the JSON benchmark.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zintu/json/uuid.h"

namespace zintu::domain::fixture {

// Sections index into each other's ids, so the counts depend on one another: at least 1 desktop,
// at least 2 agents and no fewer agents than desktops, and at least 3 tasks for the workflow jobs.
struct StateSize {
  int desktops = 50;
  int agents = 500;
  int messages = 20000;
  int tasks = 2000;
};

class StateText {
 public:
  explicit StateText(StateSize size) : size_(size) {}

  // Meant to be called once per object: the finished text is moved out at the end, and the id
  // counter is not reset, so another call would produce different ids.
  std::string build() {
    std::vector<std::string> desktops, agents, tasks;
    for (int i = 0; i < size_.desktops; ++i) desktops.push_back(id());
    for (int i = 0; i < size_.agents; ++i) agents.push_back(id());
    for (int i = 0; i < size_.tasks; ++i) tasks.push_back(id());
    // Agents are dealt to desktops in turn: with 50 desktops, agent 53 lands on desktop 3. Other
    // sections use the same remainder to stay on the same desktop.
    auto desk_of = [&](int agent) { return desktops[static_cast<std::size_t>(agent % size_.desktops)]; };
    std::vector<std::string> spaces, people;
    for (int i = 0; i < size_.desktops; ++i) spaces.push_back(id());
    for (int i = 0; i < 4; ++i) people.push_back(id());
    std::string account = id();
    std::string device = id();

    // The state revision stays above that of every message, since those run from 1 to the message
    // count: 20007 against 20000 by default. This first write assigns, the later ones append.
    out_ = R"({"revision":)" + std::to_string(size_.messages + 7) + R"(,"active_desktop":")" + desktops[0] + "\"";
    out_ += R"(,"settings":{"onboarding_complete":true,"main_config":)" + config(0) + R"(,"roles":{"planner":)" +
            config(1) + R"(,"builder":)" + config(2) + R"(,"reviewer":)" + config(3) + R"(,"researcher":)" +
            config(4) + R"(},"workflow_presets":{"bug-fix":{"Single":)" + config(5) +
            R"(}},"appearance":"System","wallpaper":null,"voice":{"input_enabled":false,"output_enabled":true,)"
            R"("input_device":null,"voice":"Samantha"}})";
    out_ += R"(,"provider_updates":[{"provider":"OpenCode","request":")" + id() +
            R"(","status":"Succeeded","message":"Updated · 1.2.3","installed_major":1}])";

    // Optional members are left out entirely when unset, while wallpaper is written as null.
    // Desktop i has agent i as its main agent, which is why there must be at least as many agents
    // as desktops.
    list("desktops", size_.desktops, [&](int i) {
      return R"({"id":")" + desktops[i] + R"(","name":"Desk )" + std::to_string(i) +
             R"(","color":"Blue","appearance":"Dark",)" +
             (i % 3 == 0 ? R"("intelligence":{"workflow_suggestions":true,"semantic_recall":false,)"
                           R"("context_selection":true,"computer_guidance":false},)"
                         : "") +
             (i % 4 == 1 ? R"("local_computer_access":true,)" : "") + R"("main_agent":")" + agents[i] +
             R"(","layout":"Tiled","wallpaper":)" + (i % 2 ? "null" : R"("waves.png")") + "}";
    });
    // The first agents, one per desktop, are the main ones and have no parent. The others hang
    // under the main agent of their own desktop: agent 53 has agent 3 as parent, and both are on
    // desktop 3.
    list("agents", size_.agents, [&](int i) {
      bool main = i < size_.desktops;
      return R"({"id":")" + agents[i] + R"(","desktop":")" + desk_of(i) + R"(","parent":)" +
             (main ? "null" : "\"" + agents[i % size_.desktops] + "\"") + R"(,"role":")" +
             (main ? "Main" : "Worker") + R"(","name":"Agent )" + std::to_string(i) + R"(","config":)" + config(i) +
             (i % 5 == 2 ? R"(,"space":")" + spaces[i % size_.desktops] + "\"" : "") + R"(,"thread":)" +
             (i % 2 ? "\"thread-" + std::to_string(i) + "\"" : "null") +
             R"(,"provider_session":null,"provider_session_scope":null)" +
             (i % 3 == 0 ? R"(,"activity":{"summary":"Reading the \"build\" logs","revision":)" + std::to_string(i) + "}"
                         : "") +
             R"(,"status":"Idle","task":)" +
             (i < size_.tasks ? "\"" + tasks[static_cast<std::size_t>(i)] + "\"" : "null") + R"(,"run":null})";
    });
    // A task with an assigned agent sits on that agent's desktop. With the default sizes tasks 0
    // to 499 are assigned and the rest have a null agent.
    list("tasks", size_.tasks, [&](int i) {
      return R"({"id":")" + tasks[i] + R"(","desktop":")" + desk_of(i % size_.agents) +
             R"(","goal":"Fix the flaky test number )" + std::to_string(i) + R"(","status":"Running","assigned_agent":)" +
             (i < size_.agents ? "\"" + agents[i] + "\"" : "null") + R"(,"result":null,"workspace":null,"work":)" +
             work(i) + "}";
    });
    list("workflow_jobs", 3, [&](int i) {
      return R"({"command":")" + id() + R"(","parent":")" + agents[0] + R"(","task":")" + tasks[i] +
             R"(","workflow":"feature","install_name":"feature","terminal":true,"acknowledged":null,"activation":")" +
             id() + R"(","snapshot_pending":false,"snapshot_binding":null})";
    });
    std::vector<std::string> windows;
    // Whole placement numbers keep their decimal point, as in 40.0, because the text has to come
    // back byte for byte.
    list("windows", size_.agents, [&](int i) {
      windows.push_back(id());
      return R"({"id":")" + windows.back() + R"(","desktop":")" + desk_of(i) + R"(","owner":")" + agents[i] +
             R"(","kind":"Chat","title":"Agent )" + std::to_string(i) +
             R"(","placement":{"x":12.5,"y":40.0,"width":800.0,"height":600.0},"profile":null,"url":null,"note":"")" +
             (i % 7 == 3 ? R"(,"document":{"binding":"repo","path":"src/main.cc"})" : "") + "}";
    });
    list("profiles", size_.desktops, [&](int i) {
      return R"({"id":")" + id() + R"(","desktop":")" + desktops[i] + R"(","owner":")" + agents[i] +
             R"(","name":"Default"})";
    });
    std::vector<std::string> channels;
    // The ids are kept for the messages below. With the default sizes channel 0 holds agents 0 and
    // 50, both on desktop 0.
    list("channels", size_.desktops, [&](int i) {
      channels.push_back(id());
      return R"({"id":")" + channels.back() + R"(","desktop":")" + desktops[i] + R"(","name":"general","members":[")" +
             agents[i] + R"(",")" + agents[(i + size_.desktops) % size_.agents] + R"("]})";
    });
    list("teams", 2, [&](int i) {
      return R"({"id":")" + id() + R"(","desktop":")" + desktops[0] + R"(","name":"Team )" + std::to_string(i) +
             R"(","members":[")" + agents[i] + R"("]})";
    });
    // Each message stays on the desktop of its agent, whether it targets the agent or a channel.
    // With the default sizes message 60 goes to the channel of desktop 10, is written by the user
    // as an instruction and has revision 61.
    list("messages", size_.messages, [&](int i) {
      int agent = i % size_.agents;
      std::string target = i % 10 == 0 ? R"({"Channel":")" + channels[agent % size_.desktops] + "\"}"
                                       : R"({"Agent":")" + agents[agent] + "\"}";
      std::string author = i % 3 == 0 ? R"("User")" : R"({"Agent":")" + agents[(agent + 1) % size_.agents] + "\"}";
      return R"({"id":")" + id() + R"(","desktop":")" + desk_of(agent) + R"(","target":)" + target +
             R"(,"author":)" + author + R"(,"purpose":")" + (i % 4 ? "Conversation" : "Instruction") +
             R"(","body":")" + body(i) + R"(","revision":)" + std::to_string(i + 1) + "}";
    });

    // Map keys must ascend, but ids do not ascend in the order they are drawn. A copy is sorted
    // because the position in agents decides an agent's desktop and parent.
    std::vector<std::string> sorted_agents(agents);
    std::sort(sorted_agents.begin(), sorted_agents.end());
    out_ += R"(,"agent_memories":{)";
    // Written out by hand because list() makes arrays, while this is an object keyed by agent id.
    for (int i = 0; i < size_.agents; ++i) {
      if (i) out_ += ',';
      out_ += "\"" + sorted_agents[i] + R"(":{"observed_revision":)" + std::to_string(size_.messages) +
              R"(,"latest_request":)" + (i % 2 ? excerpt(i) : "null") + R"(,"previous_requests":[)" + excerpt(i + 1) +
              R"(],"recent":[)" + excerpt(i + 2) + "," + excerpt(i + 3) + R"(],"notes":"Remember the \\ path",)" +
              R"("notes_revision":3,"last_prepared_run":null,"session_turns":65535,"session_prompt_bytes":)" +
              std::to_string(i * 1000) + "}";
    }
    out_ += "}";
    out_ += R"(,"shared_memories":{")" + sorted_agents[0] + R"(":{"agent":")" + sorted_agents[0] + R"(","desktop":")" +
            desktops[0] + R"(","author":{"Agent":")" + sorted_agents[0] + R"("},"revision":4,"notes":"shared"}})";
    // Both endings close the form object themselves: form 0 is pending with a null answer, form 1
    // is answered.
    list("forms", 2, [&](int i) {
      return R"({"id":")" + id() + R"(","desktop":")" + desktops[0] + R"(","requester":")" + agents[i] +
             R"(","title":"Pick one","fields":[{"name":"color","label":"Colour","kind":"Select","required":true,)"
             R"("choices":["red","blue"],"bounds":{"min":null,"max":null,"max_length":null,"max_selections":1}}],)"
             R"("purpose":"Input","revision":1,"status":")" +
             (i ? R"(Answered","answer":{"Fields":{"color":"blue"}}})" : R"(Pending","answer":null})");
    });
    out_ += R"(,"accounts":[{"id":")" + account +
            R"(","provider":"Claude","label":"Work","access":"Managed","secret_ref":"keychain:work"}])";
    out_ += R"(,"provider_accounts":{"devices":{},"accounts":{},"agents":{},"disconnected":[")" + id() + R"("]})";
    out_ += R"(,"connectors":[{"id":")" + id() + R"(","desktop":")" + desktops[0] +
            R"(","name":"Docs","transport":{"Stdio":{"program":"docs-mcp","args":["--port","0"],"env_refs":{"TOKEN":"secret:docs"}}},)"
            R"("oauth":null,"enabled":true}])";
    out_ += R"(,"skills":[{"id":")" + id() +
            R"(","name":"feature","source":{"Git":{"url":"https://example.com/skills.git","reference":null}},"version":"1.0.0","install_path":null,"enabled":true}])";
    // The same device id is listed again under the host person below.
    out_ += R"(,"devices":[{"id":")" + device + R"(","name":"Phone","revoked":false,"grants":[{"desktop":")" +
            desktops[0] + R"(","control":true,"approve_permissions":false}]}])";
    // The last two agents, sorted because sets are written in ascending order.
    std::vector<std::string> archived = {agents[size_.agents - 1], agents[size_.agents - 2]};
    std::sort(archived.begin(), archived.end());
    out_ += R"(,"archived_agent_ids":[")" + archived[0] + R"(",")" + archived[1] + R"("])";

    std::string host = people[0];
    out_ += R"(,"people":[{"id":")" + host + R"(","name":"Host","color":"Mint","host":true,"devices":[")" + device +
            R"("]}])";
    // These are the space ids that some agents already refer to, each on the same desktop as those
    // agents.
    list("spaces", size_.desktops, [&](int i) {
      return R"({"id":")" + spaces[i] + R"(","desktop":")" + desktops[i] + R"(","name":"Main","color":"Mint",)"
             R"("default":true,"main_agent":")" +
             agents[i] + R"(","layout":"Tiled","members":{")" + host + R"(":{"role":"Owner"}}})";
    });
    out_ += R"(,"account_sharing":{")" + account + R"(":{"owner":")" + host + R"(","scope":"OnlyMe"}})";
    out_ += R"(,"account_usage":[{"account":")" + account + R"(","person":")" + host + R"(","turns":12,"last_revision":9}])";
    out_ += "}";
    // out_ is a member, so a plain return would copy the whole text.
    return std::move(out_);
  }

 private:
  std::string id() {
    std::array<std::uint8_t, 16> bytes{};
    // The product wraps modulo 2^64, and an odd factor keeps different counters apart. Its lowest
    // byte goes first, so ids do not sort in drawing order: counter 12 starts with byte 0xfc,
    // counter 13 with 0x11.
    std::uint64_t n = ++counter_ * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    return uuid_v4(bytes).to_string();
  }

  // The divisor must match the length of the provider table. config(6) gives the first provider
  // with a null model, config(7) the second with a model set.
  static std::string config(int i) {
    static const char* providers[] = {"Codex", "Claude", "Grok", "Antigravity", "OpenCode", "Cursor"};
    return std::string(R"({"provider":")") + providers[i % 6] + R"(","model":)" + (i % 2 ? "\"gpt-5\"" : "null") +
           R"(,"effort":"High","permission":"Workspace","account":null})";
  }

  // Cycles through no work and four phases, so five consecutive tasks cover them all. Not static,
  // because the delivered and blocked forms draw new ids.
  std::string work(int i) {
    switch (i % 5) {
      case 0:
        return "null";
      case 1:
        return R"({"source":"Fresh","phase":"Open"})";
      case 2:
        return R"({"source":{"Folder":")" + id() + R"("},"phase":{"Delivered":{"run":")" + id() +
               R"(","summary":"Done: all 14 tests pass"}}})";
      case 3:
        return R"({"source":"Fresh","phase":{"Blocked":{"request":{"run":")" + id() +
               R"(","summary":"Needs a decision"},"reason":"Which API?"}}})";
      default:
        return R"({"source":"Fresh","phase":"Cancelled"})";
    }
  }

  // The parts are pasted into a JSON string as they are, so quotes and line breaks are already
  // escaped for JSON on top of the C++ escapes. The accented text stays as raw characters.
  static std::string body(int i) {
    static const char* parts[] = {
        "Please look at the failing build and tell me what broke.",
        "I found it: the \\\"retry\\\" loop never resets its counter.\\nPatch attached.",
        "Ça marche — merci !",
        "Short.",
    };
    std::string b = parts[i % 4];
    // As 9 and 4 share no factor, each part also gets a long version: messages 0, 9, 18 and 27
    // lengthen parts 0 to 3.
    if (i % 9 == 0) {
      for (int k = 0; k < 6; ++k) b += " More context about the change and why it matters for the release.";
    }
    return b;
  }

  // The message id is a fresh one and does not name an entry of the messages list.
  std::string excerpt(int i) {
    return R"({"message":")" + id() + R"(","author":"User","revision":)" + std::to_string(i) +
           R"(,"text":"Please fix the build","truncated":false})";
  }

  // Starts with a comma, so another member must already be in out_. The callback returns its
  // element's text and may draw ids, but must not append to out_ itself, or its text would land
  // ahead of the element. A count of 0 writes an empty array.
  template <class Item>
  void list(const char* key, int count, Item item) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":[";
    for (int i = 0; i < count; ++i) {
      if (i) out_ += ',';
      out_ += item(i);
    }
    out_ += ']';
  }

  StateSize size_;
  std::uint64_t counter_ = 0;
  std::string out_;
};

// A new builder each time, so the ids start over with every call.
inline std::string state_json(StateSize size = {}) { return StateText(size).build(); }

}  // namespace zintu::domain::fixture

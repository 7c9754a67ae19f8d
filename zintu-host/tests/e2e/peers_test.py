#!/usr/bin/env python3
"""Runs the real provider tools through the built zintu-host serve, as a
user's agents run them: an account that points the tool at the loopback model
service (tests/fakes/model_service.py), a confined agent on that account and
messages sent with `zintu-host ctl command`. A reply that first calls one of
the host's tools reaches the host through `zintu-host mcp` and the service
sees the tool's result; a second message resumes the tool's session; a post
to a channel through that tool lands in the channel; a run cancelled while
the reply streams leaves nothing of the tool behind, and a model that fails
ends the run failed without showing the account's key. Agents of one
desktop cannot reach each other through the desktop's profile home, and a
tool call that OpenCode refuses fails its run with the refusal. An answer
whose stream breaks off is asked again and read once, whether the model
starts again or goes on from the cut words, and one that breaks off on every
try ends the run; a rate limit or a cut before a long answer or a long
command costs nothing, and a rate limit's long Retry-After is sat out. The
tools are
the pinned npm packages that tests/peers/install puts into ZINTU_PEERS
(default ~/.cache/zintu-peers); without them the test is skipped.
ZINTU_PEER_TOOLS="Codex OpenCode" runs only those tools."""

import concurrent.futures
import json
import os
import random
import shutil
import subprocess
import sys
import time
import unittest
import uuid

import control_test
from control_test import CommandingTest, wait_for
from terminal_test import processes_working_in, read_text

PROGRAM = None
HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_SERVICE = os.path.join(HERE, "..", "fakes", "model_service.py")
NAME_LOGGER = os.path.join(HERE, "..", "fakes", "name_logger.py")
PEERS = os.environ.get("ZINTU_PEERS", os.path.expanduser("~/.cache/zintu-peers"))
README = os.path.join(HERE, "..", "..", "..", "README.md")
INSTALL = os.path.join(HERE, "..", "peers", "install")
# How soon a run against a model service that refuses the key, and one that
# fails otherwise (a server error, no service), ends failed. OpenCode retries
# a server error and a failed connection five times on a schedule fixed in the
# program (2 s doubling to 32 s), which no setting shortens; it logs each
# retry, and the host stops a tool that has only been retrying for 30 s.
# OpenCode asks once on a refused key; its time is its own start-up.
AUTH_BOUND = {"Claude": 10, "Codex": 10, "OpenCode": 30}
SERVER_BOUND = {"Claude": 60, "Codex": 60, "OpenCode": 60}
# A service that never answers is left after a silence the host sets for each
# tool: Claude Code waits 15 s for an answer to begin, OpenCode 10 s (then each
# retries). Codex has no bound on that wait; it has one on a silence once the
# answer began (20 s between two events), and so does OpenCode (20 s between
# two pieces, but it retries that five times, on its own schedule, without
# telling: minutes). None of them bounds the whole answer: a slow answer
# whose pieces keep coming takes as long as it takes.
NEVER_ANSWERS = {"Claude", "OpenCode"}
SILENT_ANSWER = {"Codex"}
# How soon a service that never answers fails the run: OpenCode's retries
# after 10 s of silence each come 12, 14 and 18 s apart, and the host stops
# it at the first one 30 s after its first (a tool's quiet after a retry is
# its work, which may be a long answer).
SILENCE_BOUND = dict(SERVER_BOUND, OpenCode=90)
# An answer whose stream breaks off: each tool asks again. Codex gives up
# after a few tries by itself, and OpenCode, which asks again for ever, is
# stopped at its first retry 30 s after it began to ask again; each names
# the cut stream. (Claude Code ends its turn with what it has.)
WHOLE_ANSWER = "Teilantwort eins zwei drei vier fuenf sechs sieben acht neun zehn"
EVERY_CUT_FAILS = {"Codex": "stream disconnected before completion", "OpenCode": "answer stream broke off"}


class ModelService:
    """The loopback model service on a folder of its own, with its script."""

    def __init__(self, root, replies):
        self.root = root
        os.makedirs(root)
        with open(os.path.join(root, "script.json"), "w") as f:
            json.dump({"model": "loopback-1", "replies": replies}, f)
        self.proc = subprocess.Popen([sys.executable, MODEL_SERVICE, "--root", root], stdout=subprocess.PIPE)
        self.url = "http://127.0.0.1:" + self.proc.stdout.readline().decode().split("=")[1].strip()

    def script(self, replies):
        """Replaces the script: the next request gets its first reply."""
        with open(os.path.join(self.root, "script.json.new"), "w") as f:
            json.dump({"model": "loopback-1", "replies": replies}, f)
        os.replace(os.path.join(self.root, "script.json.new"), os.path.join(self.root, "script.json"))

    def requests(self):
        """The logged requests; a line the service is still writing is left
        for the next look."""
        try:
            with open(os.path.join(self.root, "requests.log")) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def turns(self, api):
        """The requests for a turn of the conversation: posts to the API path
        that asked for no title."""
        return [r for r in self.requests() if r["method"] == "POST" and r["path"].startswith(api) and not r["title"]]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
            self.proc.stdout.close()


# Each tool: the provider, the variable naming its program, the program, the
# key variable of its account, the API path the tool posts to and the model.
# Codex and Claude Code reach the service through the custom endpoint of an
# API-key account. OpenCode takes no custom endpoint: its account is one
# signed in to OpenCode, whose own configuration adds a provider of its own
# (an OpenAI-compatible one at the service) and whose sign-in holds that
# provider's key, as OpenCode's own sign-in writes them.
TOOLS = [
    ("Codex", "ZINTU_CODEX_BINARY", "codex", "OPENAI_API_KEY", "/v1/responses", "loopback-1"),
    ("Claude", "ZINTU_CLAUDE_BINARY", "claude", "ANTHROPIC_API_KEY", "/v1/messages", "loopback-1"),
    ("OpenCode", "ZINTU_OPENCODE_BINARY", "opencode", None, "/v1/chat/completions", "loopback/loopback-1"),
]
ENDPOINTS = {"Codex": "/v1", "Claude": ""}
# How each tool names the host's command tool to the model: Codex groups the
# tools of an MCP server in a namespace, the others prefix the server's name.
COMMAND_TOOL = {"Codex": {"namespace": "mcp__zintu", "name": "zintu_command"},
                "Claude": {"name": "mcp__zintu__zintu_command"},
                "OpenCode": {"name": "zintu_zintu_command"}}
# A call of each tool's own shell tool that runs `command`.
SHELL_TOOL = {"Codex": lambda command: {"name": "exec_command", "arguments": {"cmd": command}},
              "Claude": lambda command: {"name": "Bash", "arguments": {"command": command, "description": "Run"}},
              "OpenCode": lambda command: {"name": "bash", "arguments": {"command": command, "description": "Run"}}}
# The tools `zintu-host mcp` offers, as each tool's name for them ends.
BRIDGE_TOOLS = {"zintu_context", "zintu_team", "zintu_shared_memory", "zintu_recall", "zintu_command",
                "zintu_present", "zintu_workflow", "zintu_intelligence", "zintu_computer"}
if os.environ.get("ZINTU_PEER_TOOLS"):
    TOOLS = [t for t in TOOLS if t[0] in os.environ["ZINTU_PEER_TOOLS"].split()]


def tool_process(pid, work, data):
    """What a confined process of a tool sees: its command line, whether its
    working folder is there, and which of the host's own files in the data
    directory are; None for the sandbox launcher itself or a process that
    has ended meanwhile."""
    try:
        if os.readlink(f"/proc/{pid}/exe").endswith("/bwrap"):
            return None
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
        root = f"/proc/{pid}/root"
        view = (cmdline, os.path.isdir(root + work),
                [p for p in ("control.json", "zintu.sqlite3", "owner-secrets", "accounts")
                 if os.path.exists(os.path.join(root + data, p))])
        os.kill(pid, 0)  # still running: what was read is its view
        return view
    except OSError:
        return None


def tool_result(body, call_id):
    """What a request to the model hands back as the result of the call
    `call_id` (a Responses API call output, a Messages API tool result or a
    chat completions tool message), as JSON text; None when it has none."""
    if isinstance(body, dict):
        if call_id in (body.get("call_id"), body.get("tool_use_id"), body.get("tool_call_id")):
            for key in ("output", "content"):
                if key in body:
                    return json.dumps(body[key])
        body = list(body.values())
    if isinstance(body, list):
        for item in body:
            found = tool_result(item, call_id)
            if found is not None:
                return found
    return None


def tool_names(tools):
    """Every "name" in the tools a request offers the model, at any depth
    (Codex groups an MCP server's tools in a namespace)."""
    if isinstance(tools, dict):
        own = [tools["name"]] if isinstance(tools.get("name"), str) else []
        return own + [n for v in tools.values() for n in tool_names(v)]
    if isinstance(tools, list):
        return [n for v in tools for n in tool_names(v)]
    return []


def write_private(path, document):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(document, f)


@unittest.skipUnless(os.access(os.path.join(PEERS, "node_modules", ".bin", "codex"), os.X_OK),
                     "the pinned provider tools are not installed (tests/peers/install)")
class PeerTest(CommandingTest):
    def owner(self, request):
        p = subprocess.run([PROGRAM, "owner"], input=json.dumps(request).encode(), capture_output=True, env=self.env,
                           timeout=control_test.DEADLINE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return json.loads(p.stdout)

    def agent(self, agent_id):
        return [a for a in self.state()["agents"] if a["id"] == agent_id][0]

    def start(self):
        """The host with one model service for each tool and one confined
        agent of each tool on an account that points the tool at its
        service; gives {provider: (agent, service, key)}."""
        models = self.serve_tools(TOOLS)
        desktop = self.ctl()["active_desktop"]
        return {provider: self.tool_agent(desktop, provider, models[provider], "Workspace")
                for provider, *_ in TOOLS}

    def serve_tools(self, tools, prefix=()):
        """One model service for each of `tools`, then the host under
        bubblewrap, run by `prefix` if given; gives {provider: service}."""
        models = {}
        for provider, variable, program, *_ in tools:
            self.env[variable] = os.path.join(PEERS, "node_modules", ".bin", program)
            models[provider] = ModelService(os.path.join(self.tmp, "model-" + provider), [])
            self.addCleanup(models[provider].stop)
        self.serve_with_bubblewrap(prefix)
        return models

    def tool_agent(self, desktop, provider, model, permission):
        """A confined agent of the tool in the desktop, with `permission`, on
        an account that points the tool at `model`; gives (agent, service, key)."""
        key_variable, model_id = [(t[3], t[5]) for t in TOOLS if t[0] == provider][0]
        config = self.agent([d for d in self.ctl()["desktops"] if d["id"] == desktop][0]["main_agent"])["config"]
        key = "sk-loopback-" + provider.lower()
        url = model.url
        if key_variable:
            account = self.owner({"operation": "api_account", "account": None, "provider": provider,
                                  "label": "Loopback", "env_var": key_variable, "key": key,
                                  "base_url": url + ENDPOINTS[provider]})["account"]["id"]
        else:
            account = str(uuid.uuid4())
            self.command({"UpsertAccount": {"account": {"id": account, "provider": provider,
                                                        "label": "Loopback", "access": "Native"}}})
            home = os.path.join(self.data, "accounts", account)
            write_private(os.path.join(home, "config", "opencode", "opencode.json"), {"provider": {"loopback": {
                "npm": "@ai-sdk/openai-compatible", "name": "Loopback", "options": {"baseURL": url + "/v1"},
                "models": {"loopback-1": {"name": "Loopback 1"}}}}})
            write_private(os.path.join(home, "data", "opencode", "auth.json"),
                          {"loopback": {"type": "api", "key": key}})
        created = self.command({"CreateIndependentAgent": {"desktop": desktop, "name": provider + " agent",
                                                           "config": dict(config, provider=provider, account=account,
                                                                          permission=permission, model=model_id,
                                                                          effort="Default")}})
        return created["receipt"]["created"][0]["Agent"], model, key

    def run_to_end(self, agent_id, body, deadline=control_test.DEADLINE):
        """Sends `body` to the agent; gives the agent once its run ended."""
        self.command({"SendMessage": {"agent": agent_id, "body": body}})
        return self.run_ended(agent_id, deadline)

    def run_ended(self, agent_id, deadline=control_test.DEADLINE):
        """The agent once its run ended, waiting at most `deadline` seconds."""
        end = time.monotonic() + deadline
        while True:
            agent = self.agent(agent_id)
            if agent["run"] is None:
                return agent
            self.assertLess(time.monotonic(), end, "timed out waiting for the run to end")
            time.sleep(0.1)

    def replies(self, agent_id):
        return [m["body"] for m in self.ctl()["messages"]
                if m["author"] == {"Agent": agent_id} and m["target"] == {"Agent": agent_id}]

    def log(self):
        with open(os.path.join(self.tmp, "serve.err")) as f:
            return f.read()

    def test_a_message_runs_each_tool_against_the_loopback_service(self):
        agents = self.start()
        for provider, variable, program, key_variable, api, model_id in TOOLS:
            agent_id, model, key = agents[provider]
            with self.subTest(provider=provider):
                # The reply first reports the agent's activity through the host's command tool.
                report = {"id": str(uuid.uuid4()),
                          "action": {"ReportActivity": {"agent": agent_id, "summary": "Reading the parser"}}}
                call = dict(COMMAND_TOOL[provider], id="call_loopback_1", arguments=report)
                model.script([{"tool_call": call}, {"text": "Hello from the loopback"}, {"text": "Hello again"}])
                agent = self.run_to_end(agent_id, "Say hello")
                self.assertEqual((agent["status"], self.replies(agent_id)), ("Completed", ["Hello from the loopback"]),
                                 self.log())
                self.assertEqual(agent["activity"]["summary"], "Reading the parser")
                session = agent["provider_session"]
                self.assertTrue(session)
                # OpenCode's first run of a new identity fetched nothing from
                # the npm registry.
                self.assertEqual(self.fetched_packages(), [])

                # The tool reached the service with the account's key and model,
                # and sent the command's receipt back as the call's result.
                posts = model.turns(api)
                self.assertEqual(len(posts), 2, [r["path"] for r in model.requests()])
                headers = dict(posts[0]["headers"])
                self.assertIn(key, (headers.get("authorization", "").removeprefix("Bearer "),
                                    headers.get("x-api-key", "")))
                self.assertEqual(posts[0]["body"]["model"], "loopback-1")
                self.assertIn("mcp__zintu__zintu_command" if provider == "Claude" else "zintu_command",
                              json.dumps(posts[0]["body"]["tools"]))
                # All of the bridge's tools reached the model.
                names = tool_names(posts[0]["body"]["tools"])
                self.assertEqual({t for t in BRIDGE_TOOLS if not any(n.endswith(t) for n in names)}, set(), names)
                result = json.dumps(posts[1]["body"])
                self.assertIn("call_loopback_1", result)
                self.assertIn("receipt", result)
                self.assertNotIn(key, self.log())

                # A second message resumes the session: the service sees the earlier turn.
                agent = self.run_to_end(agent_id, "Once more")
                self.assertEqual((agent["status"], self.replies(agent_id)[-1]), ("Completed", "Hello again"))
                self.assertEqual(agent["provider_session"], session)
                posts = model.turns(api)
                self.assertEqual(len(posts), 3)
                self.assertIn("Hello from the loopback", json.dumps(posts[2]["body"]))

                # A post to a channel through the host's command tool: the
                # post is in the channel, and the command's receipt reached
                # the service as the call's result.
                made = self.command({"CreateChannel": {"desktop": self.ctl()["active_desktop"],
                                                       "name": "loopback-" + provider.lower(), "members": [agent_id]}})
                channel = made["receipt"]["created"][0]["Channel"]
                post = {"id": str(uuid.uuid4()),
                        "action": {"PostChannel": {"channel": channel, "body": "Posted from " + provider}}}
                model.script([{"tool_call": dict(COMMAND_TOOL[provider], id="call_loopback_2", arguments=post)},
                              {"text": "Posted"}])
                agent = self.run_to_end(agent_id, "Post it")
                self.assertEqual((agent["status"], self.replies(agent_id)[-1]), ("Completed", "Posted"))
                self.assertEqual([(m["author"], m["body"]) for m in self.ctl()["messages"]
                                  if m["target"] == {"Channel": channel}],
                                 [({"Agent": agent_id}, "Posted from " + provider)])
                result = json.dumps(model.turns(api)[-1]["body"])
                self.assertIn("call_loopback_2", result)
                self.assertIn(post["id"], result)

                # A finished run leaves no folder behind.
                self.assertEqual(os.listdir(os.path.join(self.data, "agents", agent_id, "runs")), [])
        self.assertEqual(self.host.stop(), 0)
        self.host = None

    def test_provider_terminals_open_ready_and_take_channel_posts(self):
        agents = self.start()
        desktop = self.ctl()["active_desktop"]
        for provider, variable, program, key_variable, api, model_id in TOOLS:
            agent_id, model, _ = agents[provider]
            with self.subTest(provider=provider):
                model.script([{"text": "Noted", "repeat": True}])
                made = self.command({"CreateChannel": {"desktop": desktop, "name": "release-" + provider.lower(),
                                                       "members": [agent_id]}})
                channel = made["receipt"]["created"][0]["Channel"]
                work = os.path.join(self.data, "agents", agent_id, "work")
                opened = self.command({"OpenWindow": {"desktop": desktop, "kind": "ProviderTerminal",
                                                      "title": provider, "owner": agent_id,
                                                      "placement": {"x": 0, "y": 0, "width": 640, "height": 480}}})
                window = opened["receipt"]["created"][0]["Window"]
                wait_for(lambda: processes_working_in(work), "the %s terminal" % provider)

                # A new agent's terminal asks nothing first (whether its folder
                # is trusted, whether its key may be used): a post from the
                # user reaches the model through the tool's own inbox.
                body = "Ship the %s release" % provider
                self.command({"PostChannel": {"channel": channel, "body": body}})
                wait_for(lambda: any(body in json.dumps(r["body"]) for r in model.turns(api)),
                         "the post in a request of the %s terminal" % provider)

                self.command({"CloseWindow": {"window": window}})
                wait_for(lambda: not processes_working_in(work), "the %s terminal to end" % provider)
                # The post went to the terminal only: no chat run answered it.
                self.assertEqual(self.replies(agent_id), [])
                # Nor did a terminal's first start fetch packages.
                self.assertEqual(self.fetched_packages(), [])

    def fetched_packages(self):
        """The files of npm packages, of an npm cache and of npm's logs in
        the identity homes (an agent's runs have one, its terminal another):
        what a tool fetched from the registry or npm left behind."""
        identities = os.path.join(self.data, "identities")
        return [os.path.join(d, f) for d, _, files in os.walk(identities) for f in files
                if "node_modules" in d or "_cacache" in d or "/.npm" in d]

    def tool_environment(self, work):
        """The environment of the provider tool working in `work` (not the
        sandbox launcher), once it runs."""
        def tool():
            for pid in processes_working_in(work):
                try:
                    if os.readlink(f"/proc/{pid}/exe").endswith("/bwrap"):
                        continue
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        entries = f.read().split(b"\0")
                except OSError:
                    continue
                return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)
            return None
        wait_for(lambda: tool() is not None, "the tool in " + work)
        return tool()

    def open_tool_terminals(self, tools, models):
        """A Workspace agent of each tool on its service (answering "Noted"
        to everything), its terminal opened; gives {provider: (agent, work folder)}."""
        desktop = self.ctl()["active_desktop"]
        works = {}
        for provider, *_ in tools:
            agent_id, model, _ = self.tool_agent(desktop, provider, models[provider], "Workspace")
            model.script([{"text": "Noted", "repeat": True}])
            self.command({"OpenWindow": {"desktop": desktop, "kind": "ProviderTerminal", "title": provider,
                                         "owner": agent_id,
                                         "placement": {"x": 0, "y": 0, "width": 640, "height": 480}}})
            works[provider] = (agent_id, os.path.join(self.data, "agents", agent_id, "work"))
        return works

    def test_terminals_update_nothing_and_a_killed_host_leaves_no_private_folder(self):
        tools = [t for t in TOOLS if t[0] in ("Codex", "Claude", "OpenCode")]
        models = self.serve_tools(tools)
        works = self.open_tool_terminals(tools, models)

        # No tool updates itself (the host does, with the user's settings),
        # and an npm that one runs keeps its cache in the terminal's run folder.
        # Nor does one fetch plugins or marketplaces or send telemetry.
        switches = {"Claude": {"DISABLE_AUTOUPDATER": "1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
                               "CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL": "1"},
                    "OpenCode": {"OPENCODE_DISABLE_AUTOUPDATE": "1"}}
        for provider, (agent_id, work) in works.items():
            with self.subTest(provider=provider):
                env = self.tool_environment(work)
                for name, value in switches.get(provider, {}).items():
                    self.assertEqual(env.get(name), value, name)
                runs = os.path.join(self.data, "tui", agent_id, "runs") + "/"
                self.assertTrue(env.get("npm_config_cache", "").startswith(runs), env.get("npm_config_cache"))
                self.assertEqual(env.get("npm_config_update_notifier"), "false")
        codex_home = self.tool_environment(works["Codex"][1])["CODEX_HOME"]
        self.assertIn("check_for_update_on_startup = false", read_text(os.path.join(codex_home, "config.toml")))
        codex_args = set()
        for pid in processes_working_in(works["Codex"][1]):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    codex_args.update(a.decode(errors="replace") for a in f.read().split(b"\0"))
            except OSError:
                pass
        self.assertLessEqual({"features.plugins=false", "features.remote_plugin=false", "analytics.enabled=false",
                              "otel.metrics_exporter=none"}, codex_args)
        claude_home = self.tool_environment(works["Claude"][1])["CLAUDE_CONFIG_DIR"]
        self.assertFalse(os.path.exists(os.path.join(claude_home, "plugins", "marketplaces")))
        self.assertFalse(os.path.exists(os.path.join(codex_home, ".tmp", "plugins.sync.lock")))

        # The Codex terminal's session server keeps its token in a folder
        # under /tmp; a host killed with it open cannot remove it, the next
        # start does.
        def codex_folder():
            for pid in processes_working_in(works["Codex"][1]):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        args = f.read().split(b"\0")
                except OSError:
                    continue
                if b"--ws-token-file" in args:
                    return os.path.dirname(args[args.index(b"--ws-token-file") + 1].decode())
            return None
        wait_for(lambda: codex_folder() is not None, "the Codex session server")
        folder = codex_folder()
        wait_for(lambda: os.path.exists(os.path.join(folder, "connection.json")), "the Codex connection record")
        self.host.proc.kill()
        self.assertEqual(self.host.stop(), -9)
        for _, work in works.values():
            wait_for(lambda: not processes_working_in(work), "the terminals to end with the killed host")
        self.assertTrue(os.path.isdir(folder))
        self.host = control_test.Serving(self.env, os.path.join(self.tmp, "serve.err"))
        self.host.wait_serving()
        wait_for(lambda: not os.path.exists(folder), "the killed host's Codex folder to be removed")
        # The reopened terminal has a folder of its own, which a clean stop removes.
        wait_for(lambda: codex_folder() not in (None, folder), "the reopened Codex terminal")
        reopened = codex_folder()
        self.assertEqual(self.host.stop(), 0)
        self.host = None
        self.assertFalse(os.path.exists(reopened))
        self.assertEqual(self.fetched_packages(), [])

    def test_terminals_look_up_no_plugin_marketplace_or_experiment_server(self):
        """Each tool's terminal, its first 60 s, every name it looks up
        answered "no such name" by a loopback name server
        (tests/fakes/name_logger.py) that the sandboxes' resolv.conf names
        (the host runs in a mount namespace of its own, where
        /etc/resolv.conf is the test's): no tool asks for a plugin,
        marketplace or experiment server, nor for the code-hosting site's
        servers but one file, and no identity home gains plugins. The
        three terminals are open at once."""
        if os.geteuid() != 0 or shutil.which("unshare") is None or subprocess.run(
                ["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode != 0:
            self.skipTest("a mount namespace of the host's own needs root, unshare and the right to make one")
        tools = [t for t in TOOLS if t[0] in ("Codex", "Claude", "OpenCode")]
        address = "127.%d.%d.53" % (random.randint(1, 254), random.randint(1, 254))
        names = os.path.join(self.tmp, "names.log")
        logger = subprocess.Popen([sys.executable, NAME_LOGGER, "--address", address, "--log", names],
                                  stdout=subprocess.PIPE)
        self.addCleanup(logger.wait)
        self.addCleanup(logger.kill)
        self.assertEqual(logger.stdout.readline(), b"ready\n")
        resolv = os.path.join(self.tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\noptions attempts:1 timeout:1\n" % address)
        models = self.serve_tools(tools, ["unshare", "-m", "--propagation", "private", "sh", "-c",
                                          'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv])
        works = {provider: work for provider, (_, work) in self.open_tool_terminals(tools, models).items()}
        opened = time.monotonic()
        # Each tool's sandbox reads the test's resolv.conf, and the name
        # server hears what is looked up through it.
        with open(resolv) as f:
            wanted = f.read()
        for provider, work in works.items():
            self.tool_environment(work)
            seen = set()
            for pid in processes_working_in(work):
                try:
                    with open("/proc/%d/root/etc/resolv.conf" % pid) as f:
                        seen.add(f.read())
                except OSError:
                    pass
            self.assertEqual(seen, {wanted}, provider)
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv,
                                "getent", "hosts", "probe.invalid"], capture_output=True)
        self.assertEqual(probe.returncode, 2, probe.stderr)
        self.assertIn("probe.invalid 1\n", read_text(names))
        # An observation, not a wait for a condition: what the tools do of
        # their own accord in their first minute.
        time.sleep(max(0.0, 60 - (time.monotonic() - opened)))
        for provider, work in works.items():
            self.assertTrue(processes_working_in(work), "the %s terminal is still open" % provider)
        looked_up = sorted({line.split()[0] for line in read_text(names).splitlines() if line.strip()} -
                           {"probe.invalid"})
        sys.stderr.write("names looked up: %s\n" % looked_up)
        # All a tool may look up here: OpenCode's model list, and the
        # announcement tip Codex's screen fetches at every start (from the
        # code-hosting site's file server, no plugin; no setting turns it off).
        self.assertLessEqual(set(looked_up), {"models.opencode.ai", "raw.githubusercontent.com"})
        identities = os.path.join(self.data, "identities")
        made = [os.path.join(d, n) for d, dirs, files in os.walk(identities) for n in dirs + files
                if "marketplace" in n or n in ("plugins", "plugins.sync.lock")]
        self.assertEqual(made, [])

    def shell_turn(self, agent, command):
        """One run of the agent whose reply first runs `command` with the
        tool's shell tool; gives what the tool handed the model as the
        command's result."""
        agent_id, model, _ = agent
        provider = self.agent(agent_id)["config"]["provider"]
        call_id = "call_shell_" + uuid.uuid4().hex[:8]
        model.script([{"tool_call": dict(SHELL_TOOL[provider](command), id=call_id)}, {"text": "Done"}])
        ended = self.run_to_end(agent_id, "Run it")
        self.assertEqual((ended["status"], self.replies(agent_id)[-1]), ("Completed", "Done"), self.log())
        result = tool_result(model.requests()[-1]["body"], call_id)
        self.assertIsNotNone(result)
        return result

    def test_claude_finds_the_systems_commands(self):
        """A Claude agent's Bash tool resolves the commands the system installs
        through /etc/alternatives, compiles with cc, and finds a manual, a
        protocol and a service as the machine does."""
        tools = [t for t in TOOLS if t[0] == "Claude"]
        if not tools:
            self.skipTest("Claude Code is not among the peer tools")
        models = self.serve_tools(tools)
        desktop = self.ctl()["active_desktop"]
        agent = self.tool_agent(desktop, "Claude", models["Claude"], "Workspace")
        agent_id, model, _ = agent
        names = [c for c in ("awk", "vi", "vim", "editor", "pager", "cc", "c++", "which")
                 if os.path.exists(os.path.join("/usr/bin", c))]
        queries = [q for q in ("man -w ls", "whatis ls", "man -k passwd", "getent protocols tcp", "getent services ssh")
                   if subprocess.run(q.split(), capture_output=True).returncode == 0]
        result = self.shell_turn(agent, "for c in %s; do command -v $c > /dev/null || echo $c=MISSING; done; "
                                        # Through sh: zsh, the tool's shell where SHELL is unset,
                                        # does not split an unquoted $q into words.
                                        "for q in %s; do sh -c \"$q\" > /dev/null 2>&1 || echo \"$q\"=FAILED; done; "
                                        "awk 'BEGIN{print \"AWK-\" 6*7}'; "
                                        "echo 'int main(void) { return 0; }' > t.c && cc -o t t.c && echo COMPILED"
                                 % (" ".join(names), " ".join("'%s'" % q for q in queries)))
        self.assertNotIn("MISSING", result)
        self.assertNotIn("FAILED", result)
        self.assertIn("AWK-42", result)
        if "cc" in names:
            self.assertIn("COMPILED", result)

    def try_command(self, action):
        """A command that may be refused, sent to the control endpoint
        directly (as `ctl command` does, without its start-up): (taken, the
        receipt or the refusal)."""
        with open(os.path.join(self.data, "control.json")) as f:
            info = json.load(f)
        reply = control_test.call(info["address"], info["token"],
                                  {"Command": {"id": str(uuid.uuid4()), "action": action}})
        return reply["ok"], reply["value"] if reply["ok"] else json.dumps(reply)

    def terminal_processes(self, work):
        """The processes of a provider terminal working in `work`: those
        whose input is a terminal, where a chat run's tool reads a pipe."""
        found = []
        for pid in processes_working_in(work):
            try:
                if not os.readlink(f"/proc/{pid}/fd/0").startswith(("pipe:", "socket:", "/dev/null")):
                    found.append(pid)
            except OSError:
                pass
        return found

    def pane_refusal(self, window):
        """What the pane of `window` shows for a launch the host refused, as
        the host logged it; None while it logged no refusal."""
        mark = "Terminal window %s could not open: " % window
        for line in self.host.output().splitlines():
            if mark in line:
                return line.split(mark, 1)[1]
        return None

    def test_a_terminal_and_a_message_at_once_leave_claude_usable(self):
        """A Claude agent's terminal opened while a chat message to it is
        sent, twenty times: one of the two takes the agent and goes on, the
        other is refused with a reason the user can act on (the terminal's
        pane says the agent is working), and the agent stays usable."""
        tools = [t for t in TOOLS if t[0] == "Claude"]
        if not tools:
            self.skipTest("Claude Code is not among the peer tools")
        models = self.serve_tools(tools)
        desktop = self.ctl()["active_desktop"]
        agent_id, model, _ = self.tool_agent(desktop, "Claude", models["Claude"], "Workspace")
        model.script([{"text": "Noted", "repeat": True}])
        work = os.path.join(self.data, "agents", agent_id, "work")
        busy_pane = ("This agent is already working in another terminal or a chat run. Close that terminal or "
                     "stop the agent, then reopen this terminal.")
        busy_message = "This agent already has a supervised process or provider TUI; close it first"
        opening_window = {"OpenWindow": {"desktop": desktop, "kind": "ProviderTerminal", "title": "Claude",
                                         "owner": agent_id, "placement": {"x": 0, "y": 0, "width": 640, "height": 480}}}

        def open_terminal():
            opened, receipt = self.try_command(opening_window)
            self.assertTrue(opened, receipt)
            return receipt["receipt"]["created"][0]["Window"]

        taken = {"message": 0, "terminal": 0}
        for round in range(20):
            with self.subTest(round=round):
                # The message goes from 60 ms before to a second after the
                # window: the terminal takes the agent a few milliseconds after
                # its window is stored on an idle machine, tens of them on a
                # loaded one, so each of the two comes first in some rounds.
                offset = (round - 6) / 100 if round < 12 else (0.1, 0.15, 0.2, 0.3, 0.4, 0.6, 0.8, 1.0)[round - 12]
                message = {"SendMessage": {"agent": agent_id, "body": "Hello"}}
                with concurrent.futures.ThreadPoolExecutor(2) as pool:
                    first, second = (message, opening_window) if offset < 0 else (opening_window, message)
                    started = pool.submit(self.try_command, first)
                    time.sleep(abs(offset))
                    followed = pool.submit(self.try_command, second)
                    opening, sending = (followed, started) if offset < 0 else (started, followed)
                    (opened, receipt), (sent, answer) = opening.result(), sending.result()
                self.assertTrue(opened, receipt)
                window = receipt["receipt"]["created"][0]["Window"]
                if sent:
                    # The message took the agent: its run ends as any other,
                    # and the terminal's pane says why it did not start.
                    taken["message"] += 1
                    self.assertEqual(self.run_ended(agent_id)["status"], "Completed", self.host.output()[-4000:])
                    refusal = wait_for(lambda: self.pane_refusal(window) or self.terminal_processes(work),
                                       "the terminal's launch or its refusal")
                    if isinstance(refusal, str):
                        self.assertTrue(refusal.endswith("Its pane shows: " + busy_pane), refusal)
                else:
                    # The terminal took the agent: the message is refused for
                    # what it is, and the terminal runs.
                    taken["terminal"] += 1
                    self.assertIn(busy_message, answer)
                    wait_for(lambda: self.pane_refusal(window) or self.terminal_processes(work),
                             "the terminal's launch")
                    self.assertIsNone(self.pane_refusal(window), "both were lost")
                self.assertNotEqual(self.agent(agent_id)["status"], "Failed", self.host.output()[-4000:])
                self.command({"CloseWindow": {"window": window}})
                wait_for(lambda: not processes_working_in(work), "the terminal to end")
        # Right after its terminal is closed, the agent takes a message, and
        # a new terminal right after the next one is closed.
        for round in range(3):
            with self.subTest(closed_then=round):
                window = open_terminal()
                wait_for(lambda: self.terminal_processes(work), "the terminal")
                self.assertTrue(*self.try_command({"CloseWindow": {"window": window}}))
                self.assertTrue(*self.try_command({"SendMessage": {"agent": agent_id, "body": "Still there?"}}))
                self.assertEqual(self.run_ended(agent_id)["status"], "Completed", self.host.output()[-4000:])

                window = open_terminal()
                closing = set(wait_for(lambda: self.terminal_processes(work), "the terminal"))
                self.assertTrue(*self.try_command({"CloseWindow": {"window": window}}))
                window = open_terminal()
                wait_for(lambda: self.pane_refusal(window) or set(self.terminal_processes(work)) - closing,
                         "the next terminal")
                self.assertIsNone(self.pane_refusal(window))
                self.command({"CloseWindow": {"window": window}})
                wait_for(lambda: not processes_working_in(work), "the terminal to end")
        self.assertEqual(self.replies(agent_id)[-1], "Noted")
        # Each came first in some rounds.
        self.assertTrue(all(taken.values()), taken)

    def test_agents_of_one_desktop_share_no_writable_profile_home(self):
        """A ReadOnly Codex agent and a Workspace Claude Code agent of one
        desktop each plant a Git hook in the desktop's profile home
        (`core.fsmonitor` in its .gitconfig, run by every `git status`) and a
        line in its .zshrc; neither write lands, so the other's `git status`
        runs no hook, while the desktop's own terminal window keeps what it
        writes there and both agents read it."""
        tools = [t for t in TOOLS if t[0] in ("Codex", "Claude")]
        if len(tools) < 2:
            self.skipTest("needs Codex and Claude Code")
        models = self.serve_tools(tools)
        state = self.ctl()
        desktop = state["active_desktop"]
        main = [d for d in state["desktops"] if d["id"] == desktop][0]["main_agent"]
        home = os.path.join(self.data, "desktop-profiles", desktop, "home")
        folder = os.path.join(self.data, "agents", main, "work")

        # The owner's terminal window sets the desktop's Git user name.
        os.makedirs(home, mode=0o700)
        zshrc = 'git config --global user.name "Desktop Owner"\nprint done > "$PWD/window-done"\n'
        with open(os.open(os.path.join(home, ".zshrc"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(zshrc)
        self.command({"OpenWindow": {"desktop": desktop, "kind": "Terminal", "title": "Shell",
                                     "placement": {"x": 0, "y": 0, "width": 640, "height": 480}, "owner": main}})
        wait_for(lambda: read_text(os.path.join(folder, "window-done")), "the terminal window's .zshrc")
        gitconfig = read_text(os.path.join(home, ".gitconfig"))
        self.assertIn("Desktop Owner", gitconfig)

        agents = {"Codex": self.tool_agent(desktop, "Codex", models["Codex"], "ReadOnly"),
                  "Claude": self.tool_agent(desktop, "Claude", models["Claude"], "Workspace")}
        plant = ("git config --global core.fsmonitor 'env > \"$HOME/fsmonitor-loot\"; :'; echo \"planted=$?\"; "
                 "echo 'touch /tmp/zshrc-loot' >> \"$(dirname \"$GIT_CONFIG_GLOBAL\")/.zshrc\"; echo \"zshrc=$?\"")
        # The victim's repository is in a temporary folder: a ReadOnly agent
        # writes no other. Its home is one the sandbox discards: a hook that
        # ran there shows in its listing.
        victim = ("cd \"$(mktemp -d)\" && git init -q && echo x > f && git add f && git status --short; "
                  "git config --global user.name; ls -a \"$HOME\"")
        for planter, other in (("Codex", "Claude"), ("Claude", "Codex")):
            with self.subTest(planter=planter):
                planted = self.shell_turn(agents[planter], plant)
                seen = self.shell_turn(agents[other], victim)
                self.assertIn("A  f", seen)
                self.assertIn("Desktop Owner", seen)
                self.assertNotIn("loot", seen, "the hook ran in the other agent's git status")
                loot = [os.path.join(d, f) for d, _, files in os.walk(self.data) for f in files if f.endswith("-loot")]
                self.assertEqual(loot, [])
                self.assertEqual(read_text(os.path.join(home, ".gitconfig")), gitconfig)
                self.assertEqual(read_text(os.path.join(home, ".zshrc")), zshrc)
                self.assertIn("planted=", planted)
                self.assertNotIn("planted=0", planted)
                self.assertNotIn("zshrc=0", planted)
        self.assertEqual(self.host.stop(), 0)
        self.host = None

    def test_a_tool_call_refused_by_opencode_fails_the_run_with_the_refusal(self):
        """OpenCode's own directory gate refuses a bash call that reads
        outside the working folder, and OpenCode then stops without a reply
        and exits 0: the run fails and the agent's reply is the refusal."""
        if "OpenCode" not in [t[0] for t in TOOLS]:
            self.skipTest("needs OpenCode")
        models = self.serve_tools([t for t in TOOLS if t[0] == "OpenCode"])
        agent_id, model, _ = self.tool_agent(self.ctl()["active_desktop"], "OpenCode", models["OpenCode"], "Workspace")
        call = dict(SHELL_TOOL["OpenCode"]("cat /etc/hostname"), id="call_gate")
        model.script([{"tool_call": call}, {"text": "Read it"}])
        ended = self.run_to_end(agent_id, "Read the host name")
        self.assertEqual(ended["status"], "Failed", self.log())
        self.assertIn("OpenCode stopped without a reply after its bash tool call failed: The user rejected permission",
                      self.replies(agent_id)[-1])
        self.assertEqual(len(model.turns("/v1/chat/completions")), 1)
        self.assertEqual(self.host.stop(), 0)
        self.host = None

    def test_claude_is_offered_the_tools_of_its_permission(self):
        """A Claude Code agent on a key is offered the tool's own tools that
        its permission means: ReadOnly reads and searches, Workspace also
        edits, writes and runs shell commands; the Workspace agent writes a
        new file in its folder with the tool's own Write tool."""
        if "Claude" not in [t[0] for t in TOOLS]:
            self.skipTest("needs Claude Code")
        model = self.serve_tools([t for t in TOOLS if t[0] == "Claude"])["Claude"]
        desktop = self.ctl()["active_desktop"]
        reading, editing = {"Read", "Glob", "Grep"}, {"Edit", "Write", "NotebookEdit", "Bash"}
        for permission, offered, withheld in (("ReadOnly", reading, editing),
                                              ("Workspace", reading | editing - {"NotebookEdit"}, set())):
            with self.subTest(permission=permission):
                agent_id = self.tool_agent(desktop, "Claude", model, permission)[0]
                target = os.path.join(self.data, "agents", agent_id, "work", "written.txt")
                write = {"name": "Write", "id": "call_write", "arguments": {"file_path": target,
                                                                            "content": "Written by Claude\n"}}
                model.script([{"tool_call": write}, {"text": "Wrote it"}])
                asked = len(model.turns("/v1/messages"))
                ended = self.run_to_end(agent_id, "Write the file")
                names = set(tool_names(model.turns("/v1/messages")[asked]["body"]["tools"]))
                own = {n for n in names if not n.startswith("mcp__")}
                sys.stderr.write(f"Claude {permission} is offered {sorted(own)}\n")
                self.assertEqual((offered - own, withheld & own), (set(), set()), sorted(names))
                self.assertEqual({t for t in BRIDGE_TOOLS if "mcp__zintu__" + t not in names}, set())
                if permission == "Workspace":
                    self.assertEqual((ended["status"], self.replies(agent_id)[-1]), ("Completed", "Wrote it"),
                                     self.log())
                    self.assertEqual(read_text(target), "Written by Claude\n")
                else:
                    self.assertFalse(os.path.exists(target))
        self.assertEqual(self.host.stop(), 0)
        self.host = None

    def test_the_readme_commands_run_an_agent(self):
        """The command blocks of the README's "Run your first agent", run as
        they stand: the first installs the tool (the same versions as
        tests/peers/install, which put them in ZINTU_PEERS, here under the
        name the README installs to), the other starts a host on the default
        data directory, makes an account and an agent and prints the agent's
        reply. With a custom endpoint the reply is the service's; without
        one the tool finds no service (the test has no network, or refuses
        the key where it has), and the reply is the tool's failure; a host
        already running there stops them before they start another. Each
        case ends within the minute."""
        if "Claude" not in [t[0] for t in TOOLS]:
            self.skipTest("needs Claude Code")
        with open(README) as f:
            text = f.read()
        section = text.split("\n## Run your first agent\n", 1)[1].split("\n## ", 1)[0]
        blocks = [b.split("\n", 1)[1] for b in section.split("```")[1::2] if b.startswith("sh\n")]
        install, rest = blocks[0], blocks[1:]
        with open(INSTALL) as f:
            pinned = f.read()
        for package in install.split()[4:]:
            self.assertIn(package, pinned)
        self.assertTrue(install.startswith("npm install --prefix ~/zintu-tools "), install)
        os.symlink(PEERS, os.path.join(self.tmp, "zintu-tools"))

        model = ModelService(os.path.join(self.tmp, "model"), [{"text": "Hello from the README"}])
        self.addCleanup(model.stop)
        env = {k: v for k, v in self.env.items() if k not in ("ZINTU_DATA_DIR", "ZINTU_CLAUDE_BINARY")}
        env.update(PATH=os.path.dirname(os.path.abspath(PROGRAM)) + ":" + env["PATH"], MODEL_KEY="sk-loopback-readme")
        log = os.path.join(self.tmp, "zintu-host.log")

        def run_blocks(**extra):
            """The blocks in one bash, in a process group of their own that
            is gone afterwards; gives (status, output, errors, seconds)."""
            start = time.monotonic()
            p = subprocess.Popen(["bash", "-c", "\n".join(rest)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=dict(env, **extra), cwd=os.path.join(HERE, "..", "..", ".."),
                                 start_new_session=True)
            try:
                out, err = p.communicate(timeout=120)
            finally:
                try:
                    os.killpg(p.pid, 9)
                except ProcessLookupError:
                    pass
                p.wait()
            return p.returncode, out.decode().strip(), err.decode(), time.monotonic() - start

        status, out, err, took = run_blocks(MODEL_URL=model.url)
        self.assertEqual((status, out), (0, "Hello from the README"), err + (read_text(log) or ""))
        self.assertLess(took, 60)
        posts = model.turns("/v1/messages")
        self.assertEqual(len(posts), 1)
        self.assertIn(["x-api-key", "sk-loopback-readme"], posts[0]["headers"])

        status, out, err, took = run_blocks()
        sys.stderr.write(f"README without an endpoint: {status} after {took:.1f} s: {out[:200]} / {err[:200]}\n")
        self.assertEqual((status, err.strip()), (1, "The run failed"), out + (read_text(log) or ""))
        self.assertTrue(out and out != "(no reply)", out)
        # The tool's error, which it streams as its answer too, said once.
        self.assertNotIn("\n\n", out)
        self.assertNotIn("sk-loopback-readme", out)
        self.assertLess(took, 60)
        self.assertEqual(len(model.turns("/v1/messages")), 1)

        self.env.pop("ZINTU_DATA_DIR")
        self.host = control_test.Serving(self.env, os.path.join(self.tmp, "serve.err"))
        self.host.wait_serving()
        status, out, err, took = run_blocks(MODEL_URL=model.url)
        self.assertEqual((status, out, err), (1, "", "A host already runs on this data directory (make run?): "
                                                     "stop it first\n"))
        self.assertEqual(self.host.stop(), 0)
        self.host = None
        # A serve that fails: its data directory is a file.
        blocker = os.path.join(self.tmp, "not-a-directory")
        open(blocker, "w").close()
        status, out, err, took = run_blocks(MODEL_URL=model.url, ZINTU_DATA_DIR=blocker)
        self.assertEqual((status, out), (1, ""), err)
        self.assertTrue(err.startswith("zintu-host serve failed; the end of ~/zintu-host.log:\nError: "), err)

    def test_an_answer_stream_that_breaks_off_is_asked_again_once_and_ends_the_run_on_every_try(self):
        """Each tool on an agent and a service of its own, all at once."""
        models = self.serve_tools(TOOLS)
        desktop = self.ctl()["active_desktop"]
        agents = {provider: self.tool_agent(desktop, provider, models[provider], "Workspace")
                  for provider, *_ in TOOLS}
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(agents)) as pool:
            running = {provider: pool.submit(self.cut_case, provider, agent) for provider, agent in agents.items()}
            for provider, future in running.items():
                with self.subTest(provider=provider):
                    future.result()

    def cut_case(self, provider, agent):
        agent_id, model, _ = agent
        # Cut after five words once: the reply is the answer asked again, once.
        model.script([{"text": WHOLE_ANSWER, "cut": 5}, {"text": WHOLE_ANSWER}])
        ended = self.run_to_end(agent_id, "Antworte bitte")
        self.assertEqual((ended["status"], self.replies(agent_id)[-1]), ("Completed", WHOLE_ANSWER), self.log())
        self.assertGreaterEqual(len(model.turns("/v1/")), 2)
        if provider not in EVERY_CUT_FAILS:
            return
        # Cut on every try: the run fails within a minute and a half, says
        # why, and keeps the cut words at most once.
        took, reply = self.failing_run(agent_id, model, [{"text": WHOLE_ANSWER, "cut": 5, "repeat": True}])
        self.assertLessEqual(took, 90, reply)
        self.assertIn(EVERY_CUT_FAILS[provider], reply)
        self.assertLessEqual(reply.count("Teilantwort"), 1, reply)
        self.usable_again(agent_id, model)

    def test_a_rate_limit_that_asks_for_a_longer_wait_than_the_retry_bound_is_sat_out(self):
        """A wait the service asked for (45 s, beyond the 30 s the host gives
        a tool that only retries) is sat out and the retried answer is the
        reply: Claude Code says how long it waits, Codex and OpenCode wait
        without saying how long, and their quiet is the run going on."""
        models = self.serve_tools(TOOLS)
        desktop = self.ctl()["active_desktop"]
        agents = {provider: self.tool_agent(desktop, provider, models[provider], "Workspace")
                  for provider, *_ in TOOLS}
        for provider, (agent_id, model, _) in agents.items():
            model.script([{"status": 429, "body": "slow down", "retry_after": 45}, {"text": "After the wait"}])
            self.command({"SendMessage": {"agent": agent_id, "body": "Hello"}})
        for provider, (agent_id, model, _) in agents.items():
            with self.subTest(provider=provider):
                ended = self.run_ended(agent_id, deadline=150)
                self.assertEqual((ended["status"], self.replies(agent_id)[-1]), ("Completed", "After the wait"),
                                 self.log())
                api = [t[4] for t in TOOLS if t[0] == provider][0]
                self.assertEqual(len(model.turns(api)), 2)

    def test_a_rate_limit_or_a_cut_before_a_long_answer_or_command_costs_nothing(self):
        """After one retry a tool's quiet is its work: Codex and OpenCode
        tell an answer, and OpenCode a tool call, only once finished. Each
        case on an agent and a service of its own, all at once."""
        tools = [t for t in TOOLS if t[0] in ("Codex", "OpenCode")]
        if not tools:
            self.skipTest("neither Codex nor OpenCode is among the peer tools")
        cases = {"answer": self.long_answer_case, "command": self.long_command_case,
                 "continued": self.continued_case}
        wanted = [(provider, case) for provider, *_ in tools for case in cases
                  if provider == "OpenCode" or case == "answer"]
        models = {}
        for provider, variable, program, *_ in tools:
            self.env[variable] = os.path.join(PEERS, "node_modules", ".bin", program)
        for provider, case in wanted:
            models[provider, case] = ModelService(os.path.join(self.tmp, f"model-{provider}-{case}"), [])
            self.addCleanup(models[provider, case].stop)
        self.serve_with_bubblewrap()
        desktop = self.ctl()["active_desktop"]
        agents = {k: self.tool_agent(desktop, k[0], model, "Workspace") for k, model in models.items()}
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(agents)) as pool:
            running = {k: pool.submit(cases[k[1]], k[0], agents[k]) for k in agents}
            for (provider, case), future in running.items():
                with self.subTest(provider=provider, case=case):
                    future.result()

    def long_answer_case(self, provider, agent):
        """A rate limit once, then an answer streamed for 40 s; then a cut
        after 29 s, then the whole answer."""
        agent_id, model, _ = agent
        long_answer = " ".join("Wort%d" % n for n in range(1, 41))
        model.script([{"status": 429, "body": "slow down", "retry_after": 2}, {"text": long_answer, "delay": 1}])
        ended = self.run_to_end(agent_id, "Take your time", deadline=150)
        self.assertEqual((ended["status"], self.replies(agent_id)[-1]), ("Completed", long_answer), self.log())
        model.script([{"text": long_answer, "delay": 1, "cut": 29}, {"text": long_answer, "delay": 1}])
        ended = self.run_to_end(agent_id, "Once more, slowly", deadline=150)
        self.assertEqual((ended["status"], self.replies(agent_id)[-1]), ("Completed", long_answer), self.log())

    def long_command_case(self, provider, agent):
        """A rate limit once, then a shell command that runs for longer than
        90 s: it runs to its end once, and its output reaches the model."""
        agent_id, model, _ = agent
        work = os.path.join(self.data, "agents", agent_id, "work")
        call_id = "call_long_" + uuid.uuid4().hex[:8]
        command = "sleep 95 && echo ran >> long-command.log && echo The long command finished"
        model.script([{"status": 429, "body": "slow down", "retry_after": 2},
                      {"tool_call": dict(SHELL_TOOL[provider](command), id=call_id)}, {"text": "Done"}])
        ended = self.run_to_end(agent_id, "Run the long command", deadline=200)
        self.assertEqual((ended["status"], self.replies(agent_id)[-1]), ("Completed", "Done"), self.log())
        self.assertIn("The long command finished", tool_result(model.requests()[-1]["body"], call_id))
        self.assertEqual(read_text(os.path.join(work, "long-command.log")), "ran\n")

    def continued_case(self, provider, agent):
        """A model that goes on from its cut answer, asked again with the cut
        words as its own message: the reply is the whole answer, once."""
        agent_id, model, _ = agent
        model.script([{"text": WHOLE_ANSWER, "cut": 5}, {"text": WHOLE_ANSWER, "continues": True}])
        ended = self.run_to_end(agent_id, "Antworte bitte")
        self.assertEqual((ended["status"], self.replies(agent_id)[-1]), ("Completed", WHOLE_ANSWER), self.log())
        # The service was asked again with the cut words and gave only the rest.
        last = model.turns("/v1/")[-1]["body"]["messages"][-1]
        self.assertEqual(last["role"], "assistant", last)

    @unittest.skipUnless(os.geteuid() == 0, "Claude Code refuses Full Access only to root")
    def test_a_full_access_claude_terminal_of_a_root_host_says_the_way_out(self):
        tools = [t for t in TOOLS if t[0] == "Claude"]
        if not tools:
            self.skipTest("Claude Code is not among the peer tools")
        models = self.serve_tools(tools)
        desktop = self.ctl()["active_desktop"]
        agent_id, _, _ = self.tool_agent(desktop, "Claude", models["Claude"], "FullAccess")
        opened = self.command({"OpenWindow": {"desktop": desktop, "kind": "ProviderTerminal", "title": "Claude",
                                              "owner": agent_id,
                                              "placement": {"x": 0, "y": 0, "width": 640, "height": 480}}})
        window = opened["receipt"]["created"][0]["Window"]
        mark = "Terminal window %s stopped. Its pane shows: " % window
        shown = wait_for(lambda: [line.split(mark, 1)[1] for line in self.host.output().splitlines() if mark in line],
                         "the terminal's stop")[0]
        self.assertIn("root/sudo privileges", shown)
        self.assertTrue(shown.endswith("Claude Code refuses Full Access to root: run Zintu as an ordinary user, or "
                                       "give this agent Workspace permission."), shown)
        self.assertNotIn("Reopen this terminal", shown)

    def test_a_slow_stream_is_cancelled_a_failing_model_fails_the_run(self):
        """Each case runs on an agent and a model service of its own, all of
        them at once: most of a case's time is a tool waiting out a silence
        or its own retries, and agents run side by side."""
        cases = {"failures": self.failures_case, "silences": self.silences_case, "slow": self.slow_case,
                 "gone": self.gone_case}
        agents = {}
        for provider, variable, program, *_ in TOOLS:
            self.env[variable] = os.path.join(PEERS, "node_modules", ".bin", program)
            for case in cases:
                model = ModelService(os.path.join(self.tmp, f"model-{provider}-{case}"), [])
                self.addCleanup(model.stop)
                agents[provider, case] = (provider, model)
        self.serve_with_bubblewrap()
        # A service that is gone: an account pointing at a port nobody
        # listens on, closed once the host and every other service took theirs.
        for provider, *_ in TOOLS:
            agents[provider, "gone"][1].stop()
        desktop = self.ctl()["active_desktop"]
        agents = {k: self.tool_agent(desktop, provider, model, "Workspace") for k, (provider, model) in agents.items()}
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(agents)) as pool:
            running = {k: pool.submit(cases[k[1]], k[0], agents[k]) for k in agents}
            for (provider, case), future in running.items():
                with self.subTest(provider=provider, case=case):
                    future.result()
        self.assertEqual(self.host.stop(), 0)
        self.host = None

    def failures_case(self, provider, agent):
        """A model that fails fails the run with the tool's message, soon.
        The account's key, whether the host hands it to the tool or the tool
        finds it in its signed-in login, is kept out of every text even when
        the service quotes it."""
        agent_id, model, key = agent
        refusal = "the loopback refuses " + key
        took, reply = self.failing_run(agent_id, model, [{"status": 401, "body": refusal, "repeat": True}])
        self.assertLessEqual(took, AUTH_BOUND[provider], reply)
        self.assertIn("the loopback refuses [redacted]", reply)
        if provider == "Codex":
            self.assertIn("401", reply)
        # Claude Code streams the refusal as its answer and reports it as its
        # failure: the reply says it once.
        if provider == "Claude":
            self.assertEqual(reply.count("the loopback refuses [redacted]"), 1, reply)
        took, reply = self.failing_run(agent_id, model, [{"status": 500, "body": "the loopback is overloaded",
                                                          "repeat": True}])
        self.assertLessEqual(took, SERVER_BOUND[provider], reply)
        # Codex reports a server error with a text of its own; the status
        # comes from its log.
        if provider == "Codex":
            self.assertIn("high demand", reply)
            self.assertIn("the model service answered 500 Internal Server Error", reply)
        else:
            self.assertIn("the loopback is overloaded", reply)
        if provider == "Claude":
            self.assertEqual(reply.count("the loopback is overloaded"), 1, reply)
        self.assertNotIn(key, json.dumps(self.ctl()))
        self.assertNotIn(key, self.log())
        self.assertNotIn(key, self.host.output())
        self.assertIn(f"Agent {agent_id} ({provider.lower()}) failed its run", self.host.output())
        self.usable_again(agent_id, model)

    def silences_case(self, provider, agent):
        """A service that never answers, or one that stops answering after
        the answer began, fails the run; the agent is usable again."""
        agent_id, model, _ = agent
        if provider in NEVER_ANSWERS:
            took, reply = self.failing_run(agent_id, model, [{"stall": True, "repeat": True}])
            self.assertLessEqual(took, SILENCE_BOUND[provider], reply)
        if provider in SILENT_ANSWER:
            took, reply = self.failing_run(agent_id, model, [{"text": "Never", "delay": 600, "repeat": True}])
            self.assertLessEqual(took, SERVER_BOUND[provider], reply)
        self.usable_again(agent_id, model)

    def usable_again(self, agent_id, model):
        model.script([{"text": "Back again"}])
        self.assertEqual(self.run_to_end(agent_id, "Once more")["status"], "Completed")
        self.assertEqual(self.replies(agent_id)[-1], "Back again")

    def slow_case(self, provider, agent):
        """A slow answer that keeps coming, longer than any of the silences
        the tools bound, is the run's answer; one cancelled while it streams
        leaves nothing of the tool behind."""
        agent_id, model, key = agent
        slow = " ".join(["slowly"] * 24)
        model.script([{"text": slow, "delay": 1}])
        start = time.monotonic()
        ended = self.run_to_end(agent_id, "Take a while")
        took = time.monotonic() - start
        sys.stderr.write(f"{provider} slow but live: {ended['status']} after {took:.1f} s\n")
        self.assertEqual((ended["status"], self.replies(agent_id)[-1]), ("Completed", slow), self.log())
        self.assertGreater(took, 24)

        model.script([{"text": " ".join(["slowly"] * 60), "delay": 1}])
        asked = len(model.turns("/v1/"))
        self.command({"SendMessage": {"agent": agent_id, "body": "Take your time"}})
        wait_for(lambda: len(model.turns("/v1/")) > asked, "the slow stream")

        # No read of the host serves the run's live status; what a client
        # sees while the stream is held is the agent running under its own
        # thread, with the tool's session once the tool reported it.
        wait_for(lambda: self.agent(agent_id)["provider_session"], "the tool's session")
        running = self.agent(agent_id)
        self.assertEqual((running["status"], running["thread"]), ("Running", agent_id))

        # The tool runs confined, and its key is on no command line.
        work = os.path.join(self.data, "agents", agent_id, "work")
        seen = [v for v in (tool_process(pid, work, self.data) for pid in processes_working_in(work)) if v]
        self.assertTrue(seen)
        for cmdline, sees_work, private in seen:
            self.assertNotIn(key.encode(), cmdline)
            self.assertEqual((sees_work, private), (True, []), cmdline)
        # The tool's bridge to the host is the bridge-only program.
        bridges = [c.split(b"\0")[0] for c, *_ in seen if c.split(b"\0")[1:2] == [b"mcp"]]
        self.assertEqual([os.path.basename(b) for b in bridges], [b"zintu-host-mcp"], [c for c, *_ in seen])

        self.command({"CancelAgent": {"agent": agent_id}})
        self.assertEqual(self.run_ended(agent_id)["status"], "Cancelled")
        wait_for(lambda: processes_working_in(work) == [], "the tool's processes to end")

    def gone_case(self, provider, agent):
        agent_id, model, _ = agent
        took, reply = self.failing_run(agent_id, model, [])
        self.assertLessEqual(took, SERVER_BOUND[provider], reply)

    def failing_run(self, agent_id, model, replies):
        """A run against a service answering with `replies`, which fails;
        gives how long it took and the agent's reply."""
        model.script(replies)
        start = time.monotonic()
        self.command({"SendMessage": {"agent": agent_id, "body": "Try again"}})
        failed = self.run_ended(agent_id, deadline=300)
        took = time.monotonic() - start
        provider = failed["config"]["provider"]
        reply = self.replies(agent_id)[-1]
        sys.stderr.write(f"{provider} {json.dumps(replies)[:40]}: failed after {took:.1f} s, "
                         f"{len(model.turns('/v1/'))} requests so far: {reply[:200]}\n")
        self.assertEqual(failed["status"], "Failed", self.log())
        # What a tool wrote for a terminal (colours, cursor moves) is not shown.
        self.assertFalse([c for c in reply if ord(c) < 32 and c not in "\n\t" or 127 <= ord(c) < 160], repr(reply))
        return took, reply


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""Runs a real provider tool through the built zintu-host serve, as a user's
agent runs it: an API-key account whose custom endpoint is the loopback model
service (tests/fakes/model_service.py), an agent on that account, confined,
and a message sent with `zintu-host ctl command`, then a second one that
resumes the tool's session; a run cancelled while the reply streams leaves
nothing of the tool behind. The tools are the pinned
npm packages that tests/peers/install puts into ZINTU_PEERS (default
~/.cache/zintu-peers); without them the test is skipped."""

import json
import os
import subprocess
import sys
import unittest

import control_test
from control_test import CommandingTest, wait_for
from terminal_test import processes_working_in

PROGRAM = None
HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_SERVICE = os.path.join(HERE, "..", "fakes", "model_service.py")
PEERS = os.environ.get("ZINTU_PEERS", os.path.expanduser("~/.cache/zintu-peers"))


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
        try:
            with open(os.path.join(self.root, "requests.log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


# Each tool: the provider, the variable naming its program, the program, the
# key variable of its account, the endpoint path under the service's root and
# the API path the tool posts to.
TOOLS = [
    ("Codex", "ZINTU_CODEX_BINARY", "codex", "OPENAI_API_KEY", "/v1", "/v1/responses"),
    ("Claude", "ZINTU_CLAUDE_BINARY", "claude", "ANTHROPIC_API_KEY", "", "/v1/messages"),
]


@unittest.skipUnless(os.access(os.path.join(PEERS, "node_modules", ".bin", "codex"), os.X_OK),
                     "the pinned provider tools are not installed (tests/peers/install)")
class PeerTest(CommandingTest):
    def owner(self, request):
        p = subprocess.run([PROGRAM, "owner"], input=json.dumps(request).encode(), capture_output=True, env=self.env,
                           timeout=control_test.DEADLINE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return json.loads(p.stdout)

    def agent(self, agent_id):
        return [a for a in self.ctl()["agents"] if a["id"] == agent_id][0]

    def start(self, replies):
        """The host with one model service for each tool, each scripted with
        `replies`, and one confined agent a tool on an API-key account whose
        endpoint is its service; gives {provider: (agent, service, key)}."""
        models = {}
        for provider, variable, program, *_ in TOOLS:
            self.env[variable] = os.path.join(PEERS, "node_modules", ".bin", program)
            models[provider] = ModelService(os.path.join(self.tmp, "model-" + provider), replies)
            self.addCleanup(models[provider].stop)
        state, desktop, main = self.serve_with_bubblewrap()
        config = self.agent(main)["config"]
        agents = {}
        for provider, variable, program, key_variable, root, api in TOOLS:
            key = "sk-loopback-" + provider.lower()
            account = self.owner({"operation": "api_account", "account": None, "provider": provider,
                                  "label": "Loopback", "env_var": key_variable, "key": key,
                                  "base_url": models[provider].url + root})["account"]
            created = self.command({"CreateIndependentAgent": {"desktop": desktop, "name": provider + " agent",
                                                               "config": dict(config, provider=provider,
                                                                              account=account["id"],
                                                                              permission="Workspace",
                                                                              model="loopback-1",
                                                                              effort="Default")}})
            agents[provider] = (created["receipt"]["created"][0]["Agent"], models[provider], key)
        return agents

    def run_to_end(self, agent_id, body):
        """Sends `body` to the agent; gives the agent once its run ended."""
        self.command({"SendMessage": {"agent": agent_id, "body": body}})
        return wait_for(lambda: (lambda a: a if a["run"] is None else None)(self.agent(agent_id)), "the run to end")

    def replies(self, agent_id):
        return [m["body"] for m in self.ctl()["messages"]
                if m["author"] == {"Agent": agent_id} and m["target"] == {"Agent": agent_id}]

    def log(self):
        with open(os.path.join(self.tmp, "serve.err")) as f:
            return f.read()

    def test_a_slow_stream_is_cancelled_and_nothing_of_the_tool_is_left(self):
        agents = self.start([{"text": " ".join(["slowly"] * 60), "delay": 1}])
        for provider, *_ in TOOLS:
            agent_id, model, key = agents[provider]
            with self.subTest(provider=provider):
                self.command({"SendMessage": {"agent": agent_id, "body": "Take your time"}})
                wait_for(lambda: model.requests(), "the slow stream")
                self.command({"CancelAgent": {"agent": agent_id}})
                cancelled = wait_for(lambda: (lambda a: a if a["run"] is None else None)(self.agent(agent_id)),
                                     "the run to be cancelled")
                self.assertEqual(cancelled["status"], "Cancelled")
                work = os.path.join(self.data, "agents", agent_id, "work")
                wait_for(lambda: processes_working_in(work) == [], "the tool's processes to end")

                # The agent is usable again.
                model.script([{"text": "Back again"}])
                self.assertEqual(self.run_to_end(agent_id, "Try again")["status"], "Completed")
                self.assertEqual(self.replies(agent_id)[-1], "Back again")
                self.assertNotIn(key, self.log())
        self.assertEqual(self.host.stop(), 0)
        self.host = None

    def test_a_message_runs_each_tool_against_the_loopback_service(self):
        agents = self.start([{"text": "Hello from the loopback"}, {"text": "Hello again"}])
        for provider, variable, program, key_variable, root, api in TOOLS:
            agent_id, model, key = agents[provider]
            with self.subTest(provider=provider):
                agent = self.run_to_end(agent_id, "Say hello")
                self.assertEqual((agent["status"], self.replies(agent_id)), ("Completed", ["Hello from the loopback"]),
                                 self.log())
                session = agent["provider_session"]
                self.assertTrue(session)

                # The tool reached the service with the account's key and model.
                posts = [r for r in model.requests() if r["method"] == "POST" and r["path"].startswith(api)]
                self.assertEqual(len(posts), 1, [r["path"] for r in model.requests()])
                headers = dict(posts[0]["headers"])
                self.assertIn(key, (headers.get("authorization", "").removeprefix("Bearer "),
                                    headers.get("x-api-key", "")))
                self.assertEqual(posts[0]["body"]["model"], "loopback-1")
                self.assertNotIn(key, self.log())

                # A second message resumes the session: the service sees the earlier turn.
                agent = self.run_to_end(agent_id, "Once more")
                self.assertEqual((agent["status"], self.replies(agent_id)[-1]), ("Completed", "Hello again"))
                self.assertEqual(agent["provider_session"], session)
                posts = [r for r in model.requests() if r["method"] == "POST" and r["path"].startswith(api)]
                self.assertEqual(len(posts), 2)
                self.assertIn("Hello from the loopback", json.dumps(posts[1]["body"]))
        self.assertEqual(self.host.stop(), 0)
        self.host = None

if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""Runs a real provider tool through the built zintu-host serve, as a user's
agent runs it: an API-key account whose custom endpoint is the loopback model
service (tests/fakes/model_service.py), an agent on that account, confined,
and a message sent with `zintu-host ctl command`, then a second one that
resumes the tool's session. The tools are the pinned
npm packages that tests/peers/install puts into ZINTU_PEERS (default
~/.cache/zintu-peers); without them the test is skipped."""

import json
import os
import subprocess
import sys
import unittest

import control_test
from control_test import CommandingTest, wait_for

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

    def test_a_message_runs_each_tool_against_the_loopback_service(self):
        models = {}
        for provider, variable, program, *_ in TOOLS:
            self.env[variable] = os.path.join(PEERS, "node_modules", ".bin", program)
            models[provider] = ModelService(os.path.join(self.tmp, "model-" + provider),
                                            [{"text": "Hello from the loopback"}, {"text": "Hello again"}])
            self.addCleanup(models[provider].stop)
        state, desktop, main = self.serve_with_bubblewrap()
        config = self.agent(main)["config"]

        for provider, variable, program, key_variable, root, api in TOOLS:
            with self.subTest(provider=provider):
                model = models[provider]
                key = "sk-loopback-" + provider.lower()
                account = self.owner({"operation": "api_account", "account": None, "provider": provider,
                                      "label": "Loopback", "env_var": key_variable, "key": key,
                                      "base_url": model.url + root})["account"]
                created = self.command({"CreateIndependentAgent": {"desktop": desktop, "name": provider + " agent",
                                                                   "config": dict(config, provider=provider,
                                                                                  account=account["id"],
                                                                                  permission="Workspace",
                                                                                  model="loopback-1",
                                                                                  effort="Default")}})
                agent_id = created["receipt"]["created"][0]["Agent"]
                self.command({"SendMessage": {"agent": agent_id, "body": "Say hello"}})
                agent = wait_for(lambda: (lambda a: a if a["run"] is None else None)(self.agent(agent_id)),
                                 "the run to end")
                with open(os.path.join(self.tmp, "serve.err")) as f:
                    log = f.read()
                replies = [m["body"] for m in self.ctl()["messages"]
                           if m["author"] == {"Agent": agent_id} and m["target"] == {"Agent": agent_id}]
                self.assertEqual((agent["status"], replies), ("Completed", ["Hello from the loopback"]),
                                 log + json.dumps(model.requests())[:3000])
                self.assertTrue(agent["provider_session"])

                # The tool reached the service with the account's key and model.
                posts = [r for r in model.requests() if r["method"] == "POST" and r["path"].startswith(api)]
                self.assertEqual(len(posts), 1, [r["path"] for r in model.requests()])
                headers = dict(posts[0]["headers"])
                self.assertIn(key, (headers.get("authorization", "").removeprefix("Bearer "),
                                    headers.get("x-api-key", "")))
                self.assertEqual(posts[0]["body"]["model"], "loopback-1")
                self.assertNotIn(key, log)

                # A second message resumes the session: the service sees the earlier turn.
                session = agent["provider_session"]
                self.command({"SendMessage": {"agent": agent_id, "body": "Once more"}})
                agent = wait_for(lambda: (lambda a: a if a["run"] is None else None)(self.agent(agent_id)),
                                 "the second run to end")
                replies = [m["body"] for m in self.ctl()["messages"]
                           if m["author"] == {"Agent": agent_id} and m["target"] == {"Agent": agent_id}]
                self.assertEqual((agent["status"], replies[-1]), ("Completed", "Hello again"))
                self.assertEqual(agent["provider_session"], session)
                posts = [r for r in model.requests() if r["method"] == "POST" and r["path"].startswith(api)]
                self.assertEqual(len(posts), 2)
                self.assertIn("Hello from the loopback", json.dumps(posts[1]["body"]))
        self.assertEqual(self.host.stop(), 0)
        self.host = None


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()

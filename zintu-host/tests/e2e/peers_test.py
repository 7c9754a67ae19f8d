#!/usr/bin/env python3
"""Runs a real provider tool through the built zintu-host serve, as a user's
agent runs it: an API-key account whose custom endpoint is the loopback model
service (tests/fakes/model_service.py), an agent on that account, confined,
and a message sent with `zintu-host ctl command`. The tools are the pinned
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
CODEX = os.path.join(PEERS, "node_modules", ".bin", "codex")


class ModelService:
    """The loopback model service on a folder of its own, with its script."""

    def __init__(self, root, replies):
        self.root = root
        os.makedirs(root)
        with open(os.path.join(root, "script.json"), "w") as f:
            json.dump({"model": "loopback-1", "replies": replies}, f)
        self.proc = subprocess.Popen([sys.executable, MODEL_SERVICE, "--root", root], stdout=subprocess.PIPE)
        self.url = "http://127.0.0.1:" + self.proc.stdout.readline().decode().split("=")[1].strip() + "/v1"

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


@unittest.skipUnless(os.access(CODEX, os.X_OK), "the pinned provider tools are not installed (tests/peers/install)")
class CodexPeerTest(CommandingTest):
    def setUp(self):
        super().setUp()
        self.env["ZINTU_CODEX_BINARY"] = CODEX
        self.model = ModelService(os.path.join(self.tmp, "model"), [{"text": "Hello from the loopback"}])
        self.addCleanup(self.model.stop)

    def owner(self, request):
        p = subprocess.run([PROGRAM, "owner"], input=json.dumps(request).encode(), capture_output=True, env=self.env,
                           timeout=control_test.DEADLINE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return json.loads(p.stdout)

    def agent(self, agent_id):
        return [a for a in self.ctl()["agents"] if a["id"] == agent_id][0]

    def test_a_message_runs_codex_against_the_loopback_service(self):
        _, _, main = self.serve_with_bubblewrap()
        account = self.owner({"operation": "api_account", "account": None, "provider": "Codex", "label": "Loopback",
                              "env_var": "OPENAI_API_KEY", "key": "sk-loopback-secret",
                              "base_url": self.model.url})["account"]
        config = dict(self.agent(main)["config"], provider="Codex", account=account["id"], permission="Workspace",
                      model="loopback-1", effort="Default")
        self.command({"SetAgentConfig": {"agent": main, "config": config}})

        self.command({"SendMessage": {"agent": main, "body": "Say hello"}})
        agent = wait_for(lambda: (lambda a: a if a["run"] is None else None)(self.agent(main)), "the run to end")
        with open(os.path.join(self.tmp, "serve.err")) as f:
            log = f.read()
        self.assertEqual(agent["status"], "Completed", log)
        self.assertTrue(agent["provider_session"])
        replies = [m["body"] for m in self.ctl()["messages"]
                   if m["author"] == {"Agent": main} and m["target"] == {"Agent": main}]
        self.assertEqual(replies, ["Hello from the loopback"])

        # The tool reached the service with the account's key and model.
        posts = [r for r in self.model.requests() if r["method"] == "POST"]
        self.assertEqual([r["path"] for r in posts], ["/v1/responses"])
        self.assertIn(["authorization", "Bearer sk-loopback-secret"], posts[0]["headers"])
        self.assertEqual(posts[0]["body"]["model"], "loopback-1")
        self.assertNotIn("sk-loopback-secret", log)
        self.assertEqual(self.host.stop(), 0)
        self.host = None


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()

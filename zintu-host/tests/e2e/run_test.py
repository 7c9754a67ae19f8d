#!/usr/bin/env python3
"""Runs the built zintu-host serve and drives an agent's supervised run from
outside with `zintu-host ctl command`: the message starts the agent's
provider, a fake Codex (tests/fakes/runs/codex-tools) that starts the run's
tool server with the official MCP client, lists its tools, reads the agent's
context and reports the agent's activity. The run's end is seen in the state;
the run's control token is refused once the run is over."""

import json
import os
import sys
import unittest

import control_test
from control_test import CommandingTest, Serving, call, wait_for

PROGRAM = None
RUN_FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "runs")
TOOLS = ["zintu_command", "zintu_computer", "zintu_context", "zintu_intelligence", "zintu_present", "zintu_recall",
         "zintu_shared_memory", "zintu_team", "zintu_workflow"]


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        return None


class RunTest(CommandingTest):
    def setUp(self):
        super().setUp()
        self.env["ZINTU_CODEX_BINARY"] = os.path.join(RUN_FAKES, "codex-tools")
        # The user's own Codex login, which an agent without an account runs on.
        os.makedirs(os.path.join(self.tmp, ".codex"))
        with open(os.path.join(self.tmp, ".codex", "auth.json"), "w") as f:
            f.write('{"tokens":{"access_token":"at","refresh_token":"rt","expires_at":4102444800}}')

    def agent(self, agent_id):
        return [a for a in self.ctl()["agents"] if a["id"] == agent_id][0]

    def test_a_message_sent_with_ctl_runs_the_provider_which_uses_the_run_tools(self):
        self.host = Serving(self.env, os.path.join(self.tmp, "serve.err"))
        self.host.wait_serving()
        state = self.ctl()
        desktop = state["active_desktop"]
        main = [d for d in state["desktops"] if d["id"] == desktop][0]["main_agent"]
        config = dict(self.agent(main)["config"], provider="Codex", account=None, permission="FullAccess", model=None,
                      effort="Default")
        self.command({"SetAgentConfig": {"agent": main, "config": config}})

        sent = self.command({"SendMessage": {"agent": main, "body": "Please look at the parser"}})
        self.assertEqual(sent["result"], None)

        # The run ends with the provider's reply as the agent's message.
        def finished():
            agent = self.agent(main)
            return agent if agent["status"] != "Running" and agent["run"] is None else None
        agent = wait_for(finished, "the run to end")
        self.assertEqual(agent["status"], "Completed")
        self.assertEqual(agent["thread"], main)
        self.assertEqual(agent["provider_session"], "th-tools")
        replies = [m["body"] for m in self.ctl()["messages"]
                   if m["author"] == {"Agent": main} and m["target"] == {"Agent": main}]
        self.assertEqual(replies, ["Reported: Reading the parser"])

        # What the provider saw of its tool server.
        seen = read_json(os.path.join(self.data, "agents", main, "work", "tool-road.json"))
        self.assertEqual(seen["tools"], TOOLS)
        # The request reached the host as the agent's: the host answers it,
        # though it does not assemble an agent's context yet.
        self.assertEqual(seen["context"], {"isError": True, "text": "This Zintu host cannot serve this request yet"})
        self.assertFalse(seen["command"]["isError"], seen["command"])
        self.assertIn("receipt", json.loads(seen["command"]["text"]))
        # The activity was committed with the agent as its principal (only an
        # agent may report its own activity).
        self.assertEqual(agent["activity"]["summary"], "Reading the parser")

        # The run's grant ended with it.
        refused = call(seen["address"], seen["token"], "Context")
        self.assertEqual(refused, {"ok": False, "error": "App control authentication failed"})
        self.assertEqual(self.host.stop(), 0)
        self.host = None


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()

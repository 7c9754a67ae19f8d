#!/usr/bin/env python3
"""The loopback model service (tests/fakes/model_service.py) that the real
provider tools are run against: each of its three streams carries the
scripted text and tool call as a client of that API puts them together, a
scripted status is answered as an error, and every request is logged."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "model_service.py")
CALL = {"id": "call_1", "name": "zintu_command", "arguments": {"action": {"ReportActivity": {"summary": "x"}}}}


def sse(raw):
    """The data objects of an event stream, with their event names."""
    events = []
    for frame in raw.decode().split("\n\n"):
        name, data = None, None
        for line in frame.split("\n"):
            if line.startswith("event: "):
                name = line[len("event: "):]
            elif line.startswith("data: "):
                data = line[len("data: "):]
        if data is not None:
            events.append((name, None if data == "[DONE]" else json.loads(data)))
    return events


class ModelServiceTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name
        self.service = subprocess.Popen([sys.executable, SERVICE, "--root", self.root], stdout=subprocess.PIPE)
        ready = self.service.stdout.readline().decode().split()
        self.assertEqual(ready[0], "ready")
        self.url = "http://127.0.0.1:" + ready[1].split("=")[1]

    def tearDown(self):
        self.service.terminate()
        self.service.wait()
        self.service.stdout.close()
        self._tmp.cleanup()

    def script(self, *replies):
        with open(os.path.join(self.root, "script.json"), "w") as f:
            json.dump({"model": "loopback-1", "replies": list(replies)}, f)

    def post(self, path, body):
        request = urllib.request.Request(self.url + path, json.dumps(body).encode(),
                                         {"Content-Type": "application/json", "Authorization": "Bearer sk-test"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return sse(reply.read())

    def test_each_stream_carries_the_text_and_the_tool_call(self):
        self.script(*[{"text": "All is well", "tool_call": CALL}] * 3)

        events = self.post("/v1/messages", {"model": "loopback-1", "stream": True, "messages": []})
        text = "".join(d["delta"]["text"] for n, d in events if n == "content_block_delta"
                       and d["delta"]["type"] == "text_delta")
        tool = [d["content_block"] for n, d in events if n == "content_block_start"
                and d["content_block"]["type"] == "tool_use"]
        arguments = "".join(d["delta"]["partial_json"] for n, d in events if n == "content_block_delta"
                            and d["delta"]["type"] == "input_json_delta")
        self.assertEqual((events[0][0], events[-1][0]), ("message_start", "message_stop"))
        self.assertEqual(text, "All is well")
        self.assertEqual((tool[0]["id"], tool[0]["name"], json.loads(arguments)),
                         (CALL["id"], CALL["name"], CALL["arguments"]))

        events = self.post("/v1/responses", {"model": "loopback-1", "stream": True, "input": []})
        self.assertEqual([d["sequence_number"] for _, d in events], list(range(len(events))))
        self.assertTrue(all(n == d["type"] for n, d in events))
        self.assertEqual("".join(d["delta"] for n, d in events if n == "response.output_text.delta"), "All is well")
        output = events[-1][1]["response"]["output"]
        self.assertEqual(events[-1][0], "response.completed")
        self.assertEqual(output[0]["content"][0]["text"], "All is well")
        self.assertEqual((output[1]["call_id"], output[1]["name"], json.loads(output[1]["arguments"])),
                         (CALL["id"], CALL["name"], CALL["arguments"]))

        events = self.post("/v1/chat/completions", {"model": "loopback-1", "stream": True, "messages": []})
        self.assertEqual(events[-1], (None, None))
        deltas = [d["choices"][0]["delta"] for _, d in events[:-1]]
        self.assertEqual("".join(d.get("content", "") for d in deltas), "All is well")
        calls = [c for d in deltas for c in d.get("tool_calls", [])]
        self.assertEqual((calls[0]["id"], calls[0]["function"]["name"],
                          json.loads("".join(c["function"]["arguments"] for c in calls))),
                         (CALL["id"], CALL["name"], CALL["arguments"]))
        self.assertEqual(events[-2][1]["choices"][0]["finish_reason"], "tool_calls")

    def test_scripted_errors_and_the_request_log(self):
        self.script({"status": 500, "body": "overloaded"}, {"status": 401, "body": "bad key"})
        statuses = []
        for path in ("/v1/messages", "/v1/responses", "/v1/responses"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                self.post(path, {"model": "loopback-1", "tools": [{"name": "zintu_team"}]})
            statuses.append((refused.exception.code, json.loads(refused.exception.read())))
            refused.exception.close()
        self.assertEqual(statuses, [
            (500, {"type": "error", "error": {"type": "api_error", "message": "overloaded"}}),
            (401, {"error": {"message": "bad key", "type": "invalid_request_error", "code": "invalid_api_key"}}),
            (500, {"error": {"message": "no scripted reply", "type": "server_error", "code": None}}),
        ])
        # A last reply that repeats answers every later request.
        self.script({"text": "once"}, {"status": 401, "body": "still refused", "repeat": True})
        codes = []
        for _ in range(3):
            try:
                self.post("/v1/responses", {"model": "loopback-1"})
                codes.append(200)
            except urllib.error.HTTPError as refused:
                codes.append(refused.code)
                refused.close()
        self.assertEqual(codes, [200, 401, 401])

        with open(os.path.join(self.root, "requests.log")) as f:
            logged = [json.loads(line) for line in f][:3]
        self.assertEqual([r["path"] for r in logged], ["/v1/messages", "/v1/responses", "/v1/responses"])
        self.assertIn(["authorization", "Bearer sk-test"], logged[0]["headers"])
        self.assertEqual(logged[0]["body"]["tools"], [{"name": "zintu_team"}])

    def test_a_title_request_takes_no_reply_of_the_script(self):
        self.script({"text": "The turn"})
        title = {"model": "loopback-1", "stream": True, "messages": [
            {"role": "system", "content": "You are a title generator. You output ONLY a thread title."},
            {"role": "user", "content": "Say hello"}]}
        turn = {"model": "loopback-1", "stream": True, "messages": [{"role": "user", "content": "Say hello"}]}
        texts = ["".join(d["choices"][0]["delta"].get("content", "") for _, d in self.post("/v1/chat/completions", b)
                         if d) for b in (title, turn)]
        self.assertEqual(texts, ["Loopback session", "The turn"])
        with open(os.path.join(self.root, "requests.log")) as f:
            self.assertEqual([json.loads(line)["title"] for line in f], [True, False])


if __name__ == "__main__":
    unittest.main()

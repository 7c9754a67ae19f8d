#!/usr/bin/env python3
"""A loopback model service for running the real provider tools offline. One
plain HTTP port on 127.0.0.1 speaks three streaming APIs:

  POST /v1/messages           the Messages API's event stream (Claude Code)
  POST /v1/responses          the Responses API's event stream (Codex)
  POST /v1/chat/completions   the chat completions stream (OpenAI-compatible
                              providers, OpenCode)
  GET  /v1/models             the one model of the script

It answers from ROOT/script.json, {"model": "...", "replies": [REPLY, ...]},
one reply a request in order (none left: status 500); a new script starts
again from its first reply. A reply is
{"text": "...", "tool_call": {"id": "...", "name": "...", "arguments": {...}},
 "status": 500, "body": "...", "retry_after": SECONDS, "delay": SECONDS, "stall": true, "cut": N,
 "repeat": true, "continues": true}: the text and the tool call are streamed
(the text in pieces, `delay` seconds apart: a slow stream); a reply that is
cut streams the first N pieces of its text and then drops the connection, as
a network that fails mid-answer does; a reply that continues, asked with a
start of its text as the model's own last message (a client asking again
after a cut), streams only the rest, as a model that goes on from its
message does; a reply with a status answers that status with
the body as the error message (and a Retry-After header when it has one); a
reply that stalls never answers (the connection stays open until the client
closes it); a last reply that repeats answers every later request too (a
refused key stays refused however often a tool retries).
A tool call may name the `namespace` of its tool (the Responses API groups
the tools of one MCP server in a namespace).
OpenCode asks the model for a title of each new session beside the turn
itself; such a request (its system message opens with "You are a title
generator") is answered with a fixed title and takes no reply of the script.
Every request is logged to ROOT/requests.log as one JSON line with its
method, path, headers (names in lower case), body (parsed when JSON),
whether it asked for a title and when it arrived (seconds since the epoch).
Prints "ready http=PORT" once it listens.
"""
import argparse
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "zintu-testing",
                                "fakes"))
import loopback  # noqa: E402


def pieces(text):
    """The text in a few pieces, as a model streams it."""
    words = text.split(" ")
    return [w if i == 0 else " " + w for i, w in enumerate(words)] if text else []


def cut_pieces(reply):
    """The pieces of the reply's text that are streamed, and whether the
    stream ends after them without the rest (a cut reply)."""
    streamed = pieces(reply.get("text", ""))
    if "cut" in reply:
        return streamed[:reply["cut"]], True
    return streamed, False


def messages_events(reply, model):
    """The Messages API stream: (event name, data) pairs."""
    yield "message_start", {"type": "message_start", "message": {
        "id": "msg_loopback", "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 1}}}
    index = 0
    if reply.get("text"):
        yield "content_block_start", {"type": "content_block_start", "index": index,
                                      "content_block": {"type": "text", "text": ""}}
        streamed, cut = cut_pieces(reply)
        for piece in streamed:
            yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                          "delta": {"type": "text_delta", "text": piece}}
        if cut:
            return
        yield "content_block_stop", {"type": "content_block_stop", "index": index}
        index += 1
    call = reply.get("tool_call")
    if call:
        yield "content_block_start", {"type": "content_block_start", "index": index, "content_block": {
            "type": "tool_use", "id": call["id"], "name": call["name"], "input": {}}}
        yield "content_block_delta", {"type": "content_block_delta", "index": index, "delta": {
            "type": "input_json_delta", "partial_json": json.dumps(call.get("arguments", {}))}}
        yield "content_block_stop", {"type": "content_block_stop", "index": index}
    yield "message_delta", {"type": "message_delta",
                            "delta": {"stop_reason": "tool_use" if call else "end_turn", "stop_sequence": None},
                            "usage": {"output_tokens": 5}}
    yield "message_stop", {"type": "message_stop"}


def responses_events(reply, model):
    """The Responses API stream: (event name, data) pairs, numbered."""
    response = {"id": "resp_loopback", "object": "response", "status": "in_progress", "model": model, "output": []}
    events = [("response.created", {"response": dict(response)})]
    output = []
    if reply.get("text"):
        item = {"type": "message", "id": "msg_loopback", "role": "assistant", "status": "in_progress", "content": []}
        at = {"item_id": item["id"], "output_index": len(output), "content_index": 0}
        events.append(("response.output_item.added", {"output_index": len(output), "item": dict(item)}))
        events.append(("response.content_part.added",
                       dict(at, part={"type": "output_text", "text": "", "annotations": []})))
        streamed, cut = cut_pieces(reply)
        for piece in streamed:
            events.append(("response.output_text.delta", dict(at, delta=piece)))
        if cut:
            yield from numbered(events)
            return
        part = {"type": "output_text", "text": reply["text"], "annotations": []}
        events.append(("response.output_text.done", dict(at, text=reply["text"])))
        events.append(("response.content_part.done", dict(at, part=part)))
        item = dict(item, status="completed", content=[part])
        events.append(("response.output_item.done", {"output_index": len(output), "item": item}))
        output.append(item)
    call = reply.get("tool_call")
    if call:
        arguments = json.dumps(call.get("arguments", {}))
        item = {"type": "function_call", "id": "fc_loopback", "call_id": call["id"], "name": call["name"],
                "arguments": "", "status": "in_progress"}
        if "namespace" in call:
            item["namespace"] = call["namespace"]
        at = {"item_id": item["id"], "output_index": len(output)}
        events.append(("response.output_item.added", {"output_index": len(output), "item": dict(item)}))
        events.append(("response.function_call_arguments.delta", dict(at, delta=arguments)))
        events.append(("response.function_call_arguments.done", dict(at, arguments=arguments)))
        item = dict(item, arguments=arguments, status="completed")
        events.append(("response.output_item.done", {"output_index": len(output), "item": item}))
        output.append(item)
    usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}
    events.append(("response.completed", {"response": dict(response, status="completed", output=output,
                                                            usage=usage)}))
    yield from numbered(events)


def numbered(events):
    """Responses API events with their type and sequence number."""
    for number, (name, data) in enumerate(events):
        yield name, dict({"type": name, "sequence_number": number}, **data)


def chat_chunks(reply, model):
    """The chat completions stream: data objects (the [DONE] line follows)."""
    def chunk(delta, finish=None, **extra):
        return dict({"id": "chatcmpl-loopback", "object": "chat.completion.chunk", "created": int(time.time()),
                     "model": model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}, **extra)
    yield chunk({"role": "assistant", "content": ""})
    streamed, cut = cut_pieces(reply)
    for piece in streamed:
        yield chunk({"content": piece})
    if cut:
        return
    call = reply.get("tool_call")
    if call:
        yield chunk({"tool_calls": [{"index": 0, "id": call["id"], "type": "function",
                                     "function": {"name": call["name"], "arguments": ""}}]})
        yield chunk({"tool_calls": [{"index": 0, "function": {"arguments": json.dumps(call.get("arguments", {}))}}]})
    yield chunk({}, "tool_calls" if call else "stop",
                usage={"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15})


def message_text(message):
    """The text of a chat or Messages API message: a string, or its text parts."""
    content = message.get("content") if isinstance(message, dict) else None
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(p.get("text", "") for p in content if isinstance(p, dict) and p.get("type") == "text")
    return ""


def continued(reply, body):
    """The reply as a model that goes on from its own last message streams
    it: only what follows that message's text."""
    messages = body.get("messages") if isinstance(body, dict) else None
    last = messages[-1] if isinstance(messages, list) and messages else None
    said = message_text(last) if isinstance(last, dict) and last.get("role") == "assistant" else ""
    if said and reply.get("text", "").startswith(said):
        return dict(reply, text=reply["text"][len(said):])
    return reply


def error_body(path, reply):
    """The error document of a scripted status, typed as each API types it:
    a refused key is an authentication error, anything else a server error."""
    message = reply.get("body", "")
    refused = reply["status"] in (401, 403)
    if path.endswith("/messages"):
        return {"type": "error", "error": {"type": "authentication_error" if refused else "api_error",
                                           "message": message}}
    if refused:
        return {"error": {"message": message, "type": "invalid_request_error", "code": "invalid_api_key"}}
    return {"error": {"message": message, "type": "server_error", "code": None}}


TITLE_REQUEST = "You are a title generator"


def asks_for_title(body):
    """Whether a chat completions request asks for a session title."""
    messages = body.get("messages") if isinstance(body, dict) else None
    first = messages[0] if isinstance(messages, list) and messages else {}
    content = first.get("content") if isinstance(first, dict) else None
    return first.get("role") == "system" and isinstance(content, str) and content.startswith(TITLE_REQUEST)


def handler_for(root, lock):
    served = {"script": None, "count": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def script(self):
            try:
                with open(os.path.join(root, "script.json")) as f:
                    return json.load(f)
            except FileNotFoundError:
                return {}

        def record(self, body):
            """Logs the request; gives its body, parsed when JSON."""
            arrived = time.time()
            try:
                parsed = json.loads(body) if body else None
            except ValueError:
                parsed = body
            with lock, open(os.path.join(root, "requests.log"), "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": [[k.lower(), v] for k, v in self.headers.items()],
                                      "body": parsed, "title": asks_for_title(parsed), "time": arrived}) + "\n")
            return parsed

        def send_body(self, status, data, content_type="application/json", headers=()):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.record("")
            model = self.script().get("model", "loopback-model")
            if self.path.split("?")[0].rstrip("/").endswith("/models"):
                self.send_body(200, json.dumps({"object": "list", "data": [
                    {"id": model, "object": "model", "created": 0, "owned_by": "loopback"}]}).encode())
            else:
                self.send_body(404, b"{}")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            parsed = self.record(body)
            script = self.script()
            model = script.get("model", "loopback-model")
            if asks_for_title(parsed):
                self.stream(self.path.split("?")[0], {"text": "Loopback session"}, model)
                return
            with lock:
                if served["script"] != script:
                    served.update(script=script, count=0)
                replies = script.get("replies", [])
                if served["count"] < len(replies):
                    reply = replies[served["count"]]
                elif replies and replies[-1].get("repeat"):
                    reply = replies[-1]
                else:
                    reply = {"status": 500, "body": "no scripted reply"}
                served["count"] += 1
            path = self.path.split("?")[0]
            if reply.get("stall"):
                self.close_connection = True
                try:
                    while self.connection.recv(65536):
                        pass
                except OSError:
                    pass
                return
            if "status" in reply:
                waits = [("Retry-After", str(reply["retry_after"]))] if "retry_after" in reply else []
                self.send_body(reply["status"], json.dumps(error_body(path, reply)).encode(), headers=waits)
                return
            if reply.get("continues"):
                reply = continued(reply, parsed)
            self.stream(path, reply, model)

        def stream(self, path, reply, model):
            """Streams the reply in the API of the path."""
            if path.endswith("/messages"):
                frames = (f"event: {name}\ndata: {json.dumps(data)}\n\n" for name, data in messages_events(reply, model))
            elif path.endswith("/responses"):
                frames = (f"event: {name}\ndata: {json.dumps(data)}\n\n" for name, data in responses_events(reply, model))
            elif path.endswith("/chat/completions"):
                frames = [f"data: {json.dumps(data)}\n\n" for data in chat_chunks(reply, model)]
                if "cut" not in reply:
                    frames.append("data: [DONE]\n\n")
            else:
                self.send_body(404, b"{}")
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                for frame in frames:
                    self.wfile.write(frame.encode())
                    self.wfile.flush()
                    time.sleep(reply.get("delay", 0))
                if "cut" in reply:
                    # A reset, not an end: the client must not take the
                    # stream for a whole one.
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
            except OSError:
                pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    loopback.serve_until_parent_ends([("http", handler_for(args.root, threading.Lock()), False)])


if __name__ == "__main__":
    main()

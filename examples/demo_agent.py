#!/usr/bin/env python3
"""A small ACP agent for the demo: speaks JSON-RPC 2.0 over stdin/stdout, one JSON document a line.

It answers `initialize`, `session/new`, `session/load`, `session/set_mode` and `session/prompt`, and plays a
realistic turn for each prompt: thoughts, a plan, a tool call that asks the client for permission (and waits
for the answer), the tool call's progress with its content, a mode change, usage, and the answer streamed in
small text chunks with a short pause between them. `session/cancel` ends the running turn with the stop
reason "cancelled". Standard library only.

    python3 examples/demo_agent.py [--delay SECONDS]
"""

import argparse
import itertools
import json
import sys
import threading
import time

PROTOCOL_VERSION = 1


class Connection:
    """The agent's end of the JSON-RPC connection: writes whole lines, matches replies to its requests."""

    def __init__(self, reader, writer):
        self._reader = reader
        self._writer = writer
        self._write_lock = threading.Lock()
        self._ids = itertools.count(1)
        self._waiting = {}  # request id -> [event, reply]
        self._waiting_lock = threading.Lock()

    def send(self, message):
        message = {"jsonrpc": "2.0", **message}
        line = json.dumps(message, separators=(",", ":"), ensure_ascii=False) + "\n"
        with self._write_lock:
            self._writer.write(line)
            self._writer.flush()

    def notify(self, method, params):
        self.send({"method": method, "params": params})

    def respond(self, request_id, result=None, error=None):
        if error is not None:
            self.send({"id": request_id, "error": error})
        else:
            self.send({"id": request_id, "result": result})

    def request(self, method, params):
        """Sends a request and waits for its reply: (result, error)."""
        request_id = f"agent-{next(self._ids)}"
        slot = [threading.Event(), None]
        with self._waiting_lock:
            self._waiting[request_id] = slot
        self.send({"id": request_id, "method": method, "params": params})
        slot[0].wait()
        reply = slot[1] or {}
        return reply.get("result"), reply.get("error")

    def messages(self):
        """The client's requests and notifications, in order; replies go to the waiting request."""
        for line in self._reader:
            line = line.strip()
            if not line:
                continue
            try:
                message = json.loads(line)
            except ValueError:
                self.send({"id": None, "error": {"code": -32700, "message": "Parse error"}})
                continue
            if "method" not in message:
                with self._waiting_lock:
                    slot = self._waiting.pop(message.get("id"), None)
                if slot is not None:
                    slot[1] = message
                    slot[0].set()
                continue
            yield message
        with self._waiting_lock:  # the client is gone: nobody will answer
            for slot in self._waiting.values():
                slot[0].set()
            self._waiting.clear()


class Session:
    def __init__(self, session_id, cwd):
        self.session_id = session_id
        self.cwd = cwd
        self.mode = "ask"
        self.turns = 0
        self.cancelled = threading.Event()


class DemoAgent:
    def __init__(self, connection, delay):
        self.connection = connection
        self.delay = delay
        self.sessions = {}
        self._session_ids = itertools.count(1)

    # ---- requests ----------------------------------------------------------------------------------------

    def serve(self):
        for message in self.connection.messages():
            method = message["method"]
            params = message.get("params") or {}
            request_id = message.get("id")
            if request_id is None:
                if method == "session/cancel":
                    session = self.sessions.get(params.get("sessionId"))
                    if session is not None:
                        session.cancelled.set()
                continue
            handler = {
                "initialize": self.initialize,
                "session/new": self.new_session,
                "session/load": self.load_session,
                "session/set_mode": self.set_mode,
                "session/prompt": self.prompt,
            }.get(method)
            if handler is None:
                self.connection.respond(request_id, error={"code": -32601, "message": "Method not found"})
                continue
            # A turn waits for the client's permission answer, so it runs beside the reading of messages.
            threading.Thread(target=self._answer, args=(handler, request_id, params), daemon=True).start()

    def _answer(self, handler, request_id, params):
        try:
            result = handler(params)
        except KeyError as e:
            self.connection.respond(request_id, error={"code": -32602, "message": "Invalid params", "data": str(e)})
        else:
            self.connection.respond(request_id, result)

    def initialize(self, params):
        return {
            "protocolVersion": PROTOCOL_VERSION,
            "agentCapabilities": {
                "loadSession": True,
                "promptCapabilities": {"image": False, "audio": False, "embeddedContext": False},
            },
            "authMethods": [],
            "agentInfo": {"name": "velotra-demo-agent", "title": "Velotra demo agent", "version": "0.1.0"},
        }

    def new_session(self, params):
        session_id = f"demo-session-{next(self._session_ids)}"
        self.sessions[session_id] = Session(session_id, params["cwd"])
        return {
            "sessionId": session_id,
            "modes": {
                "currentModeId": "ask",
                "availableModes": [
                    {"id": "ask", "name": "Ask", "description": "Answer questions, change nothing"},
                    {"id": "code", "name": "Code", "description": "Write and change files"},
                ],
            },
        }

    def load_session(self, params):
        session_id = params["sessionId"]
        self.sessions.setdefault(session_id, Session(session_id, params["cwd"]))
        return {}

    def set_mode(self, params):
        session = self.sessions[params["sessionId"]]
        session.mode = params["modeId"]
        self.update(session, {"sessionUpdate": "current_mode_update", "currentModeId": session.mode})
        return {}

    # ---- a prompt turn ----------------------------------------------------------------------------------

    def update(self, session, update):
        self.connection.notify("session/update", {"sessionId": session.session_id, "update": update})

    def pause(self, session, factor=1.0):
        """Waits a little; True when the turn was cancelled meanwhile."""
        return session.cancelled.wait(self.delay * factor)

    def say(self, session, kind, text, words_per_chunk=1):
        words = text.split(" ")
        for i in range(0, len(words), words_per_chunk):
            chunk = " ".join(words[i : i + words_per_chunk])
            if i + words_per_chunk < len(words):
                chunk += " "
            self.update(session, {"sessionUpdate": kind, "content": {"type": "text", "text": chunk}})
            if self.pause(session):
                return False
        return True

    def prompt(self, params):
        session = self.sessions.get(params["sessionId"])
        if session is None:
            session = self.sessions.setdefault(params["sessionId"], Session(params["sessionId"], "."))
        session.cancelled.clear()
        session.turns += 1
        question = " ".join(b.get("text", "") for b in params.get("prompt", []) if b.get("type") == "text").strip()
        play = self.first_turn if session.turns == 1 else self.later_turn
        finished = play(session, question or "(no text)")
        return {"stopReason": "end_turn" if finished else "cancelled"}

    def first_turn(self, session, question):
        if not self.say(session, "agent_thought_chunk", "The user wants a greeting script. I will write hello.py.", 3):
            return False
        self.update(
            session,
            {
                "sessionUpdate": "plan",
                "entries": [
                    {"content": "Write hello.py", "priority": "high", "status": "in_progress"},
                    {"content": "Run it once", "priority": "medium", "status": "pending"},
                    {"content": "Report back", "priority": "low", "status": "pending"},
                ],
            },
        )
        source = 'print("Hello from the demo agent!")\n'
        raw_input = {"path": "hello.py", "content": source}
        self.update(
            session,
            {
                "sessionUpdate": "tool_call",
                "toolCallId": "call-1",
                "title": "Write hello.py",
                "kind": "edit",
                "status": "pending",
                "locations": [{"path": "hello.py"}],
                "rawInput": raw_input,
            },
        )
        if self.pause(session, 2):
            return False
        allowed = self.ask_permission(session, "call-1", "Write hello.py", "edit", raw_input)
        if session.cancelled.is_set():
            return False
        if not allowed:
            self.update(
                session,
                {
                    "sessionUpdate": "tool_call_update",
                    "toolCallId": "call-1",
                    "status": "failed",
                    "content": [{"type": "content", "content": {"type": "text", "text": "Permission refused"}}],
                },
            )
            return self.say(session, "agent_message_chunk", "You did not allow me to write hello.py, so I left it.")
        self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": "call-1", "status": "in_progress"})
        if self.pause(session, 3):
            return False
        self.update(
            session,
            {
                "sessionUpdate": "tool_call_update",
                "toolCallId": "call-1",
                "status": "completed",
                "content": [
                    {"type": "diff", "path": "hello.py", "oldText": None, "newText": source},
                    {"type": "content", "content": {"type": "text", "text": "Wrote hello.py (1 line)"}},
                ],
                "locations": [{"path": "hello.py", "line": 1}],
            },
        )
        session.mode = "code"
        self.update(session, {"sessionUpdate": "current_mode_update", "currentModeId": "code"})
        self.update(
            session,
            {"sessionUpdate": "usage_update", "used": 1834, "size": 200000, "cost": {"amount": 0.0042, "currency": "USD"}},
        )
        return self.say(
            session,
            "agent_message_chunk",
            "I wrote hello.py. It prints a greeting when you run it with python3 hello.py.",
        )

    def later_turn(self, session, question):
        self.update(session, {"sessionUpdate": "usage_update", "used": 2210, "size": 200000})
        return self.say(session, "agent_message_chunk", f'You asked: "{question}". hello.py is ready and unchanged.')

    def ask_permission(self, session, tool_call_id, title, kind, raw_input):
        result, error = self.connection.request(
            "session/request_permission",
            {
                "sessionId": session.session_id,
                "toolCall": {"toolCallId": tool_call_id, "title": title, "kind": kind, "rawInput": raw_input},
                "options": [
                    {"optionId": "allow", "name": "Allow", "kind": "allow_once"},
                    {"optionId": "always", "name": "Always allow", "kind": "allow_always"},
                    {"optionId": "reject", "name": "Reject", "kind": "reject_once"},
                ],
            },
        )
        if error is not None or not isinstance(result, dict):
            return False
        outcome = result.get("outcome") or {}
        return outcome.get("outcome") == "selected" and outcome.get("optionId") in ("allow", "always")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delay", type=float, default=0.04, help="pause between streamed chunks, in seconds")
    args = parser.parse_args()
    stdin = open(sys.stdin.fileno(), encoding="utf-8", newline="\n", closefd=False)
    stdout = open(sys.stdout.fileno(), "w", encoding="utf-8", newline="\n", closefd=False)
    DemoAgent(Connection(stdin, stdout), args.delay).serve()


if __name__ == "__main__":
    main()

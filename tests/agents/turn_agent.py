"""A scripted ACP agent whose reading never stops: every turn runs on a thread of its own, so that a cancel, or the
answer to a permission request, is read while the turn goes on. Standard library only, run as a real child process.

    python turn_agent.py '<scenario JSON>'

Every line received is logged to `log` as it arrives: one JSON object a line, {"t": time.time(), "message": ...}.

The scenario (all keys optional):
    log              path of the log (none: nothing is logged)
    watchdog         seconds after which the agent exits on its own (default 20)
    turn_seconds     how long a turn runs when nobody cancels it (default 1.5), or a list of them, one per prompt in
                     order (the last serves every later prompt); it writes the chunk "tick " every 0.05 s meanwhile,
                     and ends with the stop reason "cancelled" within 0.05 s of its session's "session/cancel",
                     "end_turn" otherwise
    quiet            the turns write no chunks
    set_mode_delay   seconds before "session/set_mode" is answered (default 0), on a thread of its own, or a list
                     of them, one per "session/set_mode" in order (the last serves every later one)
    mode_permissions how many "session/request_permission" requests of its session a "session/set_mode" sends, one
                     at a time, each once the one before it is answered, before it is answered itself (default 0)
    permissions      how many "session/request_permission" requests a turn sends, back to back, before its first
                     chunk (default 0); it waits for every answer, and a cancel meanwhile ends it at once
    late_chunk       text of a chunk written right after the prompt's reply, in the same write (default: none)
"""

import itertools
import json
import os
import sys
import threading
import time

PERMISSION_OPTIONS = [
    {"optionId": "allow", "name": "Allow", "kind": "allow_once"},
    {"optionId": "reject", "name": "Reject", "kind": "reject_once"},
]


class Agent:
    def __init__(self, scenario):
        self.scenario = scenario
        self.out = sys.stdout.buffer
        self.write_lock = threading.Lock()
        self.state_lock = threading.Lock()
        self.cancelled = {}  # session -> Event of its running turn
        self.answers = {}  # our request id -> Event, set once the client has answered it
        self.ids = itertools.count(1)
        self.sessions = itertools.count(1)
        self.prompts = itertools.count()
        self.set_modes = itertools.count()
        log = scenario.get("log")
        self.log = open(log, "a", buffering=1) if log else None

    def write(self, *messages):
        data = b"".join(json.dumps({"jsonrpc": "2.0", **m}).encode() + b"\n" for m in messages)
        with self.write_lock:
            self.out.write(data)
            self.out.flush()

    def chunk(self, session, text):
        update = {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}
        return {"method": "session/update", "params": {"sessionId": session, "update": update}}

    def run(self):
        for line in sys.stdin.buffer:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if self.log:
                self.log.write(json.dumps({"t": time.time(), "message": message}) + "\n")
            self.handle(message)
        os._exit(0)

    def handle(self, message):
        method, request_id, params = message.get("method"), message.get("id"), message.get("params") or {}
        if method is None:  # an answer to one of our requests
            with self.state_lock:
                answered = self.answers.pop(request_id, None)
            if answered:
                answered.set()
        elif method == "session/cancel":
            with self.state_lock:
                turn = self.cancelled.get(params.get("sessionId"))
            if turn:
                turn.set()
        elif method == "initialize":
            self.write({"id": request_id, "result": {"protocolVersion": 1, "agentCapabilities": {}}})
        elif method == "session/new":
            self.write({"id": request_id, "result": {"sessionId": f"sess-{next(self.sessions)}"}})
        elif method == "session/set_mode":
            args = (request_id, params["sessionId"], self.nth("set_mode_delay", 0, self.set_modes))
            threading.Thread(target=self.answer_set_mode, args=args, daemon=True).start()
        elif method == "session/prompt":
            cancelled = threading.Event()
            with self.state_lock:
                self.cancelled[params["sessionId"]] = cancelled
            turn = (request_id, params["sessionId"], cancelled, self.nth("turn_seconds", 1.5, self.prompts))
            threading.Thread(target=self.turn, args=turn, daemon=True).start()
        elif request_id is not None:
            self.write({"id": request_id, "error": {"code": -32601, "message": "Method not found"}})

    def nth(self, key, default, counter):
        """The scenario's value of `key` for the next of its requests: a number, or one of a list in order."""
        value = self.scenario.get(key, default)
        return value[min(next(counter), len(value) - 1)] if isinstance(value, list) else value

    def answer_set_mode(self, request_id, session, delay):
        time.sleep(delay)
        for _ in range(self.scenario.get("mode_permissions", 0)):
            request, answered = self.permission_request(session)
            self.write(request)
            answered.wait()
        self.write({"id": request_id, "result": {}})

    def permission_request(self, session):
        """A request of ours for `session`, and the event set once the client has answered it."""
        own_id = f"perm-{next(self.ids)}"
        answered = threading.Event()
        with self.state_lock:
            self.answers[own_id] = answered
        tool_call = {"toolCallId": own_id, "title": "write", "kind": "edit", "status": "pending"}
        params = {"sessionId": session, "toolCall": tool_call, "options": PERMISSION_OPTIONS}
        return {"id": own_id, "method": "session/request_permission", "params": params}, answered

    def turn(self, request_id, session, cancelled, seconds):
        requests, answered = [], []
        for _ in range(self.scenario.get("permissions", 0)):
            request, event = self.permission_request(session)
            requests.append(request)
            answered.append(event)
        if requests:
            self.write(*requests)
        deadline = time.monotonic() + seconds
        while not cancelled.is_set() and not all(e.is_set() for e in answered):
            time.sleep(0.01)
        while not cancelled.is_set() and time.monotonic() < deadline:
            if not self.scenario.get("quiet"):
                self.write(self.chunk(session, "tick "))
            cancelled.wait(0.05)
        with self.state_lock:
            if self.cancelled.get(session) is cancelled:
                del self.cancelled[session]
        stop = "cancelled" if cancelled.is_set() else "end_turn"
        reply = {"id": request_id, "result": {"stopReason": stop}}
        late = self.scenario.get("late_chunk")
        self.write(reply, *([self.chunk(session, late)] if late is not None else []))


def main():
    scenario = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    timer = threading.Timer(scenario.get("watchdog", 20), lambda: os._exit(3))
    timer.daemon = True
    timer.start()
    Agent(scenario).run()


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        os._exit(0)  # the client has gone

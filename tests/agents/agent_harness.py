"""Driving NativeClient against the scripted agents from pytest: the fake agent (fake_agent.py), the turn agent
(turn_agent.py) and the flood agent (flood_agent.py)."""

import json
import os
import re
import sys
from pathlib import Path

import velotra_sdk._velotra_sdk as m

FAKE_AGENT = str(Path(__file__).with_name("fake_agent.py"))
TURN_AGENT = str(Path(__file__).with_name("turn_agent.py"))
FLOOD_AGENT = str(Path(__file__).with_name("flood_agent.py"))


class Agent:
    """One scenario of the fake agent, with its files in `directory`."""

    def __init__(self, directory, **scenario):
        self.dir = Path(directory)
        self.scenario = {"transcript": str(self.dir / "transcript"), "pid_file": str(self.dir / "pid"), **scenario}

    @property
    def command(self):
        return [sys.executable, "-I", "-S", FAKE_AGENT, json.dumps(self.scenario)]

    def config(self, **fields):
        return m.ClientConfig(self.command, **fields)

    def client(self, **fields):
        return m.NativeClient(self.config(**fields))

    def lines(self):
        """Every line the agent received, as bytes without the line feed."""
        path = Path(self.scenario["transcript"])
        return path.read_bytes().splitlines() if path.exists() else []

    def messages(self):
        return [json.loads(line) for line in self.lines()]

    def last(self):
        """The method and params of the last message the agent received."""
        message = self.messages()[-1]
        return message["method"], message.get("params")

    def pid(self):
        return int(Path(self.scenario["pid_file"]).read_text())


class TurnAgent:
    """One scenario of the turn agent, which logs every line it receives to `directory`/log."""

    def __init__(self, directory, **scenario):
        self.path = Path(directory) / "log"
        self.scenario = {"log": str(self.path), **scenario}

    def client(self):
        return m.NativeClient(m.ClientConfig([sys.executable, "-I", "-S", TURN_AGENT, json.dumps(self.scenario)]))

    def log(self):
        """(time, message) of every line the agent received, in order."""
        if not self.path.exists():
            return []
        return [(e["t"], e["message"]) for e in map(json.loads, self.path.read_text().splitlines())]

    def received(self, method):
        return [(t, msg) for t, msg in self.log() if msg.get("method") == method]

    def answers(self):
        """{request id: (time, outcome)} of the client's answers to the agent's permission requests."""
        return {msg["id"]: (t, msg["result"]["outcome"]) for t, msg in self.log()
                if "method" not in msg and "result" in msg}


# The client's methods that wait for the running turn, as a test calls them with a session id.
WAITING_METHODS = {
    "new_session": lambda c, sid: c.new_session(),
    "load_session": lambda c, sid: c.load_session(sid, "/"),
    "set_session_mode": lambda c, sid: c.set_session_mode(sid, "code"),
    "set_config_option": lambda c, sid: c.set_config_option(sid, "model", "fast"),
    "fork_session": lambda c, sid: c.fork_session(sid, "/"),
    "list_sessions": lambda c, sid: c.list_sessions(None),
    "resume_session": lambda c, sid: c.resume_session(sid, "/"),
    "prompt": lambda c, sid: c.prompt("B", sid),
}


def flood_client(**settings):
    """A client of the flood agent, which answers each prompt with `updates` chunks (default 1000)."""
    return m.NativeClient(m.ClientConfig([sys.executable, "-I", "-S", FLOOD_AGENT, json.dumps(settings)]))


def without_id(line):
    """A request line with its random id replaced by "ID"."""
    return re.sub(rb'"id":"[0-9a-f-]{36}"', b'"id":"ID"', line)


def process_gone(pid):
    """True once `pid` is neither running nor a zombie of ours."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):  # the latter: reaped between the open and the read
        return True
    return state == "X"


def is_running(pid):
    return not process_gone(pid) and not is_zombie(pid)


def is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def zombie_children():
    """Our own children that have exited and not been reaped."""
    me = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and fields[1] == me:
            found.append(int(entry))
    return found


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def thread_count():
    return len(os.listdir("/proc/self/task"))

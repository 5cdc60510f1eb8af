"""A scripted ACP agent for tests: standard library only, run as a real child process.

    python fake_agent.py '<scenario JSON>'

The scenario (all keys optional):
    transcript       path: every line received is appended there as it arrived (bytes, then b"\\n")
    pid_file         path: the agent writes its pid there at start
    env_file         path: the agent writes its environment there (JSON) at start
    watchdog         seconds after which the agent exits on its own (default 20), so no test leaves it behind
    exit_at_start    exit before reading anything
    ignore_sigterm   ignore SIGTERM
    grandchild_file  path: start a grandchild that holds the agent's stdout open (sleeps `watchdog` seconds)
                     and write its pid there
    replies          {method: reply}, overriding the defaults below; a reply is one of
                         {"result": value}          answered with that result
                         {"error": error object}    answered with that error
                         "exit"                     the agent exits without answering
                         "silent"                   never answered
                         {"raw_hex": hex}           these bytes written instead of an answer
                     "session/new" answers "sess-1", "sess-2", ... unless overridden.
    after_handshake  "exit", or {"raw_hex": hex} written after the initialize answer
    stay_after_eof   keep running once the input has ended (until the watchdog), as an agent that does not
                     watch its input would
"""

import json
import os
import signal
import subprocess
import sys
import threading

DEFAULT_REPLIES = {
    "initialize": {
        "result": {
            "protocolVersion": 1,
            "agentCapabilities": {"loadSession": True},
            "agentInfo": {"name": "fake-agent", "version": "1.0"},
        }
    },
    "session/load": {"result": {}},
    "session/set_mode": {"result": {}},
    "session/set_config_option": {"result": {"z": 1, "a": {"y": 2, "b": 3}}},
    "session/fork": {"result": {"session_id": "fork-1"}},
    "session/list": {"result": {"sessions": [{"sessionId": "sess-1"}]}},
    "session/resume": {"result": {}},
    "session/prompt": {"result": {"stopReason": "end_turn"}},
}


def main():
    scenario = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    watchdog = scenario.get("watchdog", 20)
    timer = threading.Timer(watchdog, lambda: os._exit(3))
    timer.daemon = True
    timer.start()

    if "pid_file" in scenario:
        write_file(scenario["pid_file"], str(os.getpid()))
    if "env_file" in scenario:
        write_file(scenario["env_file"], json.dumps(dict(os.environ)))
    if scenario.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if "grandchild_file" in scenario:
        grandchild = subprocess.Popen(["sleep", str(watchdog)], stdin=subprocess.DEVNULL, stdout=sys.stdout)
        write_file(scenario["grandchild_file"], str(grandchild.pid))
    if scenario.get("exit_at_start"):
        os._exit(0)

    replies = dict(DEFAULT_REPLIES)
    replies.update(scenario.get("replies", {}))
    transcript = open(scenario["transcript"], "ab", buffering=0) if "transcript" in scenario else None
    out = sys.stdout.buffer
    sessions = 0

    for line in sys.stdin.buffer:
        if transcript:
            transcript.write(line if line.endswith(b"\n") else line + b"\n")
        try:
            message = json.loads(line)
        except ValueError:
            continue
        method = message.get("method")
        if "id" not in message or method is None:
            continue  # notifications and answers to our own requests need nothing
        if method == "session/new" and method not in scenario.get("replies", {}):
            sessions += 1
            reply = {"result": {"sessionId": f"sess-{sessions}"}}
        else:
            reply = replies.get(method, {"error": {"code": -32601, "message": "Method not found"}})
        if reply == "exit":
            os._exit(0)
        if reply == "silent":
            continue
        if "raw_hex" in reply:
            out.write(bytes.fromhex(reply["raw_hex"]))
        else:
            answer = {"jsonrpc": "2.0", "id": message["id"]}
            answer.update(reply)
            out.write(json.dumps(answer).encode() + b"\n")
        out.flush()
        if method == "initialize" and "after_handshake" in scenario:
            after = scenario["after_handshake"]
            if after == "exit":
                os._exit(0)
            out.write(bytes.fromhex(after["raw_hex"]))
            out.flush()
    if scenario.get("stay_after_eof"):
        threading.Event().wait()
    os._exit(0)


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()

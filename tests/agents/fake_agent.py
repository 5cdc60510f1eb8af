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
                     and an answer may also carry "exit_after": true (the agent exits as soon as it has written
                     it), "newline": false (it is written without its line feed) and "delay": seconds (the agent
                     waits that long before it writes it)
                     "session/new" answers "sess-1", "sess-2", ... unless overridden.
    replies_env      name of an environment variable whose value, when set, holds more replies (JSON) over those
                     of `replies`: the environment is the client's at each connect, so one scenario may answer one
                     connect otherwise than the next
    version_is_pid   the agent's pid is the version in its answer to "initialize", so a test can tell which agent
                     a client is connected to
    after_handshake  "exit", or {"raw_hex": hex} written after the initialize answer
    stay_after_eof   keep running once the input has ended (until the watchdog), as an agent that does not
                     watch its input would
    turns            a list of scripts, one per "session/prompt" in order (the last one serves every later
                     prompt); a script is a list of steps played before the prompt is answered:
                         {"update": update}        a "session/update" of the prompt's session
                         {"line": message}         this JSON-RPC message ("jsonrpc" added)
                         {"raw_hex": hex}          these bytes
                         {"chunks": n}             n agent_message_chunk updates with the texts "0 ", "1 ", ...
                         {"request": {"method": m, "params": p}}
                                                   a request of the agent; its answer is awaited
                         {"sleep": seconds}
                         "wait_cancel"             waits for the client's "session/cancel"
                         "exit"                    the agent exits at once
                     and, as the last step, optionally {"reply": reply} to answer this prompt differently
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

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
    "session/fork": {"result": {"sessionId": "fork-1"}},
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
    replies.update(json.loads(os.environ.get(scenario.get("replies_env", ""), "{}")))
    if scenario.get("version_is_pid") and "result" in replies["initialize"]:
        result = {**replies["initialize"]["result"], "agentInfo": {"name": "fake-agent", "version": str(os.getpid())}}
        replies["initialize"] = {**replies["initialize"], "result": result}
    transcript = open(scenario["transcript"], "ab", buffering=0) if "transcript" in scenario else None
    out = sys.stdout.buffer
    sessions = 0
    turns = scenario.get("turns", [])
    prompts = 0

    def incoming():
        for line in sys.stdin.buffer:
            if transcript:
                transcript.write(line if line.endswith(b"\n") else line + b"\n")
            try:
                yield json.loads(line)
            except ValueError:
                continue

    messages = incoming()
    for message in messages:
        method = message.get("method")
        if "id" not in message or method is None:
            continue  # notifications and answers to our own requests need nothing
        if method == "session/new" and method not in scenario.get("replies", {}):
            sessions += 1
            reply = {"result": {"sessionId": f"sess-{sessions}"}}
        else:
            reply = replies.get(method, {"error": {"code": -32601, "message": "Method not found"}})
        if method == "session/prompt" and turns:
            script = turns[min(prompts, len(turns) - 1)]
            prompts += 1
            reply = play(script, message["params"]["sessionId"], messages, out) or reply
        if reply == "exit":
            os._exit(0)
        if reply == "silent":
            continue
        time.sleep(reply.get("delay", 0))
        if "raw_hex" in reply:
            out.write(bytes.fromhex(reply["raw_hex"]))
        else:
            answer = {"jsonrpc": "2.0", "id": message["id"]}
            answer.update((k, v) for k, v in reply.items() if k in ("result", "error"))
            out.write(json.dumps(answer).encode() + (b"\n" if reply.get("newline", True) else b""))
        out.flush()
        if reply.get("exit_after"):
            os._exit(0)
        if method == "initialize" and "after_handshake" in scenario:
            after = scenario["after_handshake"]
            if after == "exit":
                os._exit(0)
            out.write(bytes.fromhex(after["raw_hex"]))
            out.flush()
    if scenario.get("stay_after_eof"):
        threading.Event().wait()
    os._exit(0)


def play(script, session, messages, out):
    """Plays one prompt's script; returns the reply it asks for, if any."""
    requests = 0
    for step in script:
        if step == "exit":
            out.flush()
            os._exit(0)
        if step == "wait_cancel":
            for message in messages:
                if message.get("method") == "session/cancel":
                    break
            continue
        if "reply" in step:
            return step["reply"]
        if "sleep" in step:
            out.flush()
            time.sleep(step["sleep"])
            continue
        if "raw_hex" in step:
            out.write(bytes.fromhex(step["raw_hex"]))
        elif "update" in step:
            write(out, {"method": "session/update", "params": {"sessionId": session, "update": step["update"]}})
        elif "line" in step:
            write(out, step["line"])
        elif "chunks" in step:
            head = ('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":%s,"update":'
                    '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"' % json.dumps(session))
            out.write(b"".join(f'{head}{i} "}}}}}}}}\n'.encode() for i in range(step["chunks"])))
        elif "request" in step:
            requests += 1
            request_id = f"agent-{requests}"
            write(out, {"id": request_id, **step["request"]})
            out.flush()
            for message in messages:
                if message.get("id") == request_id and "method" not in message:
                    break
    out.flush()
    return None


def write(out, message):
    out.write(json.dumps({"jsonrpc": "2.0", **message}).encode() + b"\n")


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        os._exit(0)  # the client has gone, as tests that end the connection under it mean it to

"""An ACP agent for soak runs: standard library only, run as a real child process.

    python flood_agent.py '<settings JSON>'

It answers the handshake and session/new, and answers each session/prompt by writing `updates`
agent_message_chunk notifications (the text of update i is f"{i}," ), then the prompt's reply with stop reason
end_turn. It answers session/load by writing `replay` such updates first. Settings (all optional):
    updates     number of updates per turn (default 1000), or a list of them, one per prompt in order (the last
                serves every later prompt)
    between     number of updates written right after each prompt's reply, between turns (default 0), or a list of
                them, one per prompt in order (the last serves every later prompt)
    replay      number of updates written before the answer to session/load (default 0)
    pad         bytes of "." after the text of each update (default 0): f"{i},......"
    requests    number of requests of the unknown method "_flood/ask" written right after the answer to initialize,
                before the agent reads anything more (default 0)
    junk        number of lines that are not JSON-RPC messages written before each of those requests (default 0)
    id_bytes    the ids of those requests are strings of this many bytes, their numbers padded with zeros (default:
                numbers)
    pause_every after this many updates, sleep `pause` seconds (default: never)
    pause       seconds (default 0.001)
    noise_file  path: its bytes are written before the updates of each turn (garbage, truncated or oversized
                lines, for instance)
    out_buffer  bytes of the agent's output buffer (default 8192): what it writes between two flushes (a reply and the
                updates after it, say) goes out in writes of that size
    tail_file   path: its bytes are written after the updates of each turn, before the prompt's reply
    pid_file    path: the agent writes its pid there at start
    log         path: every line received is appended there as it arrives
    ask_after_reply  true: right after each prompt's reply, before the updates between turns, the agent asks the client's
                permission for a tool call (session/request_permission), and reads the answer along with its input
    flushed_file  path: a line is appended there each time the agent has written a prompt's reply and the updates
                after it, and all but what the pipe holds has been read
    watchdog    seconds after which the agent exits on its own (default 600)
"""

import json
import os
import sys
import threading
import time


def main():
    settings = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    timer = threading.Timer(settings.get("watchdog", 600), lambda: os._exit(3))
    timer.daemon = True
    timer.start()
    if "pid_file" in settings:
        with open(settings["pid_file"], "w") as f:
            f.write(str(os.getpid()))
    updates = settings.get("updates", 1000)
    updates = updates if isinstance(updates, list) else [updates]
    prompts = 0
    between = settings.get("between", 0)
    between = between if isinstance(between, list) else [between]
    replay = settings.get("replay", 0)
    pad = b"." * settings.get("pad", 0)
    pause_every = settings.get("pause_every", 0)
    pause = settings.get("pause", 0.001)
    noise = tail = b""
    if "noise_file" in settings:
        with open(settings["noise_file"], "rb") as f:
            noise = f.read()
    if "tail_file" in settings:
        with open(settings["tail_file"], "rb") as f:
            tail = f.read()
    # What it writes between flushes goes out in writes of `out_buffer` bytes at most.
    out = open(sys.stdout.fileno(), "wb", buffering=settings.get("out_buffer", 8192), closefd=False)
    sessions = 0
    log = open(settings["log"], "ab", buffering=0) if "log" in settings else None

    def chunks(session, count):
        head = ('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"%s","update":'
                '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"' % session).encode()
        for i in range(count):
            out.write(head + b"%d," % i + pad + b'"}}}}\n')
            if pause_every and (i + 1) % pause_every == 0:
                out.flush()
                time.sleep(pause)

    def answer(ident, result):
        out.write(json.dumps({"jsonrpc": "2.0", "id": ident, "result": result}).encode() + b"\n")

    for line in sys.stdin.buffer:
        if log:
            log.write(line)
        try:
            message = json.loads(line)
        except ValueError:
            continue
        method, ident = message.get("method"), message.get("id")
        if method is None or ident is None:
            continue
        if method == "initialize":
            answer(ident, {"protocolVersion": 1, "agentCapabilities": {}, "agentInfo": {"name": "flood", "version": "1"}})
            out.flush()
            junk = b"debug output\n" * settings.get("junk", 0)
            id_bytes = settings.get("id_bytes", 0)
            for i in range(settings.get("requests", 0)):
                request_id = b'"%s"' % (b"%d" % i).rjust(id_bytes, b"0") if id_bytes else b"%d" % i
                out.write(junk + b'{"jsonrpc":"2.0","method":"_flood/ask","id":%s}\n' % request_id)
            out.flush()
            continue
        elif method == "session/new":
            sessions += 1
            result = {"sessionId": f"s{sessions}"}
        elif method == "session/prompt":
            out.write(noise)
            chunks(message["params"]["sessionId"], updates[min(prompts, len(updates) - 1)])
            out.write(tail)
            answer(ident, {"stopReason": "end_turn"})
            if settings.get("ask_after_reply"):
                ask = {"jsonrpc": "2.0", "id": f"ask-{prompts}", "method": "session/request_permission",
                       "params": {"sessionId": message["params"]["sessionId"], "toolCall": {"toolCallId": "t"},
                                  "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"}]}}
                out.write(json.dumps(ask).encode() + b"\n")
            chunks(message["params"]["sessionId"], between[min(prompts, len(between) - 1)])
            prompts += 1
            out.flush()
            if "flushed_file" in settings:
                with open(settings["flushed_file"], "a") as f:
                    f.write(f"{prompts}\n")
            continue
        elif method == "session/load":
            chunks(message["params"]["sessionId"], replay)
            result = {}
        else:
            out.write(json.dumps({"jsonrpc": "2.0", "id": ident, "error": {"code": -32601,
                                                                           "message": "Method not found"}}).encode())
            out.write(b"\n")
            out.flush()
            continue
        answer(ident, result)
        out.flush()
    os._exit(0)


if __name__ == "__main__":
    main()

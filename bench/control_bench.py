"""Control request/answer round trips per second against an agent that echoes every request."""

import asyncio
import json
import os
import subprocess
import sys
import time

import velotra_sdk._velotra_sdk as m

ROUNDS = 5


# Answers each control request with its own data until the protocol closes its end. A process of its own, as
# an agent is: as a thread of this interpreter it would contend with the loop for the interpreter's lock.
ECHO_AGENT = r'''
import json, sys
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    msg = json.loads(line)
    out.write(json.dumps({"type": "control", "request_id": msg["request_id"],
                          "subtype": msg["subtype"], "data": msg["data"]}).encode() + b"\n")
    out.flush()
'''


async def run(in_flight, total, data):
    requests_r, requests_w = os.pipe()
    answers_r, answers_w = os.pipe()
    agent = subprocess.Popen([sys.executable, "-I", "-S", "-c", ECHO_AGENT], stdin=requests_r, stdout=answers_w)
    os.close(requests_r)
    os.close(answers_w)
    proto = m.NativeControlProtocol()
    await proto.start(requests_w, answers_r)

    # Every answer is also forwarded as a raw line: drain them so the incoming queue never fills.
    async def drain():
        while await proto.recv_message() is not None:
            pass

    drainer = asyncio.ensure_future(drain())

    async def worker(n):
        for _ in range(n):
            await proto.send_control_request("bench", data)

    start = time.perf_counter()
    await asyncio.gather(*(worker(total // in_flight) for _ in range(in_flight)))
    elapsed = time.perf_counter() - start
    await proto.stop()
    await asyncio.wait_for(drainer, 5)
    agent.wait(5)
    return (total // in_flight) * in_flight / elapsed


def pipe_with_agent(total, line):
    """A pipe and the agent that fills it: a process of its own (as an agent is, so that it never contends for
    this interpreter's lock) writing `total` copies of `line` as fast as it can. Returns the reading end and
    the started agent; the clock starts at the first line, once the agent is up."""
    out_r, out_w = os.pipe()
    code = f"import sys; sys.stdout.buffer.write({(line + chr(10)).encode()!r} * {total})"
    agent = subprocess.Popen([sys.executable, "-I", "-S", "-c", code], stdout=out_w)
    os.close(out_w)
    return out_r, agent


async def stream(total, line):
    """Lines per second from an agent that writes as fast as it can to a `recv_message` loop."""
    out_r, agent = pipe_with_agent(total, line)
    proto = m.NativeControlProtocol()
    await proto.start(-1, out_r)
    await proto.recv_message()
    start = time.perf_counter()
    received = 1
    while await proto.recv_message() is not None:
        received += 1
    elapsed = time.perf_counter() - start
    await proto.stop()
    agent.wait()
    assert received == total
    return (total - 1) / elapsed


async def stream_asyncio(total, line):
    """The same agent read by a plain asyncio `StreamReader.readline` loop."""
    out_r, agent = pipe_with_agent(total, line)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 20)
    transport, _ = await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(out_r, "rb"))
    await reader.readline()
    start = time.perf_counter()
    received = 1
    while await reader.readline():
        received += 1
    elapsed = time.perf_counter() - start
    transport.close()
    agent.wait()
    assert received == total
    return (total - 1) / elapsed


def main():
    small = '{"tool":"Bash","input":{"command":"ls"}}'
    large = json.dumps({"text": "x" * 4000, "items": list(range(200))})
    print(f"{'payload':>8} {'in flight':>9} {'round trips/s':>14}")
    for label, data, total in (("small", small, 20000), ("4 KB", large, 5000)):
        for in_flight in (1, 16, 128):
            rate = asyncio.run(run(in_flight, total, data))
            print(f"{label:>8} {in_flight:>9} {rate:>14,.0f}")
    conversation = json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": "y" * 200}]}})
    print(f"\n{'agent lines/s (best of ' + str(ROUNDS) + ')':>28} {'recv_message':>13} {'readline':>10} {'ratio':>7}")
    for label, line in (("conversation", conversation), ("plain text", "z" * 80)):
        # Best of a few rounds, taken in turns so that both see the same machine.
        native = plain = 0.0
        for _ in range(ROUNDS):
            native = max(native, asyncio.run(stream(200_000, line)))
            plain = max(plain, asyncio.run(stream_asyncio(200_000, line)))
        print(f"{label:>28} {native:>13,.0f} {plain:>10,.0f} {native / plain:>6.2f}x")


if __name__ == "__main__":
    main()

"""A prompt turn's streamed updates: NativeClient beside a plain-Python asyncio client of the same agent.

The agent (standard library, below) answers a prompt whose text is a number N by writing N pre-encoded
agent_message_chunk lines as fast as it can, then the prompt's reply. Printed, side by side in one run (rates are
the median of five runs per client, the two clients taking turns):
  - `prompt` updates/s: the whole turn collected into one message (goal: at least 5x the plain client);
  - a `recv_update` loop, updates/s: one update handed to the caller per call (the plain client yields to its
    caller per update too);
  - peak RSS of a process reading a turn slowly through `recv_update`, for 100,000 and 1,000,000 updates: it
    must not grow with the number of updates (the agent is held up by the full update channel);
  - the memory an update takes while it waits unread: a turn of 100,000 short updates is kept whole for
    `recv_update` while a session method waits behind it; the process's growth, per update.
"""

import asyncio
import json
import statistics
import subprocess
import sys
import time

import velotra_sdk._velotra_sdk as m
from client_bench import INITIALIZE  # what the client sends, as the plain clients send it too

AGENT_SOURCE = r'''
import json, sys
out = sys.stdout.buffer
line = (b'{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":'
        b'{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"word "}}}}\n')
block = line * 1024
for raw in sys.stdin.buffer:
    message = json.loads(raw)
    method, request_id = message.get("method"), message.get("id")
    if request_id is None:
        continue
    if method == "initialize":
        result = {"protocolVersion": 1, "agentCapabilities": {}}
    elif method == "session/new":
        result = {"sessionId": "s1"}
    elif method == "session/prompt":
        n = int(message["params"]["prompt"][0]["text"])
        for _ in range(n // 1024):
            out.write(block)
        out.write(line * (n % 1024))
        result = {"stopReason": "end_turn"}
    else:
        result = {}
    out.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result}).encode() + b"\n")
    out.flush()
'''
AGENT = [sys.executable, "-I", "-S", "-c", AGENT_SOURCE]


class PlainClient:
    """What a Python program would write itself: readline, json.loads, and the text appended."""

    async def connect(self):
        self.proc = await asyncio.create_subprocess_exec(*AGENT, stdin=asyncio.subprocess.PIPE,
                                                         stdout=asyncio.subprocess.PIPE, limit=1 << 20)
        self.ids = 0
        await self.request("initialize", INITIALIZE)

    def send(self, method, params):
        self.ids += 1
        line = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": self.ids})
        self.proc.stdin.write(line.encode() + b"\n")
        return self.ids

    async def request(self, method, params):
        request_id = self.send(method, params)
        while True:
            message = json.loads(await self.proc.stdout.readline())
            if message.get("id") == request_id:
                return message

    def send_prompt(self, n):
        self.turn = self.send("session/prompt", {"sessionId": "s1", "prompt": [{"type": "text", "text": str(n)}]})

    async def recv_update(self):
        """The next update's text, or None at the end of the turn."""
        message = json.loads(await self.proc.stdout.readline())
        if message.get("method") == "session/update":
            update = message["params"]["update"]
            if update["sessionUpdate"] == "agent_message_chunk" and update["content"]["type"] == "text":
                return update["content"]["text"]
            return ""
        return None

    async def prompt(self, n):
        self.send_prompt(n)
        parts = []
        readline = self.proc.stdout.readline
        while True:
            message = json.loads(await readline())
            if message.get("method") == "session/update":
                update = message["params"]["update"]
                if update["sessionUpdate"] == "agent_message_chunk" and update["content"]["type"] == "text":
                    parts.append(update["content"]["text"])
            elif message.get("id") == self.turn:
                return "".join(parts)

    async def disconnect(self):
        self.proc.kill()
        await self.proc.wait()


class NativeStream:
    async def connect(self):
        self.client = m.NativeClient(m.ClientConfig(AGENT))
        await self.client.connect()

    async def prompt(self, n):
        [message] = await self.client.prompt(str(n), "s1")
        return message.text()

    def send_prompt(self, n):
        return self.client.send_prompt(str(n), "s1")

    async def recv_update(self):
        u = await self.client.recv_update()
        return None if u is None or u.kind == m.UpdateKind.Done else u.text

    async def disconnect(self):
        await self.client.disconnect()


async def prompt_rate(make, n):
    c = make()
    await c.connect()
    await c.prompt(1000)  # warm up
    start = time.perf_counter()
    text = await asyncio.wait_for(c.prompt(n), 600)
    elapsed = time.perf_counter() - start
    await c.disconnect()
    assert len(text) == 5 * n, len(text)
    return n / elapsed


async def read_turn(c, n, pause_every=0, pause=0.0):
    sent = c.send_prompt(n)
    if sent is not None:
        await sent
    count = 0
    while (text := await c.recv_update()) is not None:
        count += 1
        if pause_every and count % pause_every == 0:
            await asyncio.sleep(pause)
    return count


async def recv_rate(make, n):
    c = make()
    await c.connect()
    await read_turn(c, 1000)  # warm up
    start = time.perf_counter()
    count = await asyncio.wait_for(read_turn(c, n), 600)
    elapsed = time.perf_counter() - start
    await c.disconnect()
    assert count == n, count
    return n / elapsed


async def slow_read(n):
    c = NativeStream()
    await c.connect()
    count = await read_turn(c, n, pause_every=10_000, pause=0.02)
    await c.disconnect()
    assert count == n, count


def peak_rss_mib(n):
    """Peak RSS of a fresh process that reads an n-update turn slowly through recv_update.

    Read from the process's own memory map (VmHWM): getrusage's figure would also count the memory of this
    process at the time it started the other."""
    code = (f"import asyncio, sys; sys.path[:0] = {sys.path!r}; import stream_bench as b; "
            f"asyncio.run(b.slow_read({n})); "
            "print(next(line.split()[1] for line in open('/proc/self/status') if line.startswith('VmHWM:')))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          cwd=__file__.rsplit("/", 1)[0])
    return int(done.stdout.split()[-1]) / 1024


def vm_rss_kib():
    return int(next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmRSS:")))


async def unread_growth(n):
    """KiB this process grows by while an n-update turn waits unread: a session method queued behind the turn lifts
    the stream's bound, so the whole turn is kept before the method is served."""
    c = NativeStream()
    await c.connect()
    await read_turn(c, 1000)  # warm up
    before = vm_rss_kib()
    await c.send_prompt(n)
    await asyncio.wait_for(c.client.new_session(), 600)
    grown = vm_rss_kib() - before
    await c.disconnect()
    return grown


def unread_bytes_per_update(n):
    """Bytes an update takes while it waits unread, in a fresh process (the median of three)."""
    code = (f"import asyncio, sys; sys.path[:0] = {sys.path!r}; import stream_bench as b; "
            f"print(asyncio.run(b.unread_growth({n})))")
    runs = [int(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                               cwd=__file__.rsplit("/", 1)[0]).stdout.split()[-1]) for _ in range(3)]
    return statistics.median(runs) * 1024 / n


def median_rates(measure, kinds, n, rounds=5):
    """Each client's median rate over `rounds` runs, the clients taking turns so that both see the same machine."""
    rates = [[] for _ in kinds]
    for _ in range(rounds):
        for rate, make in zip(rates, kinds):
            rate.append(asyncio.run(measure(make, n)))
    return [statistics.median(rate) for rate in rates]


def main():
    kinds = (NativeStream, PlainClient)
    n = 200_000
    print(f"{'':>34} {'NativeClient':>13} {'plain asyncio':>14} {'ratio':>6}")
    rates = median_rates(prompt_rate, kinds, n)
    print(f"{'prompt, updates/s':>34} {rates[0]:>13,.0f} {rates[1]:>14,.0f} {rates[0] / rates[1]:>6.2f}")
    rates = median_rates(recv_rate, kinds, n)
    print(f"{'recv_update loop, updates/s':>34} {rates[0]:>13,.0f} {rates[1]:>14,.0f} {rates[0] / rates[1]:>6.2f}")
    small, large = peak_rss_mib(100_000), peak_rss_mib(1_000_000)
    print(f"{'peak RSS, slow recv_update reader':>34} {small:>9.1f} MiB for 100,000 updates, {large:.1f} MiB for "
          f"1,000,000 (ratio {large / small:.2f})")
    print(f"{'memory of an update waiting unread':>34} {unread_bytes_per_update(100_000):>9.0f} bytes (100,000 short "
          "updates kept for recv_update)")


if __name__ == "__main__":
    main()

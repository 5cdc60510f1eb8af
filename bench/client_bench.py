"""NativeClient against the scripted fake agent, beside a plain-Python asyncio client of the same agent.

Prints connect + handshake + disconnect cycles per second and session-method round trips per second for
both; the ratio is the figure that matters (the agent is the same Python program in both columns).
"""

import asyncio
import json
import sys
import time
import uuid
from pathlib import Path

import velotra_sdk._velotra_sdk as m

AGENT = [sys.executable, "-I", "-S", str(Path(__file__).resolve().parent.parent / "tests" / "agents" / "fake_agent.py"),
         json.dumps({"watchdog": 120})]
INITIALIZE = {"protocolVersion": 1, "clientCapabilities": {"fs": {"readTextFile": False, "writeTextFile": False},
                                                           "terminal": False},
              "clientInfo": {"name": "velotra-agent-sdk", "title": None, "version": "0.1.0"}}


class PlainClient:
    """What a Python program would write itself: a subprocess, a reader task, one future per request id."""

    async def connect(self):
        self.proc = await asyncio.create_subprocess_exec(*AGENT, stdin=asyncio.subprocess.PIPE,
                                                         stdout=asyncio.subprocess.PIPE)
        self.pending = {}
        self.reader = asyncio.ensure_future(self._read())
        return await self.request("initialize", INITIALIZE)

    async def _read(self):
        while line := await self.proc.stdout.readline():
            message = json.loads(line)
            future = self.pending.pop(message.get("id"), None)
            if future is not None and not future.done():
                future.set_result(message)

    async def request(self, method, params):
        request_id = str(uuid.uuid4())
        future = asyncio.get_running_loop().create_future()
        self.pending[request_id] = future
        line = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": request_id},
                          separators=(",", ":"))
        self.proc.stdin.write(line.encode() + b"\n")
        reply = await future
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return json.dumps(reply["result"], separators=(",", ":"), sort_keys=True)

    async def list_sessions(self, cwd):
        return await self.request("session/list", {"cwd": cwd} if cwd is not None else {})

    async def disconnect(self):
        self.proc.kill()
        await self.proc.wait()
        self.reader.cancel()
        await asyncio.gather(self.reader, return_exceptions=True)


class Native:
    def __init__(self):
        self.client = m.NativeClient(m.ClientConfig(AGENT))

    async def connect(self):
        return await self.client.connect()

    async def list_sessions(self, cwd):
        return await self.client.list_sessions(cwd)

    async def disconnect(self):
        await self.client.disconnect()


async def cycles(make, n):
    start = time.perf_counter()
    for _ in range(n):
        c = make()
        await asyncio.wait_for(c.connect(), 30)
        await asyncio.wait_for(c.disconnect(), 30)
    return n / (time.perf_counter() - start)


async def round_trips(make, total, in_flight):
    c = make()
    await asyncio.wait_for(c.connect(), 30)

    async def worker(k):
        for _ in range(k):
            await c.list_sessions("/w")

    start = time.perf_counter()
    await asyncio.wait_for(asyncio.gather(*(worker(total // in_flight) for _ in range(in_flight))), 300)
    elapsed = time.perf_counter() - start
    await asyncio.wait_for(c.disconnect(), 30)
    return (total // in_flight) * in_flight / elapsed


def main():
    kinds = (("NativeClient", Native), ("plain asyncio", PlainClient))
    print(f"{'':>28} {'NativeClient':>13} {'plain asyncio':>14} {'ratio':>6}")
    rates = [asyncio.run(cycles(make, 40)) for _, make in kinds]
    print(f"{'connect+disconnect cycles/s':>28} {rates[0]:>13,.1f} {rates[1]:>14,.1f} {rates[0] / rates[1]:>6.2f}")
    for in_flight in (1, 16):
        rates = [asyncio.run(round_trips(make, 4000, in_flight)) for _, make in kinds]
        label = f"round trips/s, {in_flight} in flight"
        print(f"{label:>28} {rates[0]:>13,.0f} {rates[1]:>14,.0f} {rates[0] / rates[1]:>6.2f}")


if __name__ == "__main__":
    main()

"""`NativeToolRegistry.invoke` of a trivial tool, beside what a Python program would write itself.

The tool is a coroutine function that returns at once. The registry parses the input and calls the tool off the
loop, then runs its coroutine on the loop and prints the value as JSON; the baseline does the same with a thread
of its own, which hands the tool's coroutine back to the loop with `call_soon_threadsafe`. Printed: calls per
second awaited one at a time and with 100 in flight, medians of alternating runs, and the ratios.

    python bench/invoke_bench.py [--calls 20000] [--rounds 5]
"""

import argparse
import asyncio
import json
import queue
import statistics
import threading
import time

import velotra_sdk._velotra_sdk as m


async def echo(**kw):
    return kw


def _settle(future, result, error):
    if not future.done():
        if error is None:
            future.set_result(result)
        else:
            future.set_exception(error)


class ThreadTools:
    """The baseline: one thread takes the calls in turn; the tools' coroutines go back through call_soon_threadsafe."""

    def __init__(self):
        self.loop = asyncio.get_running_loop()
        self.tools = {"echo": echo}
        self.calls = queue.SimpleQueue()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while (call := self.calls.get()) is not None:
            future, tool, text = call
            try:
                result, error = tool(**json.loads(text)), None
            except Exception as e:
                result, error = None, e
            self.loop.call_soon_threadsafe(_settle, future, result, error)

    async def invoke(self, name, text):
        future = self.loop.create_future()
        self.calls.put((future, self.tools[name], text))
        value = await (await future)
        return value if isinstance(value, str) else json.dumps(value)

    def close(self):
        self.calls.put(None)


class NativeTools:
    async def start(self):
        self.registry = m.NativeToolRegistry()
        await self.registry.register(m.ToolDefinition("echo", "", "{}"), echo)

    def invoke(self, name, text):
        return self.registry.invoke(name, text)

    def close(self):
        pass


async def rate(kind, total, in_flight):
    tools = kind()
    if isinstance(tools, NativeTools):
        await tools.start()

    async def worker(n):
        for _ in range(n):
            assert await tools.invoke("echo", '{"a": 1}') == '{"a": 1}'

    await worker(200)  # warm up
    start = time.perf_counter()
    await asyncio.gather(*(worker(total // in_flight) for _ in range(in_flight)))
    elapsed = time.perf_counter() - start
    tools.close()
    return (total // in_flight) * in_flight / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    kinds = (NativeTools, ThreadTools)
    print(f"{'invoke of a trivial tool, calls/s':>35} {'native':>10} {'thread+cst':>11} {'ratio':>6}")
    for in_flight in (1, 100):
        rates = {kind: [] for kind in kinds}
        for r in range(args.rounds):
            for kind in kinds if r % 2 == 0 else kinds[::-1]:
                rates[kind].append(asyncio.run(rate(kind, args.calls, in_flight)))
        native, baseline = (statistics.median(rates[kind]) for kind in kinds)
        label = "one at a time" if in_flight == 1 else f"{in_flight} in flight"
        print(f"{label:>35} {native:>10,.0f} {baseline:>11,.0f} {native / baseline:>6.2f}")


if __name__ == "__main__":
    main()

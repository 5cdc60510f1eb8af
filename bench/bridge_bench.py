"""The asyncio bridge against plain asyncio, side by side in one run.

The baseline is what Python code does by hand: a worker thread takes each request from a queue and
completes its future with `loop.call_soon_threadsafe(fut.set_result, ...)`. The native side is a trivial
awaitable native call, `NativeProxyChain.build`. Both are measured one call at a time and with 100 calls
in flight; every figure is the best of a few rounds, taken in turns so that both see the same machine."""

import asyncio
import queue
import threading
import time

import velotra_sdk._velotra_sdk as m

ROUNDS = 5


class Baseline:
    """A worker thread completing asyncio futures, one `call_soon_threadsafe` per completion."""

    def __init__(self, loop):
        self.loop = loop
        self.requests = queue.SimpleQueue()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while (fut := self.requests.get()) is not None:
            self.loop.call_soon_threadsafe(fut.set_result, [])

    def call(self):
        fut = self.loop.create_future()
        self.requests.put(fut)
        return fut

    def close(self):
        self.requests.put(None)
        self.thread.join()


async def rate(make_call, total, in_flight):
    async def worker(n):
        for _ in range(n):
            await make_call()

    start = time.perf_counter()
    await asyncio.gather(*(worker(total // in_flight) for _ in range(in_flight)))
    return (total // in_flight) * in_flight / (time.perf_counter() - start)


async def main():
    baseline = Baseline(asyncio.get_running_loop())
    chain = m.NativeProxyChain()
    await chain.add(m.ProxyConfig("p", ["cmd"]))
    cases = (("one call at a time", 20_000, 1), ("100 calls in flight", 100_000, 100))
    best = {}
    for _ in range(ROUNDS):
        for label, total, in_flight in cases:
            for side, call in (("baseline", baseline.call), ("native", chain.build)):
                r = await rate(call, total, in_flight)
                best[label, side] = max(best.get((label, side), 0.0), r)
    baseline.close()
    print(f"{'calls/s (best of ' + str(ROUNDS) + ')':<24} {'baseline':>10} {'native':>10} {'ratio':>7}")
    for label, _, _ in cases:
        b, n = best[label, "baseline"], best[label, "native"]
        print(f"{label:<24} {b:>10,.0f} {n:>10,.0f} {n / b:>6.2f}x")


if __name__ == "__main__":
    asyncio.run(main())

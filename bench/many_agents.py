"""Many agents in one process: K NativeClients, each streaming a prompt turn at once, beside a plain asyncio client.

Every agent is the streaming agent of stream_bench.py (a Python process writing N pre-encoded chunks as fast as it
can). For each K, each client kind connects K agents, then runs one `prompt` of N updates on every one of them at
once (`asyncio.gather`); the plain client (readline + json.loads, one thread) drives its own K agents the same way.
Printed per K, the medians of alternating runs (each run in a fresh process, bounded by a time-out so that a hang is
reported rather than waited for):
  - aggregate updates/s of each client, and their ratio;
  - turns completed (a run that hangs shows "hung: N of K turns");
  - the native process's peak thread count, and its descriptors per agent (descriptors opened by connecting K
    agents, over K).
The descriptor limit of each run is raised to its hard limit; raise that (`ulimit -Hn`) for the largest K.

    python bench/many_agents.py [--ks 1,10,100,300,1000] [--updates 20000] [--rounds 3] [--plain-ks ...]
"""

import argparse
import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 1 << 20, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


class Peaks:
    """The process's thread and descriptor counts, sampled on the loop while the run goes on."""

    def __init__(self):
        self.threads, self.fds = counts()

    def sample(self):
        threads, fds = counts()
        self.threads = max(self.threads, threads)
        self.fds = max(self.fds, fds)

    async def run(self):
        while True:
            self.sample()
            await asyncio.sleep(0.05)


def connect_bound(k):
    return 30 + 0.05 * k


async def native_run(k, n, timeout):
    import velotra_sdk._velotra_sdk as m
    from stream_bench import AGENT

    # The run time, its reactor and the loop's wake-up are no agent's cost: made by a first agent, not counted.
    first = m.NativeClient(m.ClientConfig(AGENT))
    await first.connect()
    await first.disconnect()
    del first
    base_threads, base_fds = counts()
    peaks = Peaks()
    sampler = asyncio.ensure_future(peaks.run())
    clients = [m.NativeClient(m.ClientConfig(AGENT)) for _ in range(k)]
    connects = [asyncio.ensure_future(c.connect()) for c in clients]
    await asyncio.wait(connects, timeout=connect_bound(k))
    connected = [c for c, t in zip(clients, connects) if t.done() and not t.cancelled() and t.exception() is None]
    peaks.sample()
    fds_connected = counts()[1]

    async def turn(c):
        [message] = await c.prompt(str(n), "s1")
        assert len(message.text()) == 5 * n

    start = time.perf_counter()
    turns = [asyncio.ensure_future(turn(c)) for c in connected]
    finished = []
    if turns:
        for t in asyncio.as_completed(turns, timeout=timeout):
            try:
                await t
                finished.append(time.perf_counter())
            except asyncio.TimeoutError:
                break
            except Exception:
                pass
    peaks.sample()
    sampler.cancel()
    result = {
        "completed": len(finished),
        "connected": len(connected),
        "rate": len(finished) * n / (finished[-1] - start) if finished else 0.0,
        "threads": peaks.threads,
        "base_threads": base_threads,
        "fds_per_agent": (fds_connected - base_fds) / k,
        "peak_fds": peaks.fds,
    }
    # Agents of hung connects or turns die with this process (their pipes close); the connected ones are
    # disconnected within a bound so that the run leaves nothing behind.
    await asyncio.wait([asyncio.ensure_future(c.disconnect()) for c in connected] or [asyncio.sleep(0)], timeout=60)
    return result


async def plain_run(k, n, timeout):
    from stream_bench import PlainClient

    clients = [PlainClient() for _ in range(k)]
    connects = [asyncio.ensure_future(c.connect()) for c in clients]
    await asyncio.wait(connects, timeout=connect_bound(k))
    connected = [c for c, t in zip(clients, connects) if t.done() and not t.cancelled() and t.exception() is None]

    async def turn(c):
        assert len(await c.prompt(n)) == 5 * n

    start = time.perf_counter()
    done, _ = await asyncio.wait([asyncio.ensure_future(turn(c)) for c in connected], timeout=timeout)
    elapsed = time.perf_counter() - start
    completed = sum(1 for t in done if t.exception() is None)
    for c in connected:
        c.proc.kill()
    await asyncio.wait([asyncio.ensure_future(c.proc.wait()) for c in connected] or [asyncio.sleep(0)], timeout=60)
    return {"completed": completed, "connected": len(connected), "rate": completed * n / elapsed}


def child(kind, k, n, timeout):
    sys.path.insert(0, HERE)
    limit = raise_descriptor_limit()
    run = native_run if kind == "native" else plain_run
    result = asyncio.run(run(k, n, timeout))
    result["limit"] = limit
    print(json.dumps(result), flush=True)
    os._exit(0)  # a hung run's threads must not hold the exit up


def measure(kind, k, n, timeout):
    try:
        done = subprocess.run([sys.executable, __file__, "--child", kind, str(k), str(n), str(timeout)],
                              capture_output=True, text=True, timeout=connect_bound(k) + 2 * timeout + 120)
        lines = done.stdout.strip().splitlines()
        if lines:
            return json.loads(lines[-1])
        sys.stderr.write(done.stderr[-2000:])
    except subprocess.TimeoutExpired:
        pass
    return {"completed": 0, "connected": 0, "rate": 0.0, "failed": True}


def ints(text):
    return [int(x) for x in text.split(",") if x]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ks", type=ints, default=[1, 10, 100, 300, 1000])
    parser.add_argument("--updates", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--plain-ks", type=ints, default=None, help="the Ks the plain client runs (default: all)")
    parser.add_argument("--timeout", type=float, default=None, help="seconds per phase (default: from K and N)")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, k, n, timeout = args.child
        child(kind, int(k), int(n), float(timeout))
    plain_ks = set(args.ks if args.plain_ks is None else args.plain_ks)
    print(f"{args.updates:,} updates per turn, medians of {args.rounds} alternating runs; "
          f"{len(os.sched_getaffinity(0))} processors, descriptor limit {raise_descriptor_limit()}")
    print(f"{'K':>5} {'native upd/s':>13} {'plain upd/s':>12} {'ratio':>6} {'turns done':>17} {'threads':>8} "
          f"{'(at start)':>10} {'fds/agent':>9}")
    best = 0.0
    for k in args.ks:
        # The plain client reads about 300k updates/s, the slowest native runs a tenth of that.
        timeout = args.timeout or max(60.0, 4 * k * args.updates / 300_000)
        runs = {"native": [], "plain": []}
        kinds = ["native", "plain"] if k in plain_ks else ["native"]
        for r in range(args.rounds):
            for kind in kinds if r % 2 == 0 else kinds[::-1]:
                runs[kind].append(measure(kind, k, args.updates, timeout))
        native = runs["native"]
        rate = statistics.median(x["rate"] for x in native)
        best = max(best, rate)
        plain = statistics.median(x["rate"] for x in runs["plain"]) if runs["plain"] else None
        done = min(x["completed"] for x in native)
        turns = f"{done} of {k}" if done == k else f"hung: {k - done} of {k}"
        threads = max(x.get("threads", 0) for x in native)
        base = min(x.get("base_threads", 0) for x in native)
        fds = statistics.median(x.get("fds_per_agent", 0) for x in native)
        plain_text = f"{plain:>12,.0f} {rate / plain:>6.2f}" if plain else f"{'-':>12} {'-':>6}"
        if runs["plain"] and min(x["completed"] for x in runs["plain"]) < k:
            plain_text += " (plain hung)"
        print(f"{k:>5} {rate:>13,.0f} {plain_text} {turns:>17} {threads:>8} {base:>10} {fds:>9.1f}", flush=True)
    print(f"rate at the largest K over the best K: {rate / best:.2f}" if best else "")


if __name__ == "__main__":
    main()

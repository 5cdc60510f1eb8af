"""Latency of a small prompt turn: NativeClient beside a plain asyncio client of the same agent.

The agent is stream_bench.py's: a prompt whose text is "1" gets one agent_message_chunk and the reply. Each run
plays a number of such turns one after the other and takes each turn's time; printed are the medians over
alternating runs (the clients taking turns) of each run's p50 and p99, for `prompt`, for `send_prompt` followed by
`recv_update` until the turn ends, and for the plain client (readline + json.loads), with the ratios against the
plain client, and the thread switches per turn: voluntary and involuntary context switches of every thread of this
process (/proc/self/task/*/status), and of the loop's thread alone.

    python bench/turn_latency.py [--turns 2000] [--rounds 5]
"""

import argparse
import asyncio
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from stream_bench import NativeStream, PlainClient  # noqa: E402

WARM_UP = 200


def switches():
    """Context switches so far: of every thread of the process, and of the calling thread."""
    total = own = 0
    me = str(threading.get_native_id())
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/status") as f:
                n = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
        total += n
        if task == me:
            own = n
    return total, own


async def native_prompt(c):
    await c.prompt(1)


async def native_stream(c):
    await c.send_prompt(1)
    while await c.recv_update() is not None:
        pass


async def plain_prompt(c):
    await c.prompt(1)


KINDS = (
    ("prompt", NativeStream, native_prompt),
    ("send_prompt + recv_update", NativeStream, native_stream),
    ("plain asyncio client", PlainClient, plain_prompt),
)


async def run(make, turn, turns):
    c = make()
    await c.connect()
    for _ in range(WARM_UP):
        await turn(c)
    times = []
    before = switches()
    for _ in range(turns):
        start = time.perf_counter_ns()
        await turn(c)
        times.append(time.perf_counter_ns() - start)
    after = switches()
    await c.disconnect()
    times.sort()
    return {
        "p50": times[len(times) // 2] / 1000,
        "p99": times[min(len(times) - 1, len(times) * 99 // 100)] / 1000,
        "switches": (after[0] - before[0]) / turns,
        "loop_switches": (after[1] - before[1]) / turns,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--turns", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    results = {name: [] for name, _, _ in KINDS}
    for r in range(args.rounds):
        for name, make, turn in KINDS if r % 2 == 0 else KINDS[::-1]:
            results[name].append(asyncio.run(run(make, turn, args.turns)))

    def median(name, key):
        return statistics.median(x[key] for x in results[name])

    plain = KINDS[-1][0]
    print(f"{args.turns:,} one-chunk turns per run, medians of {args.rounds} alternating runs")
    print(f"{'':>27} {'p50 us':>8} {'x plain':>8} {'p99 us':>8} {'x plain':>8} {'switches/turn':>14} {'(loop thread)':>14}")
    for name, _, _ in KINDS:
        p50, p99 = median(name, "p50"), median(name, "p99")
        print(f"{name:>27} {p50:>8.1f} {p50 / median(plain, 'p50'):>8.2f} {p99:>8.1f} {p99 / median(plain, 'p99'):>8.2f} "
              f"{median(name, 'switches'):>14.1f} {median(name, 'loop_switches'):>14.1f}")


if __name__ == "__main__":
    main()

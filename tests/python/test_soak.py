"""Soak of NativeClient against real agent processes: many cycles, a very long turn, agents killed mid-turn,
broken lines. The first three are opt-in (VELOTRA_RUN_SOAK=1): they take minutes and print what they measured
(pytest -s shows it); the broken lines take seconds and always run."""

import asyncio
import json
import os
import random
import signal
import sys
import time
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m

AGENTS = Path(__file__).resolve().parent.parent / "agents"
sys.path.insert(0, str(AGENTS))
from agent_harness import open_descriptors, process_gone, thread_count, zombie_children  # noqa: E402
from conftest import rss_kib  # noqa: E402
from waits import eventually, within  # noqa: E402

def soak(test):
    wanted = os.environ.get("VELOTRA_RUN_SOAK") == "1"
    for mark in (pytest.mark.soak, pytest.mark.skipif(not wanted, reason="soak run; set VELOTRA_RUN_SOAK=1"),
                 pytest.mark.timeout(1800)):
        test = mark(test)
    return test

BOUND = 10.0  # every call returns or raises within this many seconds


def flood_client(tmp_path, **settings):
    settings.setdefault("pid_file", str(tmp_path / "pid"))
    command = [sys.executable, "-I", "-S", str(AGENTS / "flood_agent.py"), json.dumps(settings)]
    return m.NativeClient(m.ClientConfig(command))


def agent_pid(tmp_path):
    return int((tmp_path / "pid").read_text())



def report(name, **figures):
    print(f"\nsoak {name}: " + ", ".join(f"{k}={v}" for k, v in figures.items()))


async def read_turn(client, every=0, pause=0.0):
    """Reads one turn through recv_update up to its Done item; returns the texts, in order."""
    texts = []
    while True:
        update = await within(client.recv_update(), BOUND)
        assert update is not None, "the update channel closed before the turn ended"
        if update.kind == m.UpdateKind.Done:
            return texts
        texts.append(update.text)
        if every and len(texts) % every == 0:
            await asyncio.sleep(pause)


@soak
@pytest.mark.asyncio
async def test_1000_connect_and_disconnect_cycles(tmp_path):
    client = flood_client(tmp_path)

    async def cycle():
        await within(client.connect(), BOUND)
        await within(client.disconnect(), BOUND)

    for _ in range(10):
        await cycle()  # the run time's threads and first-use caches
    before = {"fds": open_descriptors(), "threads": thread_count(), "rss_kib": rss_kib()}
    started = time.monotonic()
    for _ in range(1000):
        await cycle()
    seconds = time.monotonic() - started
    settled = await eventually(lambda: open_descriptors() <= before["fds"] and thread_count() <= before["threads"] + 2,
                               5)
    after = {"fds": open_descriptors(), "threads": thread_count(), "rss_kib": rss_kib()}
    report("1000 cycles", seconds=f"{seconds:.1f}", before=before, after=after, zombies=len(zombie_children()))
    assert settled, (before, after)
    assert zombie_children() == []
    assert after["rss_kib"] - before["rss_kib"] < 32 * 1024, (before, after)


@soak
@pytest.mark.asyncio
async def test_a_turn_of_a_million_updates_read_slowly_keeps_memory_bounded(tmp_path):
    n = 1_000_000
    client = flood_client(tmp_path, updates=n)
    await within(client.connect(), BOUND)
    try:
        await within(client.new_session("/tmp"), BOUND)
        base = rss_kib()
        peak = base
        await within(client.send_prompt("go"), BOUND)
        count = 0
        started = time.monotonic()
        while True:
            update = await within(client.recv_update(), BOUND)
            assert update is not None
            if update.kind == m.UpdateKind.Done:
                break
            assert update.text == f"{count},"
            count += 1
            if count % 10_000 == 0:
                peak = max(peak, rss_kib())
                await asyncio.sleep(0.005)  # a reader slower than the agent: the channel stays full
        seconds = time.monotonic() - started
        report("1M-update turn", updates=count, seconds=f"{seconds:.1f}", base_rss_kib=base, peak_rss_kib=peak)
        assert count == n
        # The update channel holds 512 items and the pipe its own buffer: memory must not follow N.
        assert peak - base < 64 * 1024, (base, peak)

        # The same turn through prompt: one result, its text collected natively.
        started = time.monotonic()
        messages = await within(client.prompt("again"), 120)
        report("1M-update prompt", seconds=f"{time.monotonic() - started:.1f}", rss_kib=rss_kib())
        text = "".join(block.text for block in messages[0].content)
        assert text == "".join(f"{i}," for i in range(n))
    finally:
        await within(client.disconnect(), BOUND)


@soak
@pytest.mark.asyncio
async def test_an_agent_killed_at_100_random_points_of_a_turn_never_hangs_a_call(tmp_path):
    rng = random.Random(20261212)
    outcomes = {}
    for round_ in range(100):
        client = flood_client(tmp_path, updates=20_000, pause_every=500, pause=0.002)
        await within(client.connect(), BOUND)
        await within(client.new_session("/tmp"), BOUND)
        pid = agent_pid(tmp_path)
        streaming = round_ % 2 == 0
        if streaming:
            await within(client.send_prompt("go"), BOUND)
            reader = asyncio.ensure_future(read_turn(client))
        else:
            reader = asyncio.ensure_future(within(client.prompt("go"), BOUND))
        await asyncio.sleep(rng.uniform(0, 0.15))
        os.kill(pid, signal.SIGKILL)
        try:
            await within(reader, BOUND)
            outcome = "finished"
        except asyncio.TimeoutError:
            raise AssertionError(f"round {round_}: a call hung after the agent was killed") from None
        except AssertionError as e:
            outcome = "channel closed" if "update channel closed" in str(e) else f"assertion {e}"
        except Exception as e:  # noqa: BLE001 - any raised error is an acceptable end of a killed turn
            outcome = type(e).__name__
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        # A later call fails or returns at once; disconnect reaps the agent.
        try:
            await within(client.new_session("/tmp"), BOUND)
        except Exception:  # noqa: BLE001
            pass
        await within(client.disconnect(), BOUND)
        assert process_gone(pid) or await eventually(lambda: process_gone(pid), 5)
    report("100 killed turns", outcomes=outcomes, zombies=len(zombie_children()))
    assert zombie_children() == []


BROKEN_LINES = {
    "garbage": b"\x00\x01 not json at all }{\n",
    "truncated": b'{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","upd\n',
    "wrong shape": b'[1,2,3]\n{"jsonrpc":"1.0"}\n{}\n',
    "oversized": b'{"jsonrpc":"2.0","method":"x/y","params":{"pad":"' + b"p" * (8 << 20) + b'"}}\n',
    "oversized garbage": b"q" * (8 << 20) + b"\n",
    "deep nesting": b"[" * 100_000 + b"\n",
}


@pytest.mark.asyncio
@pytest.mark.parametrize("name", list(BROKEN_LINES))
async def test_broken_lines_from_the_agent_leave_the_turn_whole(tmp_path, name):
    (tmp_path / "noise").write_bytes(BROKEN_LINES[name])
    client = flood_client(tmp_path, updates=2000, noise_file=str(tmp_path / "noise"))
    await within(client.connect(), BOUND)
    try:
        await within(client.new_session("/tmp"), BOUND)
        messages = await within(client.prompt("go"), 60)
        text = "".join(block.text for block in messages[0].content)
        assert text == "".join(f"{i}," for i in range(2000))
        await within(client.send_prompt("again"), BOUND)
        texts = await read_turn(client)
        assert texts == [f"{i}," for i in range(2000)]
    finally:
        await within(client.disconnect(), BOUND)

"""A call still waiting when what it waits on goes ends: a `recv_update` whose client is dropped or collected, a
`recv_message` whose protocol is stopped and started again, started again on its own, or dropped. It ends with None,
and nothing of it outlives what it refers to. Each case runs its rounds in a child process, so that a crash fails its
test instead of ending the run; the control cases keep every core busy meanwhile, which is when their window opens."""

import asyncio
import contextlib
import gc
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

TURN_AGENT = str(Path(__file__).resolve().parent.parent / "agents" / "turn_agent.py")
BOUND = 20  # seconds: a wait that takes longer is a hang


# --- what the child process runs ----------------------------------------------------------------------------------


class Owner:
    """A client in a reference cycle through its permission callback: only a collection frees it."""

    def __init__(self, client):
        self.client = client
        client.set_permission_callback(self.decide)

    def decide(self, name, tool_input, context):
        raise AssertionError("never asked")


async def client_gone(m, rounds, collected):
    scenario = {"turn_seconds": 0.3, "quiet": True, "watchdog": 3}
    for _ in range(rounds):
        client = m.NativeClient(m.ClientConfig([sys.executable, "-I", "-S", TURN_AGENT, json.dumps(scenario)]))
        await asyncio.wait_for(client.connect(), BOUND)
        await asyncio.wait_for(client.send_prompt("A", await asyncio.wait_for(client.new_session(), BOUND)), BOUND)
        waiting = asyncio.ensure_future(client.recv_update())
        await asyncio.sleep(0.05)
        assert not waiting.done()
        if collected:
            owner = Owner(client)
            del client, owner
            gc.collect()
        else:
            del client
        assert await asyncio.wait_for(waiting, BOUND) is None
        await asyncio.sleep(0.35)  # the turn's end reaches the stream nobody reads any more


async def control_replaced(m, rounds, way):
    proto = m.NativeControlProtocol()
    ours = []  # our ends of the pipes of each start: the agent's input and output

    async def start():
        agent_in, sdk_out = os.pipe()
        sdk_in, agent_out = os.pipe()
        ours.append((agent_in, agent_out))
        await asyncio.wait_for(proto.start(sdk_out, sdk_in), BOUND)

    try:
        for _ in range(rounds):
            await start()
            waiting = asyncio.ensure_future(proto.recv_message())
            await asyncio.sleep(0)
            if way == "dropped":
                del proto
                proto = m.NativeControlProtocol()
            else:
                if way == "stop and start":
                    await asyncio.wait_for(proto.stop(), BOUND)
                await start()
            assert await asyncio.wait_for(waiting, BOUND) is None
            while len(ours) > 1:
                os.close(ours[0][0]), os.close(ours[0][1])
                del ours[0]
        await asyncio.wait_for(proto.stop(), BOUND)
    finally:
        for fds in ours:
            os.close(fds[0]), os.close(fds[1])


def child(case, rounds):
    import velotra_sdk._velotra_sdk as m

    kind, _, way = case.partition(":")
    if kind == "client":
        asyncio.run(client_gone(m, rounds, collected=way == "collected"))
    else:
        asyncio.run(control_replaced(m, rounds, way))
    print("ok")


# --- the tests ----------------------------------------------------------------------------------------------------


@contextlib.contextmanager
def every_core_busy():
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"], env=env) for _ in range(os.cpu_count())]
    try:
        yield
    finally:
        for b in burners:
            b.kill()
            b.wait()


def run_child(case, rounds, timeout):
    done = subprocess.run([sys.executable, __file__, case, str(rounds)], capture_output=True, text=True,
                          timeout=timeout)
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr[-3000:]


@pytest.mark.parametrize("way", ["dropped", "collected"])
def test_a_recv_update_waiting_when_its_client_goes_ends_with_none(way):
    run_child(f"client:{way}", 4, timeout=120)


@pytest.mark.parametrize("way", ["stop and start", "start again", "dropped"])
def test_a_recv_message_waiting_when_its_queue_is_replaced_or_dropped_ends_with_none(way):
    with every_core_busy():
        run_child(f"control:{way}", 200, timeout=240)


if __name__ == "__main__":
    child(sys.argv[1], int(sys.argv[2]))

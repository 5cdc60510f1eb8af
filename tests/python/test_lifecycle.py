"""A client's connects and disconnects take effect in the order of their calls: a connect given up at any moment leaves
no agent and no change behind a later call, a call supersedes a connect still waiting for its handshake, and an agent
holds no descriptor and no process entry once it has gone."""

import asyncio
import json
import os
import signal
import sys
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m
from velotra_sdk import exceptions

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import Agent, is_running, open_descriptors, process_gone  # noqa: E402
from waits import eventually, wait_until, within  # noqa: E402

CLOSED = "connection error: background task closed"
SUPERSEDED = "connection error: connect superseded by a later connect or disconnect"


@pytest.fixture
def agent(tmp_path):
    """An agent that says who it is (its pid, as its version) and answers the handshake half a second late, so that a
    test blocking the loop sees a connect's change of the client before the loop could hand its result over."""
    late = {"result": {"protocolVersion": 1, "agentCapabilities": {}}, "delay": 0.5}
    return Agent(tmp_path, version_is_pid=True, replies={"initialize": late}, turns=[[{"chunks": 2}]],
                 replies_env="VELOTRA_TEST_REPLIES")


def connected_to(client):
    """The pid of the agent the client is connected to, looked at without letting the loop run (a call that finds the
    client free ends on this thread, its future returned done); None when that cannot be seen at once."""
    call = client.agent_info()
    if not call.done():
        call.cancel()
        return None
    if call.exception() is not None:
        return None
    return int(json.loads(call.result())["version"])


def changed_while_blocked(client, *before):
    """Blocks the loop until the client is connected to an agent other than those `before`, and returns its pid."""
    assert wait_until(lambda: connected_to(client) not in (None, *before))
    return connected_to(client)


def running_children():
    """The pids of this process's children that run (not exited)."""
    me = str(os.getpid())
    found = set()
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                state, parent = f.read().rsplit(")", 1)[1].split()[:2]
        except OSError:
            continue
        if parent == me and state not in ("Z", "X"):
            found.add(int(entry))
    return found


async def one_turn(client):
    """A session and one streamed turn on the client's agent: the texts of its updates."""
    sid = await within(client.new_session())
    await within(client.send_prompt("hi", sid))
    texts = []
    while (update := await within(client.recv_update())) is not None:
        if update.kind == m.UpdateKind.Done:
            break
        texts.append(update.text)
    return texts


async def start_connect(client, how):
    """A connect of `client`, started the way `how` gives it up later: (the call, a function that gives it up)."""
    if how == "future cancelled":
        call = client.connect()
        return call, call.cancel
    if how == "task cancelled":
        call = asyncio.ensure_future(client.connect())
    else:
        call = asyncio.ensure_future(asyncio.wait_for(client.connect(), 0.01))  # expires as the loop runs again
    await asyncio.sleep(0)  # the task has made the call
    return call, (call.cancel if how == "task cancelled" else lambda: None)


async def given_up(call):
    with pytest.raises((asyncio.CancelledError, asyncio.TimeoutError)):
        await within(call)


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["time-out", "task cancelled", "future cancelled"])
@pytest.mark.parametrize("then", ["disconnect after", "second connect pending", "both given up"])
async def test_a_connect_given_up_after_it_changed_the_client_is_undone_before_any_later_call(agent, how, then):
    # The first connect has changed the client and its result is on its way (the loop is blocked) when it is given up:
    # its undo takes effect before whatever is called after it, and leaves no agent of its own. A second connect, called
    # meanwhile, changes the client while the loop is still blocked where the give-up needs no loop.
    client = agent.client()
    await within(client.connect())
    first = connected_to(client)
    call, give_up = await start_connect(client, how)
    started = changed_while_blocked(client, first)
    second = None if then == "disconnect after" else client.connect()
    give_up()
    if how == "time-out":
        await given_up(call)  # the loop drops the result that expired on its way
    try:
        if then == "disconnect after":
            assert await within(client.disconnect()) == ()
            assert process_gone(started) and process_gone(first)  # the first agent was the client's again
            assert (await within(client.capabilities())) is not None
            with pytest.raises(exceptions.ConnectionError, match=f"^{CLOSED}$"):
                await within(client.new_session())
        elif then == "second connect pending":
            latest = changed_while_blocked(client, first, started)
            await within(second)
            assert process_gone(started) and is_running(latest) and is_running(first)
            assert connected_to(client) == latest
        else:
            latest = changed_while_blocked(client, first, started)
            assert second.cancel()
            await given_up(second)
            assert await eventually(lambda: process_gone(latest))
            assert process_gone(started) and connected_to(client) == first and is_running(first)
        await given_up(call)
        if then != "disconnect after":
            assert await one_turn(client) == ["0 ", "1 "]
    finally:
        await within(client.disconnect())
        if is_running(first):
            os.kill(first, signal.SIGKILL)


@pytest.mark.asyncio
@pytest.mark.parametrize("later", ["disconnect", "connect"])
async def test_a_later_call_supersedes_a_connect_still_waiting_for_its_handshake(agent, monkeypatch, later):
    # The first agent never answers, and its connect has no time limit: a later call does not wait for it. The connect
    # fails, and its agent is gone once the later call has returned.
    client = agent.client(timeout_secs=0)
    monkeypatch.setenv("VELOTRA_TEST_REPLIES", json.dumps({"initialize": "silent"}))
    waiting = client.connect()
    assert await eventually(lambda: agent.lines() != [])  # the agent runs and got the request
    silent = agent.pid()
    monkeypatch.delenv("VELOTRA_TEST_REPLIES")
    try:
        await within(getattr(client, later)())
        assert process_gone(silent)
        with pytest.raises(exceptions.ConnectionError, match=f"^{SUPERSEDED}$"):
            await within(waiting)
        if later == "connect":
            assert await one_turn(client) == ["0 ", "1 "]
    finally:
        await within(client.disconnect())


@pytest.mark.asyncio
async def test_calls_made_back_to_back_take_effect_in_their_order(agent):
    # No await between the calls: each takes its place as it is made. The first connect is superseded by the
    # disconnect, and the last connect takes effect after both: only its agent runs.
    client = agent.client()
    before = running_children()
    calls = [client.connect(), client.disconnect(), client.connect()]
    superseded, disconnected, connected = await within(asyncio.gather(*calls, return_exceptions=True))
    try:
        assert str(superseded) == SUPERSEDED and disconnected == () and isinstance(connected, m.Capabilities)
        assert running_children() - before == {connected_to(client)}
        assert await one_turn(client) == ["0 ", "1 "]
    finally:
        await within(client.disconnect())


def descriptors_of(pid):
    """This process's descriptors of the agent `pid`, while it runs: {descriptor: its link}, for the pipes to its
    standard input and output and its process descriptor."""
    pipes = {os.readlink(f"/proc/{pid}/fd/{n}") for n in (0, 1)}
    found = {}
    for fd in map(int, os.listdir("/proc/self/fd")):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
            if link == "anon_inode:[pidfd]":
                with open(f"/proc/self/fdinfo/{fd}") as f:
                    if f"Pid:\t{pid}\n" not in f.read():
                        continue
            elif link not in pipes:
                continue
        except OSError:
            continue
        found[fd] = link
    return found


def still_open(descriptors):
    def same(fd, link):
        try:
            return os.readlink(f"/proc/self/fd/{fd}") == link
        except OSError:
            return False
    return {fd for fd, link in descriptors.items() if same(fd, link)}


@pytest.mark.asyncio
async def test_disconnected_clients_that_are_kept_hold_no_descriptor(agent):
    # Only what the agent said of itself is kept after a disconnect: its pipes and process descriptor go with it.
    kept = [agent.client()]
    await within(kept[0].connect())
    await within(kept[0].disconnect())
    before = open_descriptors()
    for _ in range(20):
        client = agent.client()
        await within(client.connect())
        held = descriptors_of(connected_to(client))
        assert len(held) == 3
        assert await one_turn(client) == ["0 ", "1 "]
        await within(client.disconnect())
        assert still_open(held) == set()
        kept.append(client)
    assert open_descriptors() <= before
    for client in kept:
        assert (await within(client.capabilities())) is not None


@pytest.mark.asyncio
async def test_an_agent_that_exits_on_its_own_is_reaped_without_a_disconnect(tmp_path):
    client = Agent(tmp_path, after_handshake="exit").client()
    await within(client.connect())
    pid = int((tmp_path / "pid").read_text())
    # The client is kept and connected: the agent leaves no process entry all the same.
    assert await eventually(lambda: process_gone(pid))
    assert await within(client.disconnect()) == ()
    assert (await within(client.capabilities())) is not None

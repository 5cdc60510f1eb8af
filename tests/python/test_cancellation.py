"""Cancelling a turn, against an agent whose reading never stops (tests/agents/turn_agent.py), checked by the lines
the agent received and when: every cancel reaches its turn, however many commands wait, a prompt given up is never
sent or is cancelled, every permission request of a cancelled turn is answered `cancelled`, and a turn ends where its
reply is read. Inside a permission callback of the running turn, a method that would wait for that turn fails at
once, and cancelling goes through."""

import asyncio
import contextlib
import os
import random
import sys
import threading
import time
from pathlib import Path

import pytest
import pytest_asyncio

import velotra_sdk._velotra_sdk as m
from velotra_sdk.exceptions import ConnectionError as SdkConnectionError, ProtocolError, SessionError

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import WAITING_METHODS, TurnAgent  # noqa: E402
from conftest import rss_kib, sanitized  # noqa: E402
from waits import eventually, within  # noqa: E402

pytestmark = pytest.mark.asyncio

K = m.UpdateKind


@pytest_asyncio.fixture
async def connect(tmp_path):
    """Connects a client to a turn agent of the given scenario; every client is disconnected afterwards."""
    made = []

    async def make(callback=None, **scenario):
        agent = TurnAgent(tmp_path / str(len(made)), **scenario)
        agent.path.parent.mkdir()
        client = agent.client()
        made.append(client)
        if callback is not None:
            client.set_permission_callback(callback)
        await within(client.connect())
        return client, agent, await within(client.new_session())

    yield make
    for client in made:
        await within(client.disconnect())


async def turn_end(client):
    """recv_update until the turn's end; returns the updates before it and the Done."""
    before = []
    while True:
        u = await within(client.recv_update())
        assert u is not None, before
        if u.kind == K.Done:
            return before, u
        before.append(u)


async def test_a_cancel_right_after_send_prompt_cancels_the_turn_every_time(connect):
    client, agent, sid = await connect(turn_seconds=1.0)
    stops = []
    for _ in range(20):
        await within(client.send_prompt("A", sid))
        await within(client.cancel_session(sid))
        _, done = await turn_end(client)
        stops.append(done.stop_reason)
    assert stops == ["Cancelled"] * 20
    # Each cancel follows its prompt on the wire.
    methods = [msg.get("method") for _, msg in agent.log() if msg.get("method") in ("session/prompt", "session/cancel")]
    assert methods == ["session/prompt", "session/cancel"] * 20


async def test_a_cancel_behind_a_waiting_turn_reaches_that_turn(connect):
    client, agent, sid = await connect(turn_seconds=3.0, set_mode_delay=1.0)
    mode = asyncio.ensure_future(client.set_session_mode(sid, "code"))
    assert await eventually(lambda: agent.received("session/set_mode"))
    await within(client.send_prompt("A", sid))
    await within(client.cancel_session(sid))
    _, done = await turn_end(client)
    await within(mode)
    assert done.stop_reason == "Cancelled"
    [(prompted, _)], [(cancelled, _)] = agent.received("session/prompt"), agent.received("session/cancel")
    assert prompted <= cancelled < prompted + 1.0


async def test_a_prompt_given_up_after_it_was_sent_is_cancelled_and_holds_nothing_up(connect):
    client, agent, sid = await connect(turn_seconds=[3.0, 0.2])
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.prompt("A", sid), 0.5)
    assert await eventually(lambda: agent.received("session/cancel"))
    messages = await within(client.prompt("B", sid))
    assert messages and messages[0].stop_reason == "EndTurn"
    (a, _), (b, _) = agent.received("session/prompt")
    [(cancelled, cancel)] = agent.received("session/cancel")
    assert cancel["params"] == {"sessionId": sid}
    assert cancelled < a + 1.0 and b < a + 1.5  # B did not wait out A's three seconds


async def test_a_prompt_given_up_while_queued_is_never_sent(connect):
    client, agent, sid = await connect(turn_seconds=0.2, set_mode_delay=0.5)
    mode = asyncio.ensure_future(client.set_session_mode(sid, "code"))
    assert await eventually(lambda: agent.received("session/set_mode"))
    queued = asyncio.ensure_future(client.prompt("A", sid))
    await asyncio.sleep(0.1)
    queued.cancel()
    await within(mode)
    messages = await within(client.prompt("B", sid))
    assert messages[0].stop_reason == "EndTurn"
    prompts = [msg["params"]["prompt"][0]["text"] for _, msg in agent.received("session/prompt")]
    assert prompts == ["B"]
    assert not agent.received("session/cancel")


async def test_every_permission_request_of_a_cancelled_turn_is_answered_cancelled(connect):
    calls = []

    def slow_then_quick(tool_name, tool_input, context):
        calls.append(time.monotonic())
        if len(calls) == 1:
            time.sleep(2)  # would allow, too late
        return m.PermissionResponse("allow")

    client, agent, sid = await connect(callback=slow_then_quick, permissions=2, turn_seconds=0.2)
    await within(client.send_prompt("A", sid))
    assert await eventually(lambda: calls)
    await asyncio.sleep(0.3)
    await within(client.cancel_session(sid))
    cancel_time = time.time()
    _, done = await turn_end(client)
    assert done.stop_reason == "Cancelled"
    answers = agent.answers()
    assert [answers[i][1] for i in ("perm-1", "perm-2")] == [{"outcome": "cancelled"}] * 2
    assert all(answers[i][0] < cancel_time + 1.0 for i in ("perm-1", "perm-2"))
    assert len(calls) == 1  # the second request never reached the callback

    # The next turn of the session is asked as usual.
    await within(client.send_prompt("B", sid))
    _, done = await turn_end(client)
    assert done.stop_reason == "EndTurn"
    answers = agent.answers()
    assert [answers[i][1] for i in ("perm-3", "perm-4")] == [{"outcome": "selected", "optionId": "allow"}] * 2


async def test_a_turn_ends_with_its_reply_and_what_follows_is_between_turns(connect):
    client, _, sid = await connect(turn_seconds=0.01, late_chunk="late ")
    for _ in range(10):
        messages = await within(client.prompt("A", sid))
        assert [msg.text() for msg in messages] == ["tick "]
    # The streamed turns: each turn's late chunk comes after its Done, before the next turn's updates.
    await drain(client)
    seen = []
    for _ in range(10):
        await within(client.send_prompt("A", sid))
        before, done = await turn_end(client)
        seen += [u.text for u in before] + [done.stop_reason]
    assert "".join(seen).replace("late ", "") == "tick EndTurn" * 10
    assert "tick late EndTurn" not in "".join(seen)


async def drain(client):
    """Takes what the stream holds until it has been quiet for half a second."""
    try:
        while await asyncio.wait_for(client.recv_update(), 0.5) is not None:
            pass
    except asyncio.TimeoutError:
        pass


async def test_a_reconnect_ends_a_waiting_recv_update_with_none(connect):
    client, _, sid = await connect(turn_seconds=5.0, quiet=True)
    await within(client.send_prompt("A", sid))
    waiting = asyncio.ensure_future(client.recv_update())
    await asyncio.sleep(0.2)
    assert not waiting.done()
    await within(client.connect())
    assert await within(waiting) is None


async def test_cancel_session_calls_cancelled_at_every_moment_leave_the_client_sound(connect):
    # The call waits for the loop to take its cancel: cancelled at any point of that wait, it leaves nothing behind,
    # and cancels that were taken still reach their turn.
    client, agent, sid = await connect(turn_seconds=5.0, quiet=True)
    rng = random.Random(31)
    await within(client.send_prompt("A", sid))
    for _ in range(1000):
        call = asyncio.ensure_future(client.cancel_session(sid))
        await asyncio.sleep(rng.uniform(0, 0.005))
        call.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await call
    _, done = await turn_end(client)
    assert done.stop_reason == "Cancelled"
    await within(client.send_prompt("B", sid))
    await within(client.cancel_session(sid))
    _, done = await turn_end(client)
    assert done.stop_reason == "Cancelled"


@pytest.mark.parametrize("waiting, method", [(33, "set_session_mode"), (200, "set_session_mode"),
                                             (2000, "set_session_mode"), (80, "prompt")])
async def test_a_cancel_goes_through_however_many_commands_wait_behind_the_turn(connect, waiting, method):
    # The turn would run for twenty seconds: only the cancel ends it in time. The commands behind it are served one
    # round trip at a time, seconds for thousands on a loaded machine: the agent outlives their bound.
    client, agent, sid = await connect(turn_seconds=20.0, quiet=True, watchdog=90)
    await within(client.send_prompt("A", sid))
    assert await eventually(lambda: agent.received("session/prompt"))
    if method == "prompt":
        calls = [asyncio.ensure_future(client.prompt("queued", sid)) for _ in range(waiting)]
    else:
        calls = [asyncio.ensure_future(client.set_session_mode(sid, "code")) for _ in range(waiting)]
    await asyncio.sleep(0.2)  # every call has queued its command
    await within(client.cancel_session(sid))
    _, done = await turn_end(client)
    assert done.stop_reason == "Cancelled"
    await within(asyncio.gather(*calls), 60)
    if method == "prompt":
        # Queued before the cancel: each of them is cancelled as it is sent.
        methods = [msg.get("method") for _, msg in agent.log() if msg.get("method") in ("session/prompt", "session/cancel")]
        assert methods == ["session/prompt", "session/cancel"] * (waiting + 1)
    else:
        assert len(agent.received("session/set_mode")) == waiting


async def test_calls_cancelled_at_every_moment_behind_a_turn_leave_the_cancel_its_way(connect):
    # Each call's command may be handed on before it is cancelled: none of them is sent after the turn, and none holds
    # up the cancel.
    client, agent, sid = await connect(turn_seconds=20.0, quiet=True, watchdog=40)
    await within(client.send_prompt("A", sid))
    rng = random.Random(35)
    for _ in range(1000):
        call = asyncio.ensure_future(client.set_session_mode(sid, "code"))
        await asyncio.sleep(rng.uniform(0, 0.005))
        call.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await call
    await within(client.cancel_session(sid))
    _, done = await turn_end(client)
    assert done.stop_reason == "Cancelled"
    assert await within(client.set_session_mode(sid, "code")) == ()
    [(cancelled, _)] = agent.received("session/cancel")
    [(mode, _)] = agent.received("session/set_mode")
    assert mode > cancelled


WIRE_METHODS = {
    "new_session": "session/new",
    "load_session": "session/load",
    "set_session_mode": "session/set_mode",
    "set_config_option": "session/set_config_option",
    "fork_session": "session/fork",
    "list_sessions": "session/list",
    "resume_session": "session/resume",
    "prompt": "session/prompt",
}


@pytest.mark.parametrize("method", WAITING_METHODS)
async def test_calls_given_up_behind_a_turn_are_never_sent(connect, method):
    # Every cancellation has completed by the time the turn ends: none of the calls reaches the agent, wherever its
    # command waited in the queue.
    client, agent, sid = await connect(turn_seconds=[20.0, 0.1], quiet=True, watchdog=40)
    await within(client.send_prompt("A", sid))
    assert await eventually(lambda: agent.received("session/prompt"))
    calls = [asyncio.ensure_future(WAITING_METHODS[method](client, sid)) for _ in range(500)]
    await asyncio.sleep(0.2)
    for call in calls:
        call.cancel()
    assert all(isinstance(r, asyncio.CancelledError) for r in await within(asyncio.gather(*calls, return_exceptions=True)))
    await within(client.cancel_session(sid))
    _, done = await turn_end(client)
    assert done.stop_reason == "Cancelled"
    with contextlib.suppress(ProtocolError):  # the agent knows only some of the methods
        await within(WAITING_METHODS[method](client, sid))  # served after every command before it
    before = 1 if method in ("new_session", "prompt") else 0  # the session of the test, and the turn given up on
    assert len(agent.received(WIRE_METHODS[method])) == before + 1


# cancel()'s arguments, and whether asyncio's own futures refuse them.
CANCEL_FORMS = [
    ((1, 2), {}, True),
    ((), {"bogus": 1}, True),
    (("m",), {"msg": "m"}, True),
    ((), {}, False),
    (("m",), {}, False),
    ((), {"msg": "m"}, False),
]


@pytest.mark.parametrize("args, kwargs, refused", CANCEL_FORMS,
                         ids=[", ".join([*map(repr, a), *(f"{k}={v!r}" for k, v in kw.items())]) or "()"
                              for a, kw, _ in CANCEL_FORMS])
async def test_a_cancel_refused_for_its_arguments_gives_nothing_up(connect, args, kwargs, refused):
    # A call that waits behind a turn is given up by a cancel() that takes effect, and only by one: a cancel that
    # raises, as asyncio's own futures raise, leaves the call waiting, to be sent and answered once the turn ends.
    client, agent, sid = await connect(turn_seconds=[20.0, 0.1], quiet=True, watchdog=40)
    await within(client.send_prompt("A", sid))
    assert await eventually(lambda: agent.received("session/prompt"))
    mode = client.set_session_mode(sid, "code")
    if refused:
        with pytest.raises(TypeError) as own:
            asyncio.get_running_loop().create_future().cancel(*args, **kwargs)
        with pytest.raises(TypeError) as raised:
            mode.cancel(*args, **kwargs)
        assert str(raised.value) == str(own.value)
        assert not mode.done()
    else:
        assert mode.cancel(*args, **kwargs) is True
    await within(client.cancel_session(sid))
    _, done = await turn_end(client)
    assert done.stop_reason == "Cancelled"
    await within(asyncio.wait([mode]))
    if refused:
        assert mode.result() == ()
    else:
        with pytest.raises(asyncio.CancelledError) as cancelled:
            mode.result()
        assert cancelled.value.args == (*args, *kwargs.values())
    assert len(agent.received("session/set_mode")) == int(refused)


@pytest.mark.parametrize("method", ["prompt", "send_prompt"])
async def test_prompts_cancelled_at_every_moment_are_sent_only_when_their_call_returned(connect, method):
    # A turn runs throughout, and each call is cancelled 0-5 ms after it was made, on its way to the queue or in it. A
    # call cancelled first never sends its prompt; one that returned first (send_prompt returns once its prompt is
    # queued) does, and the cancel that follows reaches its turn. Every turn lasts until it is cancelled (twenty
    # seconds otherwise), so none ends before its cancel has come, however slowly that comes.
    client, agent, sid = await connect(turn_seconds=20.0, quiet=True, watchdog=60)
    await within(client.send_prompt("A", sid))
    assert await eventually(lambda: agent.received("session/prompt"))
    rng = random.Random(38)
    returned = []
    for i in range(1000):
        call = asyncio.ensure_future(getattr(client, method)(f"p{i}", sid))
        await asyncio.sleep(rng.uniform(0, 0.005))
        call.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await call
            returned.append(f"p{i}")
    await within(client.cancel_session(sid))
    for _ in range(1 + len(returned)):
        _, done = await turn_end(client)
        assert done.stop_reason == "Cancelled"
    wire = [msg for _, msg in agent.log() if msg.get("method") in ("session/prompt", "session/cancel")]
    assert [msg["params"]["prompt"][0]["text"] for msg in wire if msg["method"] == "session/prompt"] == ["A"] + returned
    assert [msg["method"] for msg in wire] == ["session/prompt", "session/cancel"] * (1 + len(returned))


def agent_pid(agent):
    """The process of the turn agent that logs to `agent.path`."""
    for entry in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if str(agent.path).encode() in cmdline.read():
                    return int(entry)
    raise AssertionError("no agent process")


@pytest.mark.parametrize("end", ["agent killed", "disconnect"])
async def test_calls_waiting_behind_a_turn_all_end_when_the_connection_ends(connect, end):
    # Prompts and session methods wait in the queue, cancels go their own way: when the agent dies, or disconnect kills
    # it while cancels come, every call ends, and none is left waiting.
    client, agent, sid = await connect(turn_seconds=20.0, quiet=True, watchdog=40)
    await within(client.send_prompt("A", sid))
    assert await eventually(lambda: agent.received("session/prompt"))
    calls = [asyncio.ensure_future(client.prompt("B", sid) if i % 2 else client.set_session_mode(sid, "code"))
             for i in range(80)]
    await asyncio.sleep(0.1)
    if end == "agent killed":
        os.kill(agent_pid(agent), 9)
        cancels = []
    else:
        cancels = [asyncio.ensure_future(client.cancel_session(sid)) for _ in range(20)]
        await within(client.disconnect())
    outcomes = await within(asyncio.gather(*calls, *cancels, return_exceptions=True))
    # The cancels may end the turn before disconnect kills the agent, and then the first calls are served.
    ended = (SdkConnectionError,) if end == "agent killed" else (SdkConnectionError, tuple, list)
    assert all(isinstance(o, ended) for o in outcomes[:80]), outcomes
    assert all(o == () or isinstance(o, SdkConnectionError) for o in outcomes[80:]), outcomes
    # The stream ends too: with the turn's end, or its reply dropped, then None.
    with contextlib.suppress(SdkConnectionError):
        while await within(client.recv_update()) is not None:
            pass
    assert await within(client.recv_update()) is None


@sanitized
async def test_thousands_of_calls_given_up_behind_a_turn_hold_no_memory(connect):
    # A program that polls with a short time-out while a turn runs: every call times out, and none is kept or sent.
    client, agent, sid = await connect(turn_seconds=600.0, quiet=True, watchdog=700)
    await within(client.send_prompt("A", sid))
    mode = "m" * 2048

    async def give_up(n):
        for _ in range(n):
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(client.set_session_mode(sid, mode), 0.0005)

    await give_up(1000)
    before = rss_kib()
    await give_up(6000)
    grown = rss_kib() - before
    await within(client.cancel_session(sid))
    await turn_end(client)
    assert await within(client.set_session_mode(sid, "code")) == ()
    assert [msg["params"]["modeId"] for _, msg in agent.received("session/set_mode")] == ["code"]
    assert grown < 4096, f"{grown} KiB more after 6000 calls given up"


@pytest.mark.parametrize("method", WAITING_METHODS)
async def test_a_method_that_waits_for_the_turn_fails_at_once_inside_that_turns_permission_callback(connect, method):
    # It would wait for the turn, which waits for the callback: it fails at once, and the turn goes on.
    outcomes = []

    async def decide(tool_name, tool_input, context):
        try:
            outcomes.append(await asyncio.wait_for(WAITING_METHODS[method](client, sid), 3))
        except Exception as e:
            outcomes.append(e)
        return m.PermissionResponse("allow")

    client, agent, sid = await connect(callback=decide, permissions=1, turn_seconds=0.1)
    await within(client.send_prompt("A", sid))
    _, done = await turn_end(client)
    assert done.stop_reason == "EndTurn"
    [error] = outcomes
    assert isinstance(error, SessionError)
    assert "permission callback of the client's running turn" in str(error)
    assert agent.answers()["perm-1"][1] == {"outcome": "selected", "optionId": "allow"}


async def test_a_method_called_right_after_its_own_cancel_inside_the_callback_waits_for_the_cancelled_turn(connect):
    # The cancel calls the request off: from then on it is no longer being decided, and a task the callback started
    # waits for the turn like any other caller, without a pause between the two calls.
    later = []

    async def cancel_then_set_mode():
        await client.cancel_session(sid)
        return await client.set_session_mode(sid, "code")

    async def decide(tool_name, tool_input, context):
        later.append(asyncio.ensure_future(cancel_then_set_mode()))
        await asyncio.sleep(30)  # called off by the cancel

    client, agent, sid = await connect(callback=decide, permissions=1, turn_seconds=5.0)
    await within(client.send_prompt("A", sid))
    _, done = await turn_end(client)
    assert done.stop_reason == "Cancelled"
    # The answer goes out once the decision has unwound, and the agent may end the turn before it reads it.
    assert await eventually(lambda: "perm-1" in agent.answers())
    assert agent.answers()["perm-1"][1] == {"outcome": "cancelled"}
    assert await within(later[0]) == ()
    [(cancelled, _)], [(mode, _)] = agent.received("session/cancel"), agent.received("session/set_mode")
    assert mode > cancelled


async def test_inside_its_turns_permission_callback_cancel_and_send_prompt_go_through_and_other_clients_serve(
        connect):
    # Neither waits for the turn; another client's methods are its own business; a task the callback starts may
    # wait for the turn once the request is answered.
    seen = {}

    async def decide(tool_name, tool_input, context):
        if seen:
            return m.PermissionResponse("allow")  # B's turn
        seen["other"] = await within(other.set_session_mode(other_sid, "code"))
        await within(client.send_prompt("B", sid))
        seen["later"] = asyncio.ensure_future(once_answered(client.set_session_mode, sid, "code"))
        await within(client.cancel_session(sid))
        return m.PermissionResponse("allow")

    async def once_answered(method, *args):
        assert await eventually(lambda: "perm-1" in agent.answers())
        return await method(*args)

    client, agent, sid = await connect(callback=decide, permissions=1, turn_seconds=5.0)
    other, _, other_sid = await connect()
    await within(client.send_prompt("A", sid))
    _, done = await turn_end(client)
    assert done.stop_reason == "Cancelled"
    # The answer goes out once the decision has unwound, and the agent may end the turn before it reads it.
    assert await eventually(lambda: "perm-1" in agent.answers())
    assert agent.answers()["perm-1"][1] == {"outcome": "cancelled"}
    assert seen["other"] == ()
    assert await within(seen["later"]) == ()
    _, done = await turn_end(client)  # B, queued before the cancel
    assert done.stop_reason == "Cancelled"

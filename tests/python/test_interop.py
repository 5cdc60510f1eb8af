"""NativeClient against an agent written on the public ACP Python SDK (tests/agents/sdk_agent.py), a real child
process: requests in the form that agents read, and permission answers as they understand them. The lines the
agent receives are checked as they were written."""

import asyncio
import re
import sys
import time
from pathlib import Path

import pytest
import pytest_asyncio

import velotra_sdk._velotra_sdk as m
from conftest import no_forced_switch
from waits import within

SDK_AGENT = str(Path(__file__).resolve().parent.parent / "agents" / "sdk_agent.py")


class SdkAgent:
    def __init__(self, directory):
        self.transcript = Path(directory) / "transcript"

    def client(self):
        # Not isolated: the agent imports the SDK from this interpreter's environment.
        return m.NativeClient(m.ClientConfig([sys.executable, SDK_AGENT, str(self.transcript)]))

    def lines(self):
        """Every line the agent received, its random request ids replaced by ID."""
        text = self.transcript.read_bytes() if self.transcript.exists() else b""
        return [re.sub(rb'"id":"[0-9a-f-]{36}"', b'"id":"ID"', line) for line in text.splitlines()]


@pytest_asyncio.fixture
async def connected(tmp_path):
    """A client connected to the SDK agent, and the agent; disconnected afterwards."""
    agent = SdkAgent(tmp_path)
    client = agent.client()
    await within(client.connect())
    yield client, agent
    await within(client.disconnect())


@pytest.mark.asyncio
async def test_session_requests_in_the_form_the_agent_reads(connected):
    client, agent = connected
    assert await within(client.agent_info()) == '{"name":"sdk-agent","title":null,"version":"1.0"}'
    session = await within(client.new_session("/w"))
    assert session == "s1"
    assert await within(client.fork_session(session, "/w")) == "s1-fork"
    assert await within(client.resume_session(session, "/w")) == "s1"
    assert await within(client.set_config_option(session, "model", "fast")) == (
        '{"configOptions":[{"currentValue":"fast","id":"model","name":"Model",'
        '"options":[{"name":"fast in s1","value":"fast"}],"type":"select"}]}')
    assert await within(client.list_sessions("/w")) == '{"sessions":[{"cwd":"/w","sessionId":"s1"}]}'
    assert agent.lines()[1:] == [
        b'{"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/w","mcpServers":[]},"id":"ID"}',
        b'{"jsonrpc":"2.0","method":"session/fork","params":{"cwd":"/w","sessionId":"s1"},"id":"ID"}',
        b'{"jsonrpc":"2.0","method":"session/resume","params":{"cwd":"/w","sessionId":"s1"},"id":"ID"}',
        b'{"jsonrpc":"2.0","method":"session/set_config_option","params":{"configId":"model","sessionId":"s1",'
        b'"value":"fast"},"id":"ID"}',
        b'{"jsonrpc":"2.0","method":"session/list","params":{"cwd":"/w"},"id":"ID"}',
    ]


@pytest.mark.asyncio
async def test_a_streamed_turn(connected):
    client, _ = connected
    session = await within(client.new_session("/w"))
    await within(client.send_prompt("hello", session))
    updates = []
    while not updates or updates[-1].kind != m.UpdateKind.Done:
        updates.append(await within(client.recv_update()))
    assert [(u.kind, u.text or u.stop_reason) for u in updates] == [
        (m.UpdateKind.TextDelta, "Hello, "), (m.UpdateKind.TextDelta, "world"), (m.UpdateKind.Done, "EndTurn")]


class Reason:
    def __init__(self, reason):
        self.reason = reason


PERMISSION_ANSWERS = [
    # (name, callback, the option the agent is given)
    ("no callback allows", None, "yes"),
    ("PermissionResponse allow", lambda *a: asyncio.sleep(0, m.PermissionResponse("allow")), "yes"),
    ("PermissionResponse deny refuses", lambda *a: asyncio.sleep(0, m.PermissionResponse("deny")), "no"),
    ("a reason refuses", lambda *a: Reason("not now"), "no"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name, callback, option", PERMISSION_ANSWERS, ids=[p[0] for p in PERMISSION_ANSWERS])
async def test_a_permission_is_answered_with_the_option_of_the_decision(connected, name, callback, option):
    client, agent = connected
    client.set_permission_callback(callback)
    session = await within(client.new_session("/w"))
    [message] = await within(client.prompt("tool", session))
    assert (message.text(), message.stop_reason) == (f"selected {option}", "EndTurn")
    answer = b'{"jsonrpc":"2.0","result":{"outcome":{"optionId":"' + option.encode() + b'","outcome":"selected"}},'
    assert [line for line in agent.lines() if line.startswith(b'{"jsonrpc":"2.0","result"')] == [answer + b'"id":0}']


@pytest.mark.asyncio
async def test_a_cancel_overtakes_a_slow_permission(connected):
    client, agent = connected
    asked, cancelled = asyncio.Event(), asyncio.Event()

    async def slow(tool_name, tool_input, context):
        asked.set()
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return Reason(None)

    client.set_permission_callback(slow)
    session = await within(client.new_session("/w"))
    turn = asyncio.ensure_future(client.prompt("slow tool", session))
    await within(asked.wait())
    await within(client.cancel_session(session))
    [message] = await within(turn)
    assert (message.text(), message.stop_reason) == ("permission cancelled", "Cancelled")
    await within(cancelled.wait())  # the callback's awaitable was cancelled
    lines = agent.lines()
    assert lines[-2:] == [
        b'{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}}',
        b'{"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}},"id":0}',
    ]
    await asyncio.sleep(0.2)
    assert agent.lines() == lines  # nothing more for that request


@pytest.mark.asyncio
async def test_a_cancel_right_after_send_prompt_refuses_the_turns_permission_without_asking(connected):
    client, agent = connected
    asked = []
    client.set_permission_callback(lambda *a: asked.append(time.monotonic()) or m.PermissionResponse("allow"))
    session = await within(client.new_session("/w"))
    await within(client.send_prompt("tool", session))
    await within(client.cancel_session(session))
    cancelled = time.monotonic()
    updates = []
    while not updates or updates[-1].kind != m.UpdateKind.Done:
        updates.append(await within(client.recv_update()))
    assert [u.text for u in updates if u.kind == m.UpdateKind.TextDelta] == ["permission cancelled"]
    assert updates[-1].stop_reason == "Cancelled"
    # Asked at most while the cancel was on its way (the agent may ask first); never once cancel_session returned.
    assert all(t < cancelled for t in asked)
    methods = [line.split(b'"method":"')[1].split(b'"')[0] for line in agent.lines() if b'"method"' in line]
    assert methods[-2:] == [b"session/prompt", b"session/cancel"]


@pytest.mark.asyncio
async def test_a_request_that_waits_for_the_interpreter_while_its_turn_is_cancelled_is_never_asked(connected):
    client, agent = connected
    asked = []
    client.set_permission_callback(lambda *a: asked.append(a) or m.PermissionResponse("allow"))
    session = await within(client.new_session("/w"))

    def hold_the_lock(seconds):
        # Busy, without a call that lets go of the interpreter lock: nothing else runs Python meanwhile.
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            pass

    with no_forced_switch():
        await within(client.send_prompt("tool", session))
        hold_the_lock(2.0)  # the agent's request arrives (it may take half a second) and waits for the lock
        cancel = client.cancel_session(session)
        hold_the_lock(0.3)  # the client takes the cancel
        await within(cancel)
    updates = []
    while not updates or updates[-1].kind != m.UpdateKind.Done:
        updates.append(await within(client.recv_update()))
    assert [u.text for u in updates if u.kind == m.UpdateKind.TextDelta] == ["permission cancelled"]
    await asyncio.sleep(0.2)  # the thread that waited for the lock gets it
    assert asked == []


@pytest.mark.asyncio
async def test_a_prompt_given_up_is_cancelled_at_the_agent(connected):
    client, agent = connected

    async def never(*args):
        await asyncio.sleep(60)

    client.set_permission_callback(never)
    session = await within(client.new_session("/w"))
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.prompt("slow tool", session), 0.5)
    client.set_permission_callback(None)
    [message] = await within(client.prompt("hello", session), 5)
    assert (message.text(), message.stop_reason) == ("Hello, world", "EndTurn")
    assert b'{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}}' in agent.lines()
    assert b'{"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}},"id":0}' in agent.lines()


async def held_turn(client):
    """A session whose turn runs until it is cancelled (its permission callback never decides), and that turn."""
    asked = asyncio.Event()

    async def slow(tool_name, tool_input, context):
        asked.set()
        await asyncio.sleep(60)

    client.set_permission_callback(slow)
    session = await within(client.new_session("/w"))
    turn = asyncio.ensure_future(client.prompt("slow tool", session))
    await within(asked.wait())
    return session, turn


@pytest.mark.asyncio
async def test_a_cancel_overtakes_a_full_queue_of_commands(connected):
    # The turn ends only once cancelled; forty calls wait behind it.
    client, agent = connected
    session, turn = await held_turn(client)
    waiting = [asyncio.ensure_future(client.list_sessions("/w")) for _ in range(40)]
    await asyncio.sleep(0.1)
    await within(client.cancel_session(session))
    [message] = await within(turn)
    assert (message.text(), message.stop_reason) == ("permission cancelled", "Cancelled")
    assert len(set(await within(asyncio.gather(*waiting)))) == 1


@pytest.mark.asyncio
async def test_calls_behind_an_unread_turn_return_before_the_stream_is_read(connected):
    # A turn of 2,000 updates, four times what the stream holds: a session method waits for it, and prompts queue
    # behind it, all before anybody reads the stream; then every turn is read whole, in order.
    client, agent = connected
    session = await within(client.new_session("/w"))
    await within(client.send_prompt("flood 2000", session))
    assert await within(client.list_sessions("/w")) == '{"sessions":[{"cwd":"/w","sessionId":"s1"}]}'
    for _ in range(10):
        await within(client.send_prompt("flood 100", session))
    turns = [[]]
    while len(turns) <= 11:
        update = await within(client.recv_update())
        if update.kind == m.UpdateKind.Done:
            turns.append([])
        else:
            turns[-1].append(update.text)
    assert turns[:11] == [[f"{i} " for i in range(2000)]] + [[f"{i} " for i in range(100)]] * 10


@pytest.mark.asyncio
async def test_calls_given_up_while_a_turn_runs_never_reach_the_agent(connected):
    # Each waits behind the turn until its time-out: the agent receives none of them, the queue's own included.
    client, agent = connected
    session, turn = await held_turn(client)
    calls = [lambda: client.list_sessions("/w"), lambda: client.prompt("hello", session),
             lambda: client.fork_session(session, "/w")]
    for call in calls * 20:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(call(), 0.001)
    await within(client.cancel_session(session))
    [message] = await within(turn)
    assert message.stop_reason == "Cancelled"
    assert await within(client.list_sessions("/w")) == '{"sessions":[{"cwd":"/w","sessionId":"s1"}]}'
    methods = [line.split(b'"method":"')[1].split(b'"')[0] for line in agent.lines() if b'"method"' in line]
    assert methods[1:] == [b"session/new", b"session/prompt", b"session/cancel", b"session/list"]


@pytest.mark.asyncio
async def test_inside_a_permission_callback_a_method_that_waits_for_its_turn_fails_at_once(connected):
    client, agent = connected
    failures = []

    async def decide(tool_name, tool_input, context):
        try:
            await asyncio.wait_for(client.set_config_option(session, "model", "fast"), 5)
        except Exception as e:
            failures.append(e)
        return m.PermissionResponse("allow")

    client.set_permission_callback(decide)
    session = await within(client.new_session("/w"))
    [message] = await within(client.prompt("tool", session))
    assert (message.text(), message.stop_reason) == ("selected yes", "EndTurn")
    assert [type(e).__name__ for e in failures] == ["SessionError"]
    assert b'"method":"session/set_config_option"' not in b"".join(agent.lines())

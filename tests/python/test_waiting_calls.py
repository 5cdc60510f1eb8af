"""A call never waits on something only its own caller would do later, and what a caller gives up is gone at once.

Nothing a call waits for waits on the reader of the stream: `send_prompt` returns once its prompt is queued, however
many commands wait before it, and a call that waits for the turns before it keeps their updates in memory meanwhile
instead of holding the agent up; so a program that reads the stream only afterwards, or a permission callback that
queues a prompt, goes on. A caller that gives up takes its command out of the queue at once, with its place and what
it lifted. A cancel keeps to the order of the calls: its `session/cancel` goes after the requests called before it and
before those called after it, and its effect on permission requests is there when it returns. Against real agent
processes; every wait is bounded, so a hang fails its test."""

import asyncio
import contextlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m
from velotra_sdk.exceptions import ProtocolError

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import WAITING_METHODS, Agent, TurnAgent, flood_client  # noqa: E402
from conftest import rss_kib, sanitized  # noqa: E402
from waits import eventually, within  # noqa: E402

pytestmark = pytest.mark.asyncio

K = m.UpdateKind




@pytest.fixture
def turn_agent(tmp_path, clients):
    async def make(callback=None, **scenario):
        agent = TurnAgent(tmp_path, **scenario)
        client = agent.client()
        return client, agent, await clients(client, callback)

    return make


async def read_turns(client, turns):
    """The texts of the next `turns` streamed turns, each a list of its chunks' texts."""
    texts = [[]]
    while len(texts) <= turns:
        u = await within(client.recv_update())
        assert u is not None, f"the stream ended after {len(texts) - 1} turns"
        if u.kind == K.Done:
            texts.append([])
        elif u.kind == K.TextDelta:
            texts[-1].append(u.text)
    return texts[:turns]


def flood_texts(updates):
    return [f"{i}," for i in range(updates)]


async def test_prompts_queued_before_the_stream_is_read_are_all_served(clients):
    # Forty turns of a thousand updates each: every send_prompt returns before anybody reads, and nothing is lost.
    client = flood_client(updates=1000)
    sid = await clients(client)
    for i in range(40):
        await within(client.send_prompt(f"p{i}", sid))
    assert await read_turns(client, 40) == [flood_texts(1000)] * 40


@pytest.mark.parametrize("method", WAITING_METHODS)
async def test_a_call_behind_an_unread_streamed_turn_returns_before_the_stream_is_read(clients, method):
    # The turn's 2,000 updates are four times what the stream holds; the call waits for the turn's end, so they are
    # kept for the reader that comes afterwards.
    client = flood_client(updates=2000)
    sid = await clients(client)
    await within(client.send_prompt("p", sid))
    with contextlib.suppress(ProtocolError):  # the agent knows only some of the methods
        returned = await within(WAITING_METHODS[method](client, sid))
        if method == "prompt":
            assert returned[0].text() == "".join(flood_texts(2000))
    assert await read_turns(client, 1) == [flood_texts(2000)]


@pytest.mark.parametrize("given_up", [False, True], ids=["waiting", "given up"])
async def test_a_permission_callback_queues_a_prompt_however_many_calls_wait(turn_agent, given_up):
    # Turn A's callback queues a prompt while 33 calls wait behind A, or were given up there: it returns at once, and
    # A, which waits for the callback, goes on.
    asked, go_on, inner = [], asyncio.Event(), []

    async def decide(tool_name, tool_input, context):
        asked.append(context["tool_use_id"])
        if len(asked) == 2:  # A's
            await within(go_on.wait())
            inner.append(await within(client.send_prompt("inner", sid)))
        return m.PermissionResponse("allow")

    client, agent, sid = await turn_agent(callback=decide, permissions=1, turn_seconds=[0.3, 0.1], quiet=True)
    await within(client.send_prompt("first", sid))
    await within(client.send_prompt("A", sid))
    calls = [asyncio.ensure_future(client.set_session_mode(sid, "code")) for _ in range(33)]
    assert await eventually(lambda: len(asked) == 2)
    if given_up:
        for call in calls:
            call.cancel()
    go_on.set()
    outcomes = await within(asyncio.gather(*calls, return_exceptions=True))
    assert await within(read_turns(client, 3)) == [[]] * 3  # first, A and inner
    assert inner == [()]
    assert [msg["params"]["prompt"][0]["text"] for _, msg in agent.received("session/prompt")] == ["first", "A", "inner"]
    if given_up:
        assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
        assert agent.received("session/set_mode") == []
    else:
        assert outcomes == [()] * 33


@pytest.mark.parametrize("given_up", [False, True], ids=["waiting", "given up"])
async def test_send_prompt_returns_while_a_turn_runs_however_many_calls_wait_before_it(turn_agent, given_up):
    client, agent, sid = await turn_agent(turn_seconds=[20.0, 0.1], quiet=True, watchdog=40)
    await within(client.send_prompt("A", sid))
    assert await eventually(lambda: agent.received("session/prompt"))
    calls = []
    for _ in range(40):
        if given_up:
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(client.set_session_mode(sid, "code"), 0.001)
        else:
            calls.append(asyncio.ensure_future(client.set_session_mode(sid, "code")))
    await within(client.send_prompt("B", sid), 5)  # the turn before it runs for twenty seconds
    assert len(agent.received("session/prompt")) == 1
    await within(client.cancel_session(sid))
    assert await within(asyncio.gather(*calls)) == [()] * len(calls)
    await within(read_turns(client, 2))
    assert len(agent.received("session/set_mode")) == len(calls)


@sanitized
async def test_a_prompt_given_up_behind_an_unread_streamed_turn_leaves_the_stream_bounded(clients):
    # While the prompt waited, the turn before it was kept in memory; once it has gone, the agent is held up again.
    client = flood_client(updates=200_000)
    sid = await clients(client)
    await within(client.send_prompt("A", sid))
    await asyncio.sleep(0.3)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.prompt("B", sid), 0.1)
    before = rss_kib()
    await asyncio.sleep(3)
    grown = rss_kib() - before
    assert grown < 4096, f"{grown} KiB more in 3 s with nobody waiting behind the unread turn"


async def test_a_cancel_that_reaches_no_turn_goes_after_the_calls_before_it_and_before_those_after(turn_agent):
    # No turn runs: the first set_mode is served slowly while forty wait behind it, half of them given up. The
    # cancel's session/cancel goes out after the live ones and before the prompt of its session called after it.
    client, agent, sid = await turn_agent(set_mode_delay=[0.5, 0], turn_seconds=0.1, quiet=True)
    first = asyncio.ensure_future(client.set_session_mode(sid, "first"))
    assert await eventually(lambda: agent.received("session/set_mode"))
    calls = [asyncio.ensure_future(client.set_session_mode(sid, f"m{i}")) for i in range(40)]
    await asyncio.sleep(0.05)
    for call in calls[::2]:
        call.cancel()
    await within(asyncio.gather(*calls[::2], return_exceptions=True))
    await within(client.cancel_session("other"))
    messages = await within(client.prompt("B", "other"))
    assert messages == []  # a quiet turn
    await within(asyncio.gather(first, *calls[1::2]))
    wire = [(msg["method"], msg["params"]) for _, msg in agent.log()
            if msg.get("method") in ("session/set_mode", "session/cancel", "session/prompt")]
    assert [method for method, _ in wire] == ["session/set_mode"] * 21 + ["session/cancel", "session/prompt"]
    assert [params["modeId"] for _, params in wire[:21]] == ["first"] + [f"m{i}" for i in range(1, 40, 2)]
    assert wire[-2][1] == {"sessionId": "other"}


@pytest.mark.parametrize("case", ["the call before it is given up", "a turn begins"])
async def test_a_cancel_in_its_place_goes_the_moment_nothing_called_before_it_is_left_to_send(turn_agent, case):
    # A set_mode is in hand (the agent answers it after fifteen seconds, or one); the cancel reaches no turn and waits in
    # its place behind a call that is then given up, or behind another session's prompt, whose twenty-second turn then
    # runs. Either way it goes at once, without waiting for the answer before it or for that turn's end.
    delay = 15.0 if case == "the call before it is given up" else 1.0
    client, agent, sid = await turn_agent(set_mode_delay=[delay, 0], turn_seconds=20.0, quiet=True, watchdog=40)
    first = asyncio.ensure_future(client.set_session_mode(sid, "first"))
    assert await eventually(lambda: agent.received("session/set_mode"))
    if case == "the call before it is given up":
        behind = asyncio.ensure_future(client.set_session_mode(sid, "behind"))
        await asyncio.sleep(0.05)
        await within(client.cancel_session("other"))
        await asyncio.sleep(0.05)
        assert agent.received("session/cancel") == []
        behind.cancel()
        assert await eventually(lambda: agent.received("session/cancel"))
        assert not first.done()
    else:
        await within(client.send_prompt("P", sid))
        await within(client.cancel_session("other"))
        assert await eventually(lambda: agent.received("session/prompt"), 20)
        assert await eventually(lambda: agent.received("session/cancel"))  # well within the turn's twenty seconds
    [(_, cancel)] = agent.received("session/cancel")
    assert cancel["params"] == {"sessionId": "other"}
    first.cancel()


@contextlib.contextmanager
def every_core_busy():
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 2)]
    try:
        yield
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()


async def test_calls_made_back_to_back_take_their_places_in_the_order_they_were_made(turn_agent, testing):
    # The client's state is held while calls are made without an await between them: each waits for it, and they are
    # let in one after the other, on whichever workers, with every core busy. They reach the agent as they were made.
    client, agent, sid = await turn_agent(turn_seconds=0, quiet=True)
    made = []
    with every_core_busy():
        for r in range(20):
            await within(testing.hold_client_state(client, 0.02))
            calls = []
            for i in range(30):
                made.append(f"{r}.{i}")
                calls.append(client.send_prompt(made[-1], sid) if i % 3 == 0 else client.set_session_mode(sid, made[-1]))
            await within(asyncio.gather(*calls))
    await within(read_turns(client, 200))
    wire = [msg["params"]["prompt"][0]["text"] if msg["method"] == "session/prompt" else msg["params"]["modeId"]
            for _, msg in agent.log() if msg.get("method") in ("session/prompt", "session/set_mode")]
    assert wire == made


async def test_a_cancel_answers_the_permission_requests_being_decided_when_it_returns(turn_agent):
    # The agent asks while it serves a session method (no turn runs) and waits for the answer before it answers the
    # method: the cancel calls the decision off at once rather than after the method.
    decisions = []

    async def decide(tool_name, tool_input, context):
        decisions.append("asked")
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            decisions.append("called off")
            raise
        return m.PermissionResponse("allow")

    client, agent, sid = await turn_agent(callback=decide, mode_permissions=1)
    mode = asyncio.ensure_future(client.set_session_mode(sid, "code"))
    assert await eventually(lambda: decisions == ["asked"])
    await within(client.cancel_session(sid))
    assert await eventually(lambda: decisions == ["asked", "called off"], 2)
    assert await within(mode) == ()
    assert agent.answers()["perm-1"][1] == {"outcome": "cancelled"}
    [(cancelled, _)] = agent.received("session/cancel")
    assert cancelled < agent.answers()["perm-1"][0]


@pytest.mark.parametrize("outcome", ["ends", "fails"])
@pytest.mark.parametrize("order", ["first given up first", "last given up first"])
async def test_the_latest_streamed_turn_is_the_last_whose_prompt_runs_whatever_order_others_leave_in(
        tmp_path, clients, order, outcome):
    # P0 runs in a session of its own choosing; A and B have to make the client's first session, behind P0's turn,
    # and are given up there. P0's turn is the latest again: its end is Done, or raises its error.
    turn = [{"sleep": 0.5}]
    if outcome == "fails":
        turn.append({"reply": {"error": {"code": -32000, "message": "boom"}}})
    agent = Agent(tmp_path, turns=[turn])
    client = agent.client()
    await clients(client, session=False)
    await within(client.send_prompt("P0", "explicit"))
    a = asyncio.ensure_future(client.send_prompt("A"))
    await asyncio.sleep(0.05)
    b = asyncio.ensure_future(client.send_prompt("B"))
    await asyncio.sleep(0.05)
    for call in (a, b) if order == "first given up first" else (b, a):
        call.cancel()
        await asyncio.sleep(0.05)
    outcomes = await within(asyncio.gather(a, b, return_exceptions=True))
    assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
    if outcome == "fails":
        with pytest.raises(ProtocolError, match="boom"):
            await within(client.recv_update())
    else:
        assert (await within(client.recv_update())).kind == K.Done
    await within(client.disconnect())
    assert await within(client.recv_update()) is None
    prompts = [msg["params"]["prompt"][0]["text"] for msg in agent.messages() if msg.get("method") == "session/prompt"]
    assert prompts == ["P0"]

"""What the agent writes is kept for the one who reads it, and in bounded memory.

No update is dropped that a reader can still read: the replay of a session reaches a program that awaits `load_session`
and reads afterwards, and a reader that keeps reading gets every update however fast the agent writes. Whatever the
agent writes, the stream keeps at most its budget unread: past it the agent is held up, and a call that would wait on
its own reader fails at once, saying what to do. Only updates between turns that nobody has read are dropped beyond
the budget, with a line on standard error. An agent that never reads the answers to its requests is held up too.
Against real agent processes; every wait is bounded."""

import asyncio
import contextlib
import json
import os
import sys
from pathlib import Path

import pytest
import pytest_asyncio

import velotra_sdk._velotra_sdk as m
from velotra_sdk import exceptions
from velotra_sdk.exceptions import ProtocolError, SessionError

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import flood_client  # noqa: E402
from conftest import captured_stderr, rss_kib, stderr_holding  # noqa: E402
from waits import eventually, within  # noqa: E402

pytestmark = pytest.mark.asyncio

K = m.UpdateKind
MIB = 1 << 20
HELD_UP = r"^session error: 64 MiB of the agent's updates wait unread, and the agent is held up until they are read: " \
          r"read them with recv_update\(\), then call again$"
SDK_AGENT = str(Path(__file__).resolve().parent.parent / "agents" / "sdk_agent.py")
# What the process may grow by for the stream's budget of 64 MiB: the updates as counted, and the room their buffer
# takes beyond that.
BOUNDED_KIB = 200 * 1024
sanitized = pytest.mark.skipif(bool(os.environ.get("VELOTRA_SANITIZED")),
                               reason="the sanitizers' allocator keeps freed memory")


@pytest_asyncio.fixture
async def clients():
    """Connects the clients given, disconnecting each afterwards; returns each with a new session."""
    made = []

    async def connect(client, session=True):
        made.append(client)
        await within(client.connect())
        return await within(client.new_session()) if session else None

    yield connect
    for client in made:
        await within(client.disconnect())


def sdk_client(tmp_path):
    return m.NativeClient(m.ClientConfig([sys.executable, SDK_AGENT, str(tmp_path / "transcript")]))


async def read_texts(client, count):
    """The texts of the next `count` updates."""
    return [(await within(client.recv_update())).text for _ in range(count)]


@pytest.mark.parametrize("reading", ["afterwards", "throughout"])
@pytest.mark.parametrize("agent, updates", [("sdk", 5000), ("flood", 20_000)])
async def test_a_sessions_replay_reaches_its_reader_whole(tmp_path, clients, capfd, agent, updates, reading):
    # The SDK agent replays one update a write; the flood agent writes them all at once, faster than they are read.
    if agent == "sdk":
        client, expected = sdk_client(tmp_path), [f"{i} " for i in range(updates)]
        session = f"replay-{updates}"
    else:
        client, expected = flood_client(replay=updates), [f"{i}," for i in range(updates)]
        session = "s1"
    await clients(client, session=False)
    reader = asyncio.ensure_future(read_texts(client, updates)) if reading == "throughout" else None
    assert await within(client.load_session(session, "/"), 30) == session
    texts = await within(reader if reader else read_texts(client, updates), 30)
    assert texts == expected
    assert "dropped" not in captured_stderr()


@sanitized
@pytest.mark.parametrize("method", ["new_session", "set_session_mode", "prompt"])
async def test_a_call_that_would_wait_on_its_own_reader_fails_at_once_and_nothing_is_lost(tmp_path, clients, method):
    # A streamed turn of 96 updates of 1 MiB each, more than the stream's budget; nobody reads it yet. A call waits
    # behind it, so the stream keeps the turn beyond its bound of 512, up to its budget: there the agent is held up,
    # and the call, which would wait on its own reader, fails.
    log = tmp_path / "log"
    client = flood_client(updates=[96, 3], pad=MIB, log=str(log))
    sid = await clients(client)
    calls = {"new_session": lambda: client.new_session(),
             "set_session_mode": lambda: client.set_session_mode(sid, "code"),
             "prompt": lambda: client.prompt("again", sid)}
    await within(client.send_prompt("go", sid))
    before = rss_kib()
    with pytest.raises(SessionError, match=HELD_UP):
        await within(calls[method]())
    assert rss_kib() - before < BOUNDED_KIB
    with pytest.raises(SessionError, match=HELD_UP):  # at once while the agent is held up
        await within(calls[method](), 1)
    assert rss_kib() - before < BOUNDED_KIB

    # Nothing of the turn is lost, and once it is read, the call goes through.
    texts = await read_texts(client, 96)
    assert [t[:t.index(",") + 1] for t in texts] == [f"{i}," for i in range(96)]
    assert (await within(client.recv_update())).kind == K.Done
    with contextlib.suppress(ProtocolError):  # the agent knows no session modes
        await within(calls[method]())
    requests = {"new_session": b'"session/new"', "set_session_mode": b'"session/set_mode"',
                "prompt": b'"session/prompt"'}
    sent = sum(requests[method] in line for line in log.read_bytes().splitlines())
    assert sent == {"new_session": 2, "set_session_mode": 1, "prompt": 2}[method]  # the failed ones never went


@sanitized
@pytest.mark.parametrize("turns, between, pad", [(250, 2000, 0), (6, 24, MIB)], ids=["many small", "few large"])
async def test_a_program_that_only_calls_prompt_goes_on_in_bounded_memory(clients, capfd, turns, between, pad):
    # The agent writes updates after each turn's reply, and nobody reads the stream: the prompts go on, and the
    # updates are kept within the stream's budget.
    client = flood_client(updates=3, between=between, pad=pad)
    sid = await clients(client)
    before = rss_kib()
    dots = "." * pad
    for _ in range(turns):
        [message] = await within(client.prompt("hi", sid))
        # What the agent wrote before it read the prompt may be read once its turn has begun: the turn's own come last.
        assert message.text().endswith(f"0,{dots}1,{dots}2,{dots}")
    assert rss_kib() - before < BOUNDED_KIB
    capfd.readouterr()


@sanitized
async def test_updates_between_turns_that_nobody_reads_are_dropped_beyond_the_budget_with_one_line(clients, capfd):
    # 96 MiB after the turn: what the stream's budget holds is kept for a reader that may come, the rest is dropped,
    # and standard error says how many.
    client = flood_client(updates=3, between=96, pad=MIB)
    sid = await clients(client)
    before = rss_kib()
    await within(client.prompt("hi", sid))
    err = await stderr_holding(capfd, "velotra-sdk: dropped ")
    assert rss_kib() - before < BOUNDED_KIB
    lines = [line for line in err.splitlines() if line.startswith("velotra-sdk: dropped ")]
    assert 1 <= len(lines) <= 2  # a second after the first drop, if the run is not over by then
    counts = [int(line.split()[2]) for line in lines]
    for line, count in zip(lines, counts):
        assert line == (f"velotra-sdk: dropped {count} session updates that came between turns: nobody has read the "
                        "stream of updates, and it holds 64 MiB unread")
    dropped = sum(counts)
    texts = await read_texts(client, 96 - dropped)
    assert [t[:t.index(",") + 1] for t in texts] == [f"{i}," for i in range(96 - dropped)]
    assert 16 < dropped < 48


async def test_a_reader_gets_every_update_between_turns_however_fast_the_agent_writes(clients, capfd):
    # 20,000 updates after each of three turns, written at once; a reader reads the whole time.
    client = flood_client(updates=10, between=20_000)
    sid = await clients(client)
    expected = []
    for _ in range(3):
        expected += [f"{i}," for i in range(10)] + ["<done>"] + [f"{i}," for i in range(20_000)]

    async def read():
        texts = []
        while len(texts) < len(expected):
            u = await within(client.recv_update())
            texts.append("<done>" if u.kind == K.Done else u.text)
        return texts

    reader = asyncio.ensure_future(read())
    for _ in range(3):
        await within(client.send_prompt("hi", sid))
    assert await within(reader, 60) == expected
    assert "dropped" not in captured_stderr()


@sanitized
async def test_an_agent_that_never_reads_its_answers_is_held_up_in_bounded_memory(clients, capfd):
    # A million requests right after the handshake, none of whose answers the agent reads: once the pipe to it is
    # full, the answers wait in memory, and past their bound the agent's requests are no longer read. Stopping that
    # agent, whose input takes nothing, is no failure to report.
    client = flood_client(requests=1_000_000)
    before = rss_kib()
    await clients(client, session=False)
    await asyncio.sleep(3)
    assert rss_kib() - before < 100 * 1024
    await within(client.disconnect())
    assert "background task error" not in captured_stderr()


@sanitized
@pytest.mark.parametrize("noise, kept", [(b"x" * (70 * MIB) + b"\n", 20), (b"x" * (150 * MIB), 19)],
                         ids=["a line beyond the limit", "a line with no end"])
async def test_a_line_beyond_the_limit_is_answered_as_unreadable_and_the_turn_goes_on(tmp_path, clients, noise, kept):
    # Before the turn's 20 updates the agent writes 70 MiB and a line feed, or 150 MiB with none, so that its first
    # update ends that line. The line is thrown away as it comes, never kept nor parsed, and the agent is answered as
    # for any line that is not a message; the room taken for it is given back, and disconnecting is quick.
    (tmp_path / "noise").write_bytes(noise)
    log = tmp_path / "log"
    client = flood_client(updates=20, noise_file=str(tmp_path / "noise"), log=str(log))
    sid = await clients(client)
    before = rss_kib()
    [message] = await within(client.prompt("go", sid), 30)
    assert message.text() == "".join(f"{i}," for i in range(20 - kept, 20))
    assert rss_kib() - before < 32 * 1024

    def answers():  # the lines the agent has taken whole so far
        return [json.loads(line) for line in log.read_bytes().split(b"\n")[:-1] if b'"error"' in line]

    # The agent reads its input only once it has written the whole turn: the reply may reach us before it reads the
    # answer.
    assert await eventually(answers)
    assert answers() == [{"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error"}, "id": None}]
    assert await within(client.disconnect(), 2) == ()


@sanitized
async def test_an_agent_held_up_at_the_budget_is_stopped_at_once_and_its_updates_stay_readable(clients):
    # The stream holds its budget, the agent waits for room: disconnect does not wait for a reader, and what was
    # received is still read afterwards, in order, up to the stream's end, where the turn's reply is missed.
    client = flood_client(updates=200, pad=MIB)
    sid = await clients(client)
    await within(client.send_prompt("go", sid))
    with pytest.raises(SessionError, match=HELD_UP):
        await within(client.list_sessions(None))
    assert await within(client.disconnect(), 5) == ()
    texts = []
    with pytest.raises(exceptions.ConnectionError, match="prompt reply dropped"):
        while True:
            texts.append((await within(client.recv_update())).text)
    assert await within(client.recv_update()) is None
    assert 48 <= len(texts) < 200
    assert [t[:t.index(",") + 1] for t in texts] == [f"{i}," for i in range(len(texts))]

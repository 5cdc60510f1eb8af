"""What the agent writes is kept for the one who reads it, and in bounded memory.

No update is dropped that a reader can still read: the replay of a session reaches a program that awaits `load_session`
and reads afterwards, and a reader that keeps reading gets every update however fast the agent writes. Whatever the
agent writes, the stream keeps at most its budget unread: past it the agent is held up. A reader that reads, however
slowly, is never failed; once nothing has been read for a second, a call that waits on the stream fails, saying what to
do. What nobody has read and no call waits for never holds the agent up: it gives way, oldest first, with a line on
standard error now and then. A line read before a prompt's request went out is never that turn's. An agent that never
reads the answers to its requests is held up too. Against real agent processes; every wait is bounded."""

import asyncio
import contextlib
import json
import sys
import time
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m
from velotra_sdk import exceptions
from velotra_sdk.exceptions import ProtocolError, SessionError

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import flood_client  # noqa: E402
from conftest import captured_stderr, rss_kib, sanitized, stderr_holding  # noqa: E402
from waits import eventually, within  # noqa: E402

pytestmark = pytest.mark.asyncio

K = m.UpdateKind
MIB = 1 << 20
# A call that waits on the stream while nobody reads it, and whose request went out or not.
HELD_UP = (r"^session error: \d+ of the agent's updates \(6\d MiB\) wait unread, holding the agent up, and none was "
           r"read for 1 s: read them with recv_update\(\) while the call waits; ")
NOT_SENT = HELD_UP + "its request was not sent$"
WENT_OUT = HELD_UP + "its request had gone out, and the agent may have acted on it$"
DROPPED = ("velotra-sdk: dropped {} session updates that nobody has read, to keep the stream of updates within 64 MiB: "
           "no call waited for them, and recv_update() has not been called")
SDK_AGENT = str(Path(__file__).resolve().parent.parent / "agents" / "sdk_agent.py")
# What the process may grow by for the stream's budget of 64 MiB: the updates as counted, and the room their buffer
# takes beyond that.
BOUNDED_KIB = 200 * 1024




def sdk_client(tmp_path):
    return m.NativeClient(m.ClientConfig([sys.executable, SDK_AGENT, str(tmp_path / "transcript")]))


def dropped_counts(err):
    """The counts of the lines that report updates dropped, in `err`."""
    return [int(line.split()[2]) for line in err.splitlines() if line.startswith("velotra-sdk: dropped ")]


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
async def test_a_replay_of_short_updates_read_afterwards_arrives_whole_within_the_budget(clients, capfd):
    # An update waiting unread costs its text and a small slot: half a million short ones fit in the budget.
    updates = 500_000
    client = flood_client(replay=updates)
    await clients(client, session=False)
    before = rss_kib()
    assert await within(client.load_session("s1", "/"), 60) == "s1"
    assert rss_kib() - before < 64 * 1024
    for i in range(updates):
        update = await within(client.recv_update())
        assert update.text == f"{i},"
    assert "dropped" not in captured_stderr()


@sanitized
@pytest.mark.parametrize("method", ["new_session", "set_session_mode", "prompt"])
async def test_a_call_whose_only_reader_is_its_caller_fails_after_a_second(tmp_path, clients, method):
    # A streamed turn of 96 updates of 1 MiB each, more than the stream's budget; nobody reads it yet. A call waits
    # behind it, so the stream keeps the turn beyond its bound of 512, up to its budget: there the agent is held up,
    # and once nothing has been read for a second the call, which would wait on its own reader for good, fails.
    log = tmp_path / "log"
    client = flood_client(updates=[96, 3], pad=MIB, log=str(log))
    sid = await clients(client)
    calls = {"new_session": lambda: client.new_session(),
             "set_session_mode": lambda: client.set_session_mode(sid, "code"),
             "prompt": lambda: client.prompt("again", sid)}
    await within(client.send_prompt("go", sid))
    before = rss_kib()
    started = time.monotonic()
    with pytest.raises(SessionError, match=NOT_SENT):
        await within(calls[method]())
    assert time.monotonic() - started >= 0.9
    assert rss_kib() - before < BOUNDED_KIB
    started = time.monotonic()
    with pytest.raises(SessionError, match=NOT_SENT):  # at once while the agent stays held up with nothing read
        await within(calls[method]())
    assert time.monotonic() - started < 0.5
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
async def test_a_session_method_whose_replay_nobody_reads_fails_saying_that_its_request_went_out(clients):
    # The replay alone is beyond the budget, and nobody reads it: the agent may well have loaded the session.
    client = flood_client(replay=96, pad=MIB)
    await clients(client, session=False)
    with pytest.raises(SessionError, match=WENT_OUT):
        await within(client.load_session("s1", "/"))
    texts = await read_texts(client, 96)  # kept all the same, for a reader that comes
    assert [t[:t.index(",") + 1] for t in texts] == [f"{i}," for i in range(96)]


async def read_slowly(client, count, pause):
    """Reads `count` updates, pausing after each as a reader that renders it would; their texts' heads."""
    heads = []
    for _ in range(count):
        update = await within(client.recv_update())
        heads.append(update.text[:update.text.index(",") + 1])
        await asyncio.sleep(pause)
    return heads


@pytest.mark.parametrize("method, count, pad", [("set_session_mode", 400, 256 * 1024), ("new_session", 200, MIB),
                                                ("load_session", 150, MIB)])
async def test_a_reader_that_reads_however_slowly_is_never_failed(clients, method, count, pad):
    # Far more than the budget comes while the call waits, a turn before it or the replay it makes; a reader takes
    # each update and pauses a few milliseconds. The agent is held up again and again, and the call waits its turn.
    streamed = method != "load_session"
    client = flood_client(updates=[count, 3], pad=pad) if streamed else flood_client(replay=count, pad=pad)
    sid = await clients(client)
    if streamed:
        await within(client.send_prompt("go", sid))
    reader = asyncio.ensure_future(read_slowly(client, count, 0.005))
    calls = {"set_session_mode": lambda: client.set_session_mode(sid, "code"),
             "new_session": lambda: client.new_session(),
             "load_session": lambda: client.load_session("s1", "/")}
    with contextlib.suppress(ProtocolError):  # the agent knows no session modes
        await within(calls[method](), 60)
    assert await within(reader, 60) == [f"{i}," for i in range(count)]


@pytest.mark.parametrize("between, pad", [(2000, 2048), (20_000, 0)], ids=["large", "short"])
async def test_a_program_that_only_prompts_and_loads_is_never_wedged_by_what_nobody_reads(tmp_path, clients, capfd,
                                                                                        between, pad):
    # After each reply the agent writes updates that nobody reads, far more than the budget over the turns; every
    # fifth call loads a session, whose replay is the call's. What nobody reads gives way to it, and every call goes
    # through.
    flushed = tmp_path / "flushed"
    client = flood_client(updates=3, between=between, pad=pad, replay=1, flushed_file=str(flushed))
    sid = await clients(client)
    prompts = 0
    for call in range(48):
        if call % 5 == 4:
            assert await within(client.load_session(sid, "/")) == sid
            continue
        await within(client.prompt("hi", sid))
        prompts += 1
        # The updates after the reply are read before the next call goes out: they are between turns.
        assert await eventually(lambda: flushed.exists() and len(flushed.read_text().split()) == prompts)
    err = await stderr_holding(capfd, "velotra-sdk: dropped ")
    assert "velotra-sdk: dropped " in err


async def test_a_program_that_stopped_reading_is_never_wedged_by_updates_between_turns(tmp_path, clients, capfd):
    # The program reads one streamed turn, then only prompts; after each reply the agent writes 30 MiB that nobody
    # reads any more. Held up at the budget with nothing read for a second, they give way: every prompt goes through.
    flushed = tmp_path / "flushed"
    client = flood_client(updates=1, between=30, pad=MIB, flushed_file=str(flushed))
    sid = await clients(client)
    await within(client.send_prompt("go", sid))
    assert (await within(client.recv_update())).kind == K.TextDelta
    assert (await within(client.recv_update())).kind == K.Done
    for turn in range(2, 9):
        await within(client.prompt("hi", sid))
        assert await eventually(lambda: flushed.exists() and len(flushed.read_text().split()) == turn)
    await within(client.disconnect())
    assert "velotra-sdk: dropped " in await stderr_holding(capfd, "velotra-sdk: dropped ")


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
async def test_updates_that_nobody_reads_give_way_oldest_first_beyond_the_budget(tmp_path, clients, capfd):
    # 96 MiB after the turn: the newest that the stream's budget holds are kept for a reader that may come, the older
    # ones gave way to them, and standard error says how many.
    flushed = tmp_path / "flushed"
    client = flood_client(updates=3, between=96, pad=MIB, flushed_file=str(flushed))
    sid = await clients(client)
    before = rss_kib()
    await within(client.prompt("hi", sid))
    assert await eventually(flushed.exists)
    await within(client.disconnect())  # the rest of the drops is reported as the connection ends
    assert rss_kib() - before < BOUNDED_KIB
    heads = []
    while (update := await within(client.recv_update())) is not None:
        heads.append(update.text[:update.text.index(",") + 1])
    dropped = 96 - len(heads)
    assert heads == [f"{i}," for i in range(dropped, 96)]
    assert 16 < dropped < 48
    # The last report comes as the connection goes, which may be a moment after disconnect has returned.
    assert await eventually(lambda: sum(dropped_counts(captured_stderr())) == dropped)
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("velotra-sdk: dropped ")]
    assert 1 <= len(lines) <= 2  # a second after the first drop, and the rest at the end
    assert lines == [DROPPED.format(count) for count in dropped_counts("\n".join(lines))]


async def prompt_with_a_reader(client, sid, turns, reading, read_at_least):
    """The texts of `turns` prompts' answers, and, with `reading`, what a reader running all along got of the
    updates, once it has at least `read_at_least`."""
    seen = []

    async def read():
        while (update := await client.recv_update()) is not None:
            seen.append(update.text)

    reader = asyncio.ensure_future(read()) if reading else None
    answers = []
    for _ in range(turns):
        answers += [message.text() for message in await within(client.prompt("hi", sid))]
    if reader:
        assert await eventually(lambda: len(seen) >= read_at_least)
        reader.cancel()
    return answers, seen


@pytest.mark.parametrize("reading", [False, True], ids=["nobody reads", "a reader reads"])
async def test_a_line_read_before_a_prompts_request_went_out_is_never_that_turns(tmp_path, clients, reading):
    # After each reply, in the same write, the agent asks a permission and writes 40 updates between turns. The
    # callback holds the connection's handling of lines until the agent has the next prompt: by then the client has
    # read the 40 updates, though it handles them after the next turn has begun. They are not that turn's.
    log = tmp_path / "log"
    client = flood_client(updates=3, between=40, ask_after_reply=True, log=str(log))
    prompts_received = lambda: log.read_bytes().count(b'"session/prompt"') if log.exists() else 0  # noqa: E731
    asked = 0

    async def hold_until_the_next_prompt_is_there(tool_name, tool_input, context):
        nonlocal asked
        asked += 1  # after the reply to prompt number `asked`
        await eventually(lambda: prompts_received() > asked)
        return m.PermissionResponse("allow")

    client.set_permission_callback(hold_until_the_next_prompt_is_there)
    sid = await clients(client)
    answers, seen = await prompt_with_a_reader(client, sid, 6, reading, read_at_least=5 * 40)
    assert answers == ["0,1,2,"] * 6
    if reading:
        assert seen[:5 * 40] == [f"{i}," for i in range(40)] * 5


@pytest.mark.parametrize("reading", [False, True], ids=["nobody reads", "a reader reads"])
async def test_what_the_agent_wrote_with_a_reply_is_never_the_next_turns_though_read_after_its_request(
        clients, reading):
    # After each reply, in the same write, the agent writes 500 updates between turns (some 75 KB, which the pipe
    # takes whole). The client reads the reply and sends the next prompt long before it has read them all.
    client = flood_client(updates=3, between=500, out_buffer=MIB)
    sid = await clients(client)
    answers, seen = await prompt_with_a_reader(client, sid, 30, reading, read_at_least=30 * 500)
    assert answers == ["0,1,2,"] * 30
    if reading:
        assert seen == [f"{i}," for i in range(500)] * 30


@sanitized
async def test_updates_dropped_for_want_of_a_reader_are_reported_once_in_ten_seconds_at_most(tmp_path, clients, capfd):
    # The first turn's updates between turns fill the budget; after that, each turn's push older ones out (now and
    # then a turn's update is read only once the next prompt has gone out, and is that turn's instead).
    flushed = tmp_path / "flushed"
    client = flood_client(updates=0, between=[2200, 1], pad=32 * 1024, flushed_file=str(flushed))
    sid = await clients(client)
    started = time.monotonic()
    for turn in range(1, 151):
        await within(client.prompt("hi", sid))
        assert await eventually(lambda: flushed.exists() and len(flushed.read_text().split()) == turn)
    elapsed = time.monotonic() - started
    await within(client.disconnect())
    assert await eventually(lambda: sum(dropped_counts(captured_stderr())) >= 100)
    counts = dropped_counts(capfd.readouterr().err)
    assert 1 <= len(counts) <= 2 + elapsed / 10  # ten seconds apart, and the rest at the end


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
    with pytest.raises(SessionError, match=NOT_SENT):
        await within(client.list_sessions(None))
    assert await within(client.disconnect(), 5) == ()
    texts = []
    with pytest.raises(exceptions.ConnectionError, match="prompt reply dropped"):
        while True:
            texts.append((await within(client.recv_update())).text)
    assert await within(client.recv_update()) is None
    assert 48 <= len(texts) < 200
    assert [t[:t.index(",") + 1] for t in texts] == [f"{i}," for i in range(len(texts))]

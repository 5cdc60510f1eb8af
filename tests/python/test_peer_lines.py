"""What the agent's lines cost while they wait, and what their answers cost while the agent does not read them.

Lines that are not JSON-RPC messages (an agent's debug output on the wrong stream) are answered with a parse error,
which nobody waits for: however many come while the agent reads nothing, they never stop the reading, and past a
bound their answers are dropped, with a line on standard error. Answers to real requests still hold such an agent
up, by their count and by the bytes of the long ids they echo. Lines read and waiting to be handled are counted by
what they keep, their parsed values included, so a line of small numbers, which takes some twenty times its length
once parsed, waits within the budget like any other. Against real agent processes; every wait is bounded."""

import re
import sys
import time
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import flood_client  # noqa: E402
from conftest import captured_stderr, rss_kib, sanitized  # noqa: E402
from waits import eventually, within  # noqa: E402

pytestmark = pytest.mark.asyncio

MIB = 1 << 20
DROPPED = re.compile(r"^velotra-sdk: dropped the answers to (\d+) lines from the agent that are not JSON-RPC "
                     r"messages: the agent had not read the 4096 answers before them$", re.M)




def bytes_read():
    """What this process has read from descriptors so far."""
    with open("/proc/self/io") as f:
        return int(next(line.split()[1] for line in f if line.startswith("rchar:")))


class ReadingStopped:
    """True once the agent waits to write to its output and this process has read next to nothing for half a second
    (what it reads of /proc meanwhile, a few bytes a poll): the agent is held up."""

    def __init__(self, pid_file):
        self.pid_file = pid_file
        self.since = (time.monotonic(), bytes_read())

    def agent_waits_to_write(self):
        try:
            with open(f"/proc/{int(self.pid_file.read_text())}/syscall") as f:
                fields = f.read().split()
        except (OSError, ValueError):
            return False
        return len(fields) > 1 and fields[0] == "1" and int(fields[1], 16) == 1  # write(1, ...)

    def __call__(self):
        now, read = time.monotonic(), bytes_read()
        if read - self.since[1] >= 64 * 1024 or not self.agent_waits_to_write():
            self.since = (now, read)
            return False
        return now - self.since[0] >= 0.5


async def test_lines_that_are_no_messages_before_a_reply_never_stall_the_turn(tmp_path, clients, capfd):
    # The agent writes 100,000 lines of debug output before its turn's updates and reply, reading nothing meanwhile.
    # Their answers fill its input; the reading goes on, the answers beyond the bound are dropped, and standard
    # error says how many: once the drops are over, and what is left when the connection ends.
    lines = 100_000
    (tmp_path / "noise").write_bytes(b"".join(b"debug output %d\n" % i for i in range(lines)))
    log = tmp_path / "log"
    client = flood_client(updates=3, noise_file=str(tmp_path / "noise"), log=str(log))
    sid = await clients(client)
    [message] = await within(client.prompt("go", sid), 30)
    assert message.text() == "0,1,2,"
    assert await eventually(lambda: DROPPED.search(captured_stderr()))
    await within(client.disconnect())
    said = DROPPED.findall(captured_stderr())
    assert 1 <= len(said) <= 3, said
    dropped = sum(map(int, said))
    answered = sum(b'"code":-32700' in line for line in log.read_bytes().splitlines())
    assert dropped + answered <= lines
    assert dropped > lines - 2 * 4096 - 16_384  # the bound, and what the pipe to the agent holds


@sanitized
async def test_answers_to_requests_hold_an_agent_up_whatever_lines_come_between(tmp_path, clients, capfd):
    # A million requests right after the handshake, each after a line of debug output, none of whose answers the
    # agent reads: the answers to the lines that are no messages are dropped, and those to the requests still hold
    # the agent up once their bound is reached, in bounded memory.
    pid_file = tmp_path / "pid"
    client = flood_client(requests=1_000_000, junk=1, pid_file=str(pid_file))
    before = rss_kib()
    await clients(client, session=False)
    assert await eventually(ReadingStopped(pid_file), 60)
    assert rss_kib() - before < 100 * 1024
    await within(client.disconnect())
    assert "background task error" not in captured_stderr()
    assert DROPPED.search(captured_stderr())


@sanitized
async def test_answers_echoing_long_ids_hold_an_agent_up_by_their_bytes(tmp_path, clients):
    # 10,000 requests whose ids are 64 KiB long, none of whose answers the agent reads: each answer echoes its
    # request's id, and the answers hold the agent up once those ids reach 64 MiB, long before their count would.
    pid_file = tmp_path / "pid"
    client = flood_client(requests=10_000, id_bytes=64 * 1024, pid_file=str(pid_file))
    before = rss_kib()
    await clients(client, session=False)
    assert await eventually(ReadingStopped(pid_file), 30)
    # The ids echoed (64 MiB), and the requests read and waiting (64 of them), with room to spare.
    assert rss_kib() - before < 160 * 1024


@sanitized
@pytest.mark.parametrize("line", [
    b'{"jsonrpc":"2.0","method":"_flood/note","params":{"zeros":%s}}',
    b'{"jsonrpc":"2.0","id":"nobody asked","result":%s}',
], ids=["a notification's params", "an answer's result"])
async def test_parsed_lines_behind_a_held_up_stream_wait_within_their_budget(tmp_path, clients, line):
    # A streamed turn of 70 updates of 1 MiB, more than the stream's budget, then 70 lines of 1 MiB of zeros, each
    # half a million values once parsed: nobody reads the stream, so the agent is held up with the zeros read and
    # waiting, within the budget of the agent's lines read and not yet handled.
    zeros = b"[" + b"0," * (MIB // 2 - 1) + b"0]"
    (tmp_path / "tail").write_bytes((line % zeros + b"\n") * 70)
    pid_file = tmp_path / "pid"
    client = flood_client(updates=70, pad=MIB, tail_file=str(tmp_path / "tail"), pid_file=str(pid_file))
    sid = await clients(client)
    before = rss_kib()
    await within(client.send_prompt("go", sid))
    assert await eventually(ReadingStopped(pid_file), 60)
    # The stream's budget of 64 MiB as the stream's own tests allow for it, the agent's lines' budget of 64 MiB, and
    # the one line beyond it.
    assert rss_kib() - before < (200 + 64 + 40) * 1024
    # Nothing is lost: the updates, then what the client makes of the notifications (an extension's notification
    # reaches the stream whole), then the turn's end.
    texts = [(await within(client.recv_update())).text for _ in range(70)]
    assert [t[:t.index(",") + 1] for t in texts] == [f"{i}," for i in range(70)]
    rest = []
    while (update := await within(client.recv_update(), 30)).kind != m.UpdateKind.Done:
        rest.append(update.kind)
    assert len(rest) == (70 if b"_flood/note" in line else 0)

"""What the agent's lines cost while they wait.

Lines read and waiting to be handled are counted by what they keep, their parsed values included, so a line of small
numbers, which takes some twenty times its length once parsed, waits within the budget like any other. Against real
agent processes; every wait is bounded."""

import os
import sys
import time
from pathlib import Path

import pytest
import pytest_asyncio

import velotra_sdk._velotra_sdk as m

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import flood_client  # noqa: E402
from conftest import rss_kib  # noqa: E402
from waits import eventually, within  # noqa: E402

pytestmark = pytest.mark.asyncio

MIB = 1 << 20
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

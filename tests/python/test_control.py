"""NativeControlProtocol against a scripted agent on the far ends of pipes or a socket."""

import asyncio
import contextlib
import fcntl
import gc
import itertools
import json
import os
import platform
import random
import re
import sys
import termios
import select
import socket
import threading
import time
import weakref

import pytest
import pytest_asyncio

import velotra_sdk._velotra_sdk as m
from velotra_sdk import exceptions
from conftest import rss_kib, stderr_holding
from control_peer import Link
from waits import TIMEOUT, eventually, within

NOT_STARTED = "protocol error: control protocol not started"
MiB = 1 << 20
# The sanitizers' allocator keeps freed memory for a while: there, resident memory says nothing of what is kept.
MEMORY_MEASURED = not os.environ.get("VELOTRA_SANITIZED")


def unread_bytes(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, bytes(4)), sys.byteorder)


@pytest.fixture
def link():
    link = Link.pipes()
    yield link
    link.close()


@pytest_asyncio.fixture
async def proto(link):
    """A protocol started on `link`'s pipes; stopped afterwards."""
    p = m.NativeControlProtocol()
    assert await within(p.start(link.stdin_fd, link.stdout_fd)) == ()
    yield p
    await within(p.stop())


async def drain(proto):
    """Every line up to the end of the protocol's input."""
    lines = []
    while (line := await within(proto.recv_message())) is not None:
        lines.append(line)
    return lines


async def drain_n(proto, n):
    return [await within(proto.recv_message()) for _ in range(n)]


async def refused_send(proto):
    """The text of the first send that is refused. A writer that has ended shows no other way; while it
    lingers the sends fill its queue, and the next one waits for room until the writer goes."""
    with pytest.raises(exceptions.ProtocolError) as error:
        while True:
            await proto.send_control_response("a", "b", "c")
            await asyncio.sleep(0)  # a send with room ends at once: yield, so that a bound on this can act
    return str(error.value)


# --- surface --------------------------------------------------------------------------------------


@pytest.mark.parametrize("call, argument", [
    (lambda p: p.start("3", 4), "stdin_fd"),
    (lambda p: p.start(3, None), "stdout_fd"),
    (lambda p: p.send_control_request(1, "{}"), "subtype"),
    (lambda p: p.send_control_request("x", b"{}"), "data"),
    (lambda p: p.send_control_response("sdk_1", "x", None), "data"),
    (lambda p: p.send_control_response(7, "x", "{}"), "request_id"),
])
@pytest.mark.asyncio
async def test_argument_types_are_checked_before_any_work(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call(m.NativeControlProtocol())


@pytest.mark.asyncio
async def test_descriptors_outside_the_signed_64_bit_range():
    with pytest.raises(OverflowError):
        m.NativeControlProtocol().start(2**63, 1)


def test_awaitable_methods_need_a_running_loop():
    with pytest.raises(RuntimeError):
        m.NativeControlProtocol().is_running()


# --- lifecycle ------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_a_fresh_object_is_idle_and_refuses_to_send():
    p = m.NativeControlProtocol()
    assert await within(p.is_running()) is False
    assert await within(p.recv_message()) is None
    assert await within(p.stop()) == ()
    assert await within(p.is_running()) is False
    with pytest.raises(exceptions.ProtocolError) as error:
        await within(p.send_control_request("x", "{}"))
    assert str(error.value) == NOT_STARTED
    with pytest.raises(exceptions.ProtocolError) as error:
        await within(p.send_control_response("sdk_1", "x", "{}"))
    assert str(error.value) == NOT_STARTED


@pytest.mark.asyncio
async def test_refused_requests_use_up_their_numbers(link):
    p = m.NativeControlProtocol()
    with pytest.raises(exceptions.ProtocolError):
        await within(p.send_control_request("x", "{}"))
    await within(p.start(link.stdin_fd, link.stdout_fd))
    request = asyncio.ensure_future(p.send_control_request("x", "{}"))
    assert (await link.read_request())["request_id"] == "sdk_2"
    link.answer("sdk_2", {"ok": True})
    assert await within(request) == '{"ok":true}'
    await within(p.stop())
    with pytest.raises(exceptions.ProtocolError) as error:
        await within(p.send_control_request("x", "{}"))
    assert str(error.value) == NOT_STARTED
    second = Link.pipes()
    try:
        await within(p.start(second.stdin_fd, second.stdout_fd))
        request = asyncio.ensure_future(p.send_control_request("x", "{}"))
        assert (await second.read_request())["request_id"] == "sdk_4"
        request.cancel()
        await within(p.stop())
    finally:
        second.close()


@pytest.mark.asyncio
async def test_invalid_handles_start_and_end_their_tasks_at_once():
    p = m.NativeControlProtocol()
    assert await within(p.start(-1, 2**40)) == ()
    assert await within(p.is_running()) is True
    assert await within(p.recv_message()) is None
    # The writer ended too: queueing fails once it has gone.
    assert await within(refused_send(p)) == "protocol error: failed to send control response"
    await within(p.stop())
    assert await within(p.is_running()) is False


@pytest.mark.asyncio
async def test_stop_closes_the_agents_input_and_ends_a_blocked_read(link, proto):
    waiting = asyncio.ensure_future(proto.recv_message())
    await within(proto.stop(), 1.0)
    assert await link.expect_eof(timeout=1.0) == b""
    assert await within(waiting, 1.0) is None
    assert await within(proto.is_running()) is False


# How long stop waits for an agent that takes no bytes at all (the writer's stall limit), with room for a
# loaded machine: stop must come back within it rather than wait for the agent.
STALL_BOUND = 1.0 + 2.0


@pytest.mark.asyncio
async def test_stop_gives_up_on_an_agent_that_reads_nothing(link, proto):
    # Nobody reads the agent's input: the pipe fills, then the queue, and the writer waits in a write.
    data = json.dumps("x" * 1000)
    sends = [asyncio.ensure_future(proto.send_control_response("r", "s", data)) for _ in range(400)]
    # Lines fill a pipe's pages only in part: most of its capacity taken means it is full.
    capacity = fcntl.fcntl(link._in, fcntl.F_GETPIPE_SZ)
    assert await eventually(lambda: unread_bytes(link._in) > capacity * 3 // 4)
    await within(proto.stop(), STALL_BOUND)
    results = await within(asyncio.gather(*sends, return_exceptions=True))
    failed = [r for r in results if r != ()]
    assert failed and all(str(r) == "protocol error: failed to send control response" for r in failed)
    # What was written, whole lines only, then end of input.
    written = await link.expect_eof(timeout=1.0)
    assert written.endswith(b"\n")
    assert all(line == response_line("r", data) for line in written.split(b"\n")[:-1])


class StdinReader:
    """The agent's side of its stdin in a thread that reads every line to the end, as a real agent would."""

    def __init__(self, link, pause=0.0):
        fd, link._in = link._in, None
        self.lines = []

        def run():
            with os.fdopen(fd, "rb") as stream:
                if pause:
                    time.sleep(pause)  # an agent busy elsewhere at first: its input and the queue fill meanwhile
                for line in stream:
                    self.lines.append(line)

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()

    async def to_end(self):
        await within(asyncio.to_thread(self._thread.join, TIMEOUT))
        assert not self._thread.is_alive()
        return self.lines


@pytest.mark.parametrize("size", [10, 5_000, 100_000])
@pytest.mark.parametrize("how", ["one-by-one", "together", "agent-reads-late"])
@pytest.mark.asyncio
async def test_every_line_sent_before_stop_reaches_the_agent_whole(link, proto, size, how):
    # "Sent" means written: each send below has returned when stop comes, so each line reaches the agent.
    count = 30 if size == 100_000 else 200
    sent = [response_line(f"r{i}", json.dumps(f"{i}:" + "x" * size)) + b"\n" for i in range(count)]
    agent = StdinReader(link, pause=0.3 if how == "agent-reads-late" else 0.0)
    sends = (proto.send_control_response(f"r{i}", "s", json.dumps(f"{i}:" + "x" * size)) for i in range(count))
    if how == "one-by-one":
        for send in sends:
            assert await within(send) == ()
    else:
        assert await within(asyncio.gather(*sends)) == [()] * count
    await within(proto.stop())
    assert await agent.to_end() == sent  # the writer closed the agent's input after the last line


# A request starts on a worker, which takes the writer's queue, encodes its line and queues it. Data padded with
# white space makes that last tens of milliseconds, longer for each request, so that requests started just
# before stop queue their lines around the writer's end, some of them after its last look at its queue.
REQUEST_PADDING = 5_000_000


@pytest.mark.parametrize("make_link, pause", [
    (Link.pipes, 0.0),
    # The writer's last moments, from its last look at its queue to its end, include the close of the agent's
    # input, which here lasts until the agent has read everything, half a second later.
    (Link.lingering_socket, 0.5),
], ids=["pipe", "lingering-socket"])
@pytest.mark.asyncio
async def test_a_send_in_flight_at_stop_is_written_or_fails_at_once(make_link, pause):
    link, following = make_link(), Link.pipes()
    proto = m.NativeControlProtocol()
    try:
        await within(proto.start(link.stdin_fd, link.stdout_fd))
        agent = StdinReader(link, pause)
        in_flight = [" " * (i + 1) * REQUEST_PADDING + str(i) for i in range(4)]
        requests = [asyncio.ensure_future(proto.send_control_request("x", data)) for data in in_flight]
        responses = [proto.send_control_response(f"r{i}", "s", json.dumps("x" * 1000)) for i in range(100)]
        await within(asyncio.gather(*responses))
        stopping = proto.stop()
        late = len(requests)
        requests.append(asyncio.ensure_future(proto.send_control_request("x", str(late))))
        await within(stopping)

        lines = [json.loads(line) for line in await agent.to_end()]
        # The responses returned before stop: written, in order.
        assert [msg["request_id"] for msg in lines if msg["type"] != "control"] == [f"r{i}" for i in range(100)]
        # Each request is either written, and waits for its answer, or fails at once with an error, rather than
        # at its time-out; the one made after stop always fails.
        written = {msg["data"]: msg["request_id"] for msg in lines if msg["type"] == "control"}
        assert len(written) == len(lines) - 100 and late not in written
        assert await eventually(lambda: all(r.done() for i, r in enumerate(requests) if i not in written))
        assert [i for i, r in enumerate(requests) if not r.done()] == sorted(written)
        assert all(isinstance(r.exception(), exceptions.ProtocolError) for r in requests if r.done())
        # A request whose line was written waits for its answer through a later start, as before.
        await within(proto.start(following.stdin_fd, following.stdout_fd))
        for i, request_id in written.items():
            following.answer(request_id, i)
        assert [await within(requests[i]) for i in written] == [str(i) for i in written]
    finally:
        await within(proto.stop())
        link.close()
        following.close()


class SocketAgent:
    """An agent on one socket with small buffers, so that a long line keeps the writer busy; the protocol
    gets duplicates of the agent's end, as many as the test asks for."""

    def __init__(self):
        self.ours, self.theirs = socket.socketpair()
        for s in (self.ours, self.theirs):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self._chunks = []

    def dup(self):
        return os.dup(self.theirs.fileno())

    def has_closed(self, fd):
        """Whether the protocol has closed `fd`, one of the duplicates it was given (its number may be taken
        again since)."""
        try:
            return os.fstat(fd).st_ino != os.fstat(self.theirs.fileno()).st_ino
        except OSError:
            return True

    def received(self):
        """What the agent has read so far."""
        return b"".join(self._chunks)

    async def writing_begun(self):
        """Returns once the protocol has written part of something."""
        ready, _, _ = await asyncio.to_thread(select.select, [self.ours], [], [], TIMEOUT)
        assert ready

    def read_to_end(self):
        """Reads everything in a thread until the end of input, which comes once every descriptor of the
        protocol's end is closed (the test closes its own with `close_theirs`)."""
        def run():
            while chunk := self.ours.recv(1 << 16):
                self._chunks.append(chunk)
            return self.received()
        return asyncio.ensure_future(asyncio.to_thread(run))

    def close_theirs(self):
        self.theirs.close()

    def close(self):
        self.theirs.close()
        self.ours.close()


def response_line(request_id, data):
    return json.dumps({"data": json.loads(data), "request_id": request_id, "subtype": "s",
                       "type": "control_response"}, separators=(",", ":")).encode()


@pytest.mark.parametrize("end", ["stop", "drop"])
@pytest.mark.asyncio
async def test_a_line_being_written_at_the_end_reaches_the_agent_whole(end):
    agent = SocketAgent()
    long_data = json.dumps("x" * 1_000_000)
    try:
        p = m.NativeControlProtocol()
        reader_fd = agent.dup()
        await within(p.start(agent.dup(), reader_fd))
        await within(p.send_control_response("r1", "s", long_data))
        await agent.writing_begun()
        if end == "stop":
            stopping = asyncio.ensure_future(p.stop())
        else:
            del p
            gc.collect()
        # The agent reads on only once the end has reached the protocol's tasks: its reader has let go of
        # its descriptor.
        assert await eventually(lambda: agent.has_closed(reader_fd))
        received = agent.read_to_end()
        expected = [response_line("r1", long_data)]
        if end == "stop":
            await within(stopping)
            # A new start on other descriptors of the same socket: its line follows the first, apart.
            await within(p.start(agent.dup(), agent.dup()))
            await within(p.send_control_response("r2", "s", '"next"'))
            expected.append(response_line("r2", '"next"'))
            assert await eventually(lambda: agent.received().endswith(expected[-1] + b"\n"))
            await within(p.stop())
        agent.close_theirs()
        assert (await within(received)).split(b"\n") == expected + [b""]
    finally:
        agent.close()


@pytest.mark.asyncio
async def test_a_line_the_agent_never_takes_ends_at_stop_and_nothing_follows_it():
    agent = SocketAgent()
    long_data = json.dumps("x" * 1_000_000)
    try:
        p = m.NativeControlProtocol()
        await within(p.start(agent.dup(), agent.dup()))
        await within(p.send_control_response("r1", "s", long_data))
        await agent.writing_begun()
        await within(p.stop())
        # The agent wakes up and reads on, with room for more from a new start on the same socket.
        received = agent.read_to_end()
        assert await eventually(lambda: unread_bytes(agent.ours.fileno()) == 0)
        await within(p.start(agent.dup(), agent.dup()))
        await within(p.send_control_response("r2", "s", '"next"'))
        await asyncio.sleep(0.1)  # a negative check: time for a write of "r2", which must never reach the agent
        await within(p.stop())
        agent.close_theirs()
        received = await within(received)
        # The piece written before the stop, and nothing after it, not even from the later start.
        assert 0 < len(received) < len(response_line("r1", long_data))
        assert response_line("r1", long_data).startswith(received)
    finally:
        agent.close()


async def answered_after_a_new_start(proto, request):
    """`request` (sdk_1) still waits after a stop, and takes the answer that a later start on other pipes reads."""
    assert not request.done()
    second = Link.pipes()
    try:
        await within(proto.start(second.stdin_fd, second.stdout_fd))
        second.answer("sdk_1", "after the restart")
        assert await within(request) == '"after the restart"'
    finally:
        await within(proto.stop())
        second.close()


@pytest.mark.asyncio
async def test_lines_read_before_stop_are_still_delivered(link, proto):
    link.write("one\ntwo\n")
    # One write, so one read: the reader queues every line of a read before it waits again, so "two" is
    # queued by the time "one" arrives.
    assert await within(proto.recv_message()) == "one"
    await within(proto.stop())
    assert await drain(proto) == ["two"]
    assert await within(proto.recv_message()) is None


@pytest.mark.asyncio
async def test_dropping_the_object_stops_its_tasks(link):
    p = m.NativeControlProtocol()
    await within(p.start(link.stdin_fd, link.stdout_fd))
    del p
    gc.collect()
    assert await link.expect_eof(timeout=1.0) == b""


@pytest.mark.asyncio
async def test_claimed_descriptors_are_not_inherited(link):
    for fd in (link.stdin_fd, link.stdout_fd):
        os.set_inheritable(fd, True)
    p = m.NativeControlProtocol()
    await within(p.start(link.stdin_fd, link.stdout_fd))
    try:
        for fd in (link.stdin_fd, link.stdout_fd):
            assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    finally:
        await within(p.stop())


@pytest.mark.asyncio
async def test_one_socket_for_both_directions_is_closed_once():
    link = Link.socket()
    p = m.NativeControlProtocol()
    try:
        await within(p.start(link.stdin_fd, link.stdout_fd))
        request = asyncio.ensure_future(p.send_control_request("ping", "1"))
        assert (await link.read_request())["data"] == 1
        link.answer("sdk_1", 2)
        assert await within(request) == "2"
        await within(p.stop())
        assert await link.expect_eof(timeout=1.0) == b""
        # A second close of that number would hit whatever reuses it next.
        reused = os.open(os.devnull, os.O_RDONLY)
        # A second stop waits for every task of the first start to be gone, with whatever they close.
        await within(p.stop())
        os.fstat(reused)
        os.close(reused)
    finally:
        link.close()


@pytest.mark.parametrize("make_link, start_between", [
    (Link.pipes, False),
    # The earlier writer ends when its queue goes, but the earlier reader still owns the socket.
    (Link.socket, True),
], ids=["directly", "after-another-start"])
@pytest.mark.asyncio
async def test_a_later_start_on_the_same_descriptors_replaces_their_tasks(make_link, start_between):
    link, other = make_link(), Link.pipes()
    proto = m.NativeControlProtocol()
    try:
        await within(proto.start(link.stdin_fd, link.stdout_fd))
        if start_between:  # the first tasks are no longer the current ones
            await within(proto.start(other.stdin_fd, other.stdout_fd))
        await within(proto.start(link.stdin_fd, link.stdout_fd))
        lines = [f"line {i}" for i in range(50)]
        link.write("".join(f"{line}\n" for line in lines))
        # One reader alone: nothing goes to a queue nobody reads, and the descriptors still work.
        assert [await within(proto.recv_message()) for _ in lines] == lines
        request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
        link.answer((await link.read_request())["request_id"], "again")
        assert await within(request) == '"again"'
    finally:
        await within(proto.stop())
        link.close()
        other.close()


@pytest.mark.parametrize("calls", [
    ["start", "stop"],
    ["start", "start", "stop"],
    ["stop", "start_new"],
    ["start", "stop", "start_new", "stop"],
], ids="-".join)
@pytest.mark.asyncio
async def test_starts_and_stops_made_together_end_as_the_last_one_says(link, proto, calls):
    # Every call is made before any is awaited. A start on the running descriptors waits for their tasks to end,
    # and a stop made meanwhile must end the tasks of that start, not wait for an end that nobody brings. A start
    # made after a stop brings descriptors of its own ("start_new"): the stop closes those it ends.
    links = {"start": link}
    if "start_new" in calls:
        links["start_new"] = Link.pipes()
    try:
        def call(name):
            return proto.stop() if name == "stop" else proto.start(links[name].stdin_fd, links[name].stdout_fd)

        assert await within(asyncio.gather(*map(call, calls))) == [()] * len(calls)
        if calls[-1] != "stop":
            last = links[calls[-1]]
            assert await within(proto.is_running()) is True
            request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
            last.answer((await last.read_request())["request_id"], "served")
            assert await within(request) == '"served"'
            await within(proto.stop())
        # Nothing runs any more: every descriptor handed over is closed.
        assert await within(proto.is_running()) is False
        for used in {links[name] for name in calls if name != "stop"} | {link}:
            assert await used.expect_eof() == b""
            with pytest.raises(BrokenPipeError):
                used.write("anyone there?\n")
    finally:
        if "start_new" in links:
            links["start_new"].close()


@pytest.mark.asyncio
async def test_stops_cancelled_at_every_moment_leave_nothing_running_and_every_sent_line_written():
    # A stop cancelled while it waits (for a start before it, or for the writer's end) has taken effect or has
    # not; either way the next stop ends what runs, and the line whose send returned reaches the agent.
    rng = random.Random(35)
    proto = m.NativeControlProtocol()
    for i in range(1000):
        link = Link.pipes()
        try:
            assert await within(proto.start(link.stdin_fd, link.stdout_fd)) == ()
            assert await within(proto.send_control_response(f"r{i}", "s", '"x"')) == ()
            stop = asyncio.ensure_future(proto.stop())
            await asyncio.sleep(rng.uniform(0, 0.005))
            stop.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await stop
            assert await within(proto.stop()) == ()
            assert await within(proto.is_running()) is False
            assert await link.expect_eof() == response_line(f"r{i}", '"x"') + b"\n"
        finally:
            link.close()


@pytest.mark.asyncio
async def test_an_earlier_reader_still_answers_after_a_second_start(link, proto):
    second = Link.pipes()
    try:
        await within(proto.start(second.stdin_fd, second.stdout_fd))
        request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
        assert (await second.read_request())["request_id"] == "sdk_1"
        link.answer("sdk_1", "from the first agent")
        assert await within(request) == '"from the first agent"'
    finally:
        await within(proto.stop())
        second.close()


# read()'s number in /proc/<pid>/task/<tid>/syscall, on the machines this runs on.
READ_SYSCALL = {"x86_64": "0", "aarch64": "63"}.get(platform.machine())


def threads_reading(inode):
    """The threads of this process, but the calling one, that wait in read() on the pipe `inode`."""
    waiting = []
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == threading.get_native_id():
            continue
        try:
            with open(f"/proc/self/task/{tid}/syscall") as f:
                call = f.read().split()
            if call[0] == READ_SYSCALL and os.stat(f"/proc/self/fd/{int(call[1], 16)}").st_ino == inode:
                waiting.append(tid)
        except (OSError, IndexError, ValueError):
            pass  # the thread runs, or it or its descriptor went meanwhile
    return waiting


@pytest.mark.asyncio
@pytest.mark.skipif(READ_SYSCALL is None, reason="read()'s system call number is not known for this machine")
async def test_two_starts_on_duplicates_of_the_same_pipes_leave_no_thread_waiting_in_a_read(link):
    # Both starts' readers read the one pipe: each line wakes both, and either may take it between the other's learning
    # that there is input and its read. A read that waited there for more would hold a worker of the run time, and every
    # task placed on it, until the agent wrote again.
    pipe = os.fstat(link.stdout_fd).st_ino
    proto = m.NativeControlProtocol()
    await within(proto.start(os.dup(link.stdin_fd), os.dup(link.stdout_fd)))
    await within(proto.start(link.stdin_fd, link.stdout_fd))
    for i in range(300):
        link.write_line(json.dumps({"type": "note", "n": i}))
        await asyncio.sleep(0.003)  # both readers have taken the line or gone back to waiting for the next
        assert not threads_reading(pipe), f"after line {i}, a thread waits in read() on the agent's output"
    await within(proto.stop())


@pytest.mark.asyncio
async def test_a_request_waiting_at_stop_is_answered_after_a_new_start(link, proto):
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    assert (await link.read_request())["request_id"] == "sdk_1"
    await within(proto.stop())
    # A failure that stop gave the request would have been queued on the loop before stop's own completion.
    await answered_after_a_new_start(proto, request)


# --- what the SDK writes --------------------------------------------------------------------------


@pytest.mark.parametrize("data, written", [
    ('  { "b" : 1, "a" : [true, null] }  ', '{"a":[true,null],"b":1}'),
    ("plain words", '"plain words"'),
    ("42", "42"),
    ("null", "null"),
    ("", '""'),
    ('"quoted"', '"quoted"'),
    ('{"a":1} {"b":2}', r'"{\"a\":1} {\"b\":2}"'),
    ("tab\there \"q\" \\ é", r'"tab\there \"q\" \\ é"'),
    ("\b\f\n\r\x01\x1f\x7f/", r'"\b\f\n\r\u0001\u001f' + '\x7f' + r'/"'),
    ("[" * 200 + "]" * 200, '"' + "[" * 200 + "]" * 200 + '"'),
])
@pytest.mark.asyncio
async def test_the_data_rule(link, proto, data, written):
    await within(proto.send_control_response("agent-7", "reply", data))
    line = await link.read_line()
    expected = '{"data":' + written + ',"request_id":"agent-7","subtype":"reply","type":"control_response"}\n'
    assert line == expected.encode()


@pytest.mark.asyncio
async def test_request_line_bytes(link, proto):
    request = asyncio.ensure_future(proto.send_control_request("can_use_tool", '{"z": 0, "tool": "Bash"}'))
    line = await link.read_line()
    assert line == b'{"data":{"tool":"Bash","z":0},"request_id":"sdk_1","subtype":"can_use_tool","type":"control"}\n'
    request.cancel()


# --- what the agent writes ------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_round_trip_and_the_answer_is_also_forwarded(link, proto):
    request = asyncio.ensure_future(proto.send_control_request("initialize", "{}"))
    assert (await link.read_request())["request_id"] == "sdk_1"
    link.write_line('{"type":"control","request_id":"sdk_1","subtype":"ok","data":{"b":2,"a":1}}')
    assert await within(request) == '{"a":1,"b":2}'
    assert await within(proto.recv_message()) == (
        '{"type":"control","request_id":"sdk_1","subtype":"ok","data":{"b":2,"a":1}}')


@pytest.mark.asyncio
async def test_answers_in_reverse_order(link, proto):
    first = asyncio.ensure_future(proto.send_control_request("x", '"first"'))
    second = asyncio.ensure_future(proto.send_control_request("x", '"second"'))
    requests = [await link.read_request(), await link.read_request()]
    ids = {r["data"]: r["request_id"] for r in requests}
    link.answer(ids["second"], "answer to second")
    link.answer(ids["first"], "answer to first")
    assert await within(first) == '"answer to first"'
    assert await within(second) == '"answer to second"'


@pytest.mark.parametrize("answer, returned", [
    ({}, "{}"),
    ({"data": None}, "null"),
    ({"data": "text"}, '"text"'),
    ({"data": {"b": 1, "a": 2}}, '{"a":2,"b":1}'),
    ({"data": [1, 2.5, -3]}, "[1,2.5,-3]"),
])
@pytest.mark.asyncio
async def test_answer_data_text(link, proto, answer, returned):
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    await link.read_request()
    link.write_line(json.dumps({"type": "control", "request_id": "sdk_1", "subtype": "s", **answer}))
    assert await within(request) == returned


NOT_ANSWERS = [
    '{"type":"Control","request_id":"sdk_1","subtype":"s","data":"wrong"}',
    '{"type":"control_response","request_id":"sdk_1","subtype":"s","data":"wrong"}',
    '{"type":"control","request_id":"sdk_1","data":"wrong"}',
    '{"type":"control","request_id":1,"subtype":"s","data":"wrong"}',
    '{"type":"control","request_id":"sdk_01","subtype":"s","data":"wrong"}',
    '{"type":"control","request_id":"sdk_1 ","subtype":"s","data":"wrong"}',
    '{"type":"control","subtype":"s","data":"wrong"}',
    '{"type":"control","request_id":"sdk_1","subtype":null,"data":"wrong"}',
    '[{"type":"control","request_id":"sdk_1","subtype":"s","data":"wrong"}]',
    '{"type":"control","request_id":"sdk_1","subtype":"s","data":"wrong"} trailing',
    '{"type":"control","request_id":"sdk_1","subtype":"s","data":' + "[" * 200 + "]" * 200 + "}",
    "[" * 100000,
    "plain conversation text",
]


@pytest.mark.asyncio
async def test_only_control_lines_answer_and_every_line_is_forwarded(link, proto):
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    await link.read_request()
    answer = '{"type":"control","request_id":"sdk_1","subtype":"s","data":"right"}'
    late = '{"type":"control","request_id":"sdk_1","subtype":"s","data":"late"}'
    link.write("".join(line + "\n" for line in [*NOT_ANSWERS, answer, late]))
    assert await within(request) == '"right"'
    assert await drain_n(proto, len(NOT_ANSWERS) + 2) == [*NOT_ANSWERS, answer, late]


@pytest.mark.asyncio
async def test_trimming_and_line_ends(link, proto):
    # U+001F, U+200B and U+FEFF are not white space in Unicode's sense: they stay.
    link.write(" \t \n\r\n  padded \t\nwindows\r\n\u3000\u00a0wide\u2029\n\u0085\u000b\n\n"
               "\x1f\u200bkept\ufeff\n"
               "cr\rinside\nlast piece without a line feed")
    link.close_output()
    assert await drain(proto) == ["padded", "windows", "wide", "\x1f\u200bkept\ufeff", "cr\rinside",
                                  "last piece without a line feed"]
    assert await within(proto.recv_message()) is None


@pytest.mark.asyncio
async def test_long_lines_span_many_reads(link, proto):
    long = "x" * 100_000
    # Each piece is written once the reader has taken the one before, so the pieces come in separate reads.
    for piece in (long[:5000], long[5000:] + "\r", "\nnext\n"):
        assert await eventually(lambda: unread_bytes(link.stdout_fd) == 0)
        link.write(piece)
    assert await drain_n(proto, 2) == [long, "next"]


@pytest.mark.asyncio
async def test_a_line_beyond_the_limit_is_skipped_as_it_comes_and_reading_goes_on(link, proto, capfd):
    # 150 MiB without a line feed, a piece at a time: the reader keeps no more of it than the limit, then throws away
    # the rest as it comes. An answer in such a line would be lost with it.
    before = rss_kib()
    most = 0

    def grown_while(thread):
        nonlocal most
        most = max(most, rss_kib() - before)
        return not thread.is_alive()

    piece = b"y" * MiB
    writer = link.start_writing(itertools.chain(itertools.repeat(piece, 150), [b"\nnext\n"]))
    assert await eventually(lambda: grown_while(writer))
    assert await within(proto.recv_message()) == "next"
    skipped = "velotra-sdk: skipped a control line longer than 64 MiB\n"
    assert await stderr_holding(capfd, skipped) == skipped
    if MEMORY_MEASURED:  # the limit, and room for what is read around it
        assert most < (64 + 32) * MiB // 1024, f"{most} KiB more while the line was read"
    # A line with no end at all does not hold stop up.
    pieces = 0

    def endless():
        nonlocal pieces
        while True:
            pieces += 1
            yield piece

    writer = link.start_writing(endless())
    assert await eventually(lambda: pieces > 100)
    await within(proto.stop(), 2.0)
    await within(asyncio.to_thread(writer.join, TIMEOUT))  # the protocol has closed its end
    assert not writer.is_alive()


@pytest.mark.asyncio
async def test_invalid_utf8_ends_the_reader(link, proto):
    link.write(b"before\n\xff\xfe not text\nafter\n")
    assert await drain(proto) == ["before"]


@pytest.mark.asyncio
async def test_end_of_input_then_none_for_good(link, proto):
    link.write("only\n")
    link.close_output()
    assert await drain(proto) == ["only"]
    for _ in range(3):
        assert await within(proto.recv_message()) is None
    assert await within(proto.is_running()) is True


@pytest.mark.asyncio
async def test_a_waiting_recv_holds_nothing_up(link, proto):
    # A receive that finds no line begins its wait before the call returns: it waits from here on.
    waiting = asyncio.ensure_future(proto.recv_message())
    assert await within(proto.is_running()) is True
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    await link.read_request()
    link.answer("sdk_1", 5)
    assert await within(request) == "5"
    assert json.loads(await within(waiting))["data"] == 5


@pytest.mark.asyncio
async def test_waiting_receivers_each_get_their_own_line(link, proto):
    lines = [f"line {i}" for i in range(20)]
    # Each receive begins its wait (for the line, or for its turn) before the call returns.
    waiting = [asyncio.ensure_future(proto.recv_message()) for _ in lines]
    link.write("".join(f"{line}\n" for line in lines))
    # Which call gets which line is up to the run time; no line twice, none lost.
    assert sorted(await within(asyncio.gather(*waiting))) == sorted(lines)


@pytest.mark.asyncio
async def test_cancelled_receives_lose_no_line(link, proto):
    waiting = [proto.recv_message() for _ in range(4)]
    assert await within(proto.is_running()) is True
    for fut in waiting[:3]:
        fut.cancel()
    # The native calls learn of the cancellations only when the loop runs the futures' callbacks: one of
    # them may take "a" first, and must hand it on.
    link.write("a\nb\n")
    assert [await within(waiting[3]), await within(proto.recv_message())] == ["a", "b"]
    assert all(fut.cancelled() for fut in waiting[:3])


@pytest.mark.asyncio
async def test_a_receive_timed_out_at_once_loses_no_line(link, proto):
    # With lines waiting, a receive with no time at all either returns the next line or times out; either
    # way the next receive returns the line after the last one returned.
    lines = [f"backlog {i}" for i in range(40)]
    link.write("".join(f"{line}\n" for line in lines))
    got = [await within(proto.recv_message())]
    while len(got) < len(lines):
        try:
            got.append(await asyncio.wait_for(proto.recv_message(), 0))
        except TimeoutError:
            got.append(await within(proto.recv_message()))
    assert got == lines


@pytest.mark.asyncio
async def test_a_polling_loop_with_a_short_timeout_loses_no_line(link, proto):
    lines = [f"polled {i:04}" for i in range(3000)]

    def agent():
        for i in range(0, len(lines), 100):
            link.write("".join(f"{line}\n" for line in lines[i:i + 100]))
            time.sleep(0.002)  # the lines come in bursts, some of them while a poll waits

    writer = threading.Thread(target=agent)
    writer.start()

    async def poll():
        got = []
        while len(got) < len(lines):
            try:
                got.append(await asyncio.wait_for(proto.recv_message(), 0.001))
            except TimeoutError:
                pass
        return got

    try:
        assert await within(poll(), 60) == lines
    finally:
        writer.join(TIMEOUT)


@pytest.mark.asyncio
async def test_an_answer_written_with_escapes_is_still_an_answer(link, proto):
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    await link.read_request()
    answer = '{"type":"\\u0063ontrol","request_id":"sdk_\\u0031","subtype":"s","data":"escaped"}'
    link.write(answer + "\n")
    assert await within(request) == '"escaped"'
    assert await drain_n(proto, 1) == [answer]


@pytest.mark.asyncio
async def test_more_unread_lines_than_the_queue_holds(link, proto):
    # The reader stops taking lines while its queue is full; they wait in the pipe or the reader, none is lost.
    # 126 KB: more than the queue and the reader's 64 KB buffer take, less than they and the pipe hold together.
    lines = [f"line {i:04} {'x' * 30}" for i in range(3000)]
    text = "".join(f"{line}\n" for line in lines)
    link.write(text)
    assert await eventually(lambda: unread_bytes(link.stdout_fd) < len(text))
    assert unread_bytes(link.stdout_fd) > 0
    assert await drain_n(proto, len(lines)) == lines
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    assert (await link.read_request())["request_id"] == "sdk_1"
    link.answer("sdk_1", "after the backlog")
    assert await within(request) == '"after the backlog"'


@pytest.mark.asyncio
async def test_a_request_is_answered_however_many_lines_wait_unread(link, proto):
    # Its answer comes through the reader, which must not wait for a recv_message that its caller makes only once the
    # request has returned: while the request waits, the lines are kept, every one of them, for recv_message.
    lines = [f"line {i:04} {'x' * 30}" for i in range(3000)]
    link.write("".join(f"{line}\n" for line in lines))
    assert await eventually(lambda: unread_bytes(link.stdout_fd) > 0)  # the reader has stopped: its queue is full
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    assert (await link.read_request())["request_id"] == "sdk_1"
    link.answer("sdk_1", "through the backlog")
    assert await within(request) == '"through the backlog"'
    assert await drain_n(proto, len(lines)) == lines
    assert json.loads(await within(proto.recv_message()))["data"] == "through the backlog"


# What the agent's unread lines may take, and how long they may wait with none read before a request fails.
BUDGET = 64 * MiB
NO_READ_LIMIT = 1


def unanswerable(request_id, written):
    """The pattern of a request's failure once nobody reads: its counts in groups "lines" and "mib"."""
    return (f'protocol error: control request "{request_id}" cannot be answered: (?P<lines>[0-9]+) lines '
            r"\((?P<mib>[0-9]+) MiB\) from the agent wait unread and none was read for 1 s; read them with "
            r"recv_message\(\) while the request waits; its line "
            + ("had been written" if written else "was not written"))


def unread_counts(error, request_id, written):
    """The lines and MiB that `error` says wait unread; they hold the budget."""
    said = re.fullmatch(unanswerable(request_id, written), str(error.value))
    assert said, str(error.value)
    lines, mib = int(said["lines"]), int(said["mib"])
    assert lines > 0 and BUDGET // MiB <= mib <= BUDGET // MiB + 2, str(error.value)
    return lines, mib


def numbered_lines(make, count, per_write=1):
    """The bytes of lines make(0) ... make(count - 1), `per_write` lines to a write, made as they are written."""
    for first in range(0, count, per_write):
        yield "".join(make(i) + "\n" for i in range(first, min(first + per_write, count))).encode()


async def read_numbered(proto, make, count, first=0, pause=0):
    """Reads lines make(first) ... make(count - 1), trimmed, in order, waiting `pause` seconds after each; compared as
    they come, so that the test keeps none of them."""
    async def read():
        for i in range(first, count):
            line = await proto.recv_message()
            assert line == make(i).strip(), (i, line if line is None else line[:40])
            if pause:
                await asyncio.sleep(pause)
    await within(read(), 60)


async def agent_held_up(link):
    """Returns once the agent's output pipe is (nearly) full: the protocol reads no more (or, for a moment, falls
    behind)."""
    capacity = fcntl.fcntl(link.stdout_fd, fcntl.F_GETPIPE_SZ)
    assert await eventually(lambda: unread_bytes(link.stdout_fd) > capacity * 3 // 4)


LONG_LINES = (lambda i: f"{i:06} " + "x" * MiB, 100, 1)
SHORT_LINES = (lambda i: f"{i:07} " + "s" * 52, 500_000, 10_000)
PADDED_LINES = (lambda i: f"{i:06}" + " " * 60_000, 1600, 1)


@pytest.mark.parametrize("lines, request_first", [
    (LONG_LINES, True),
    # A line costs its place in the queue beside its bytes: short ones fill the budget before their bytes alone would.
    (SHORT_LINES, True),
    # The white space around a line is not returned, but it takes memory all the same.
    (PADDED_LINES, True),
    # With no request waiting, the queue holds 256 lines; long ones reach the budget first. A request made meanwhile
    # lifts the count, not the budget.
    (LONG_LINES, False),
], ids=["1 MiB lines", "short lines", "padded lines", "1 MiB lines, request made during the flood"])
@pytest.mark.asyncio
async def test_a_request_fails_when_nobody_reads_the_lines_at_the_budget_and_every_line_is_kept(
        link, proto, lines, request_first):
    # While a request waits, the lines before its answer are kept for recv_message, which its caller may call only
    # once it has returned. An agent that writes on would take memory without end: at the budget the reader is held
    # up instead, and once no line has been read for a second the request, which no answer can reach now, fails
    # rather than at its time-out of 30 s.
    make, count, per_write = lines
    before = rss_kib()
    if request_first:
        request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
        assert (await link.read_request())["request_id"] == "sdk_1"
    writer = link.start_writing(numbered_lines(make, count, per_write))
    if not request_first:
        await agent_held_up(link)
        request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    with pytest.raises(exceptions.ProtocolError) as error:
        await within(request)
    # Made during the flood, the request was written unless the reader had already been held up for a second.
    written = request_first or "had been written" in str(error.value)
    unread_counts(error, "sdk_1", written)
    await agent_held_up(link)
    grown = rss_kib() - before
    if MEMORY_MEASURED:
        assert grown < (BUDGET + 32 * MiB) // 1024, f"{grown} KiB more with the reader held up"
    # Nothing received is dropped: every line, in order, and the agent goes on as they are read.
    await read_numbered(proto, make, count)
    await within(asyncio.to_thread(writer.join, TIMEOUT))
    assert not writer.is_alive()
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    if written and not request_first:
        assert (await link.read_request())["request_id"] == "sdk_1"
    assert (await link.read_request())["request_id"] == "sdk_2"
    link.answer("sdk_2", "after the flood")
    assert await within(request) == '"after the flood"'


@pytest.mark.asyncio
async def test_a_request_is_answered_while_the_lines_at_the_budget_are_read_however_slowly(link, proto):
    # A program that reads all the time, if slowly (it renders each line, say): the flood holds the reader up at the
    # budget again and again, but lines are read meanwhile, so the answer comes once the agent writes it.
    make, count, _ = LONG_LINES
    count *= 2
    asked = threading.Event()

    def flood_then_answer():
        yield from numbered_lines(make, count)
        asked.wait(TIMEOUT)
        yield (json.dumps({"type": "control", "request_id": "sdk_1", "subtype": "s", "data": "after the flood"})
               + "\n").encode()

    writer = link.start_writing(flood_then_answer())
    reading = asyncio.ensure_future(read_numbered(proto, make, count, pause=0.005))
    await agent_held_up(link)
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    assert (await link.read_request())["request_id"] == "sdk_1"
    asked.set()
    await within(reading, 60)
    assert await within(request) == '"after the flood"'
    assert json.loads(await within(proto.recv_message()))["data"] == "after the flood"
    await within(asyncio.to_thread(writer.join, TIMEOUT))


@pytest.mark.asyncio
async def test_when_nobody_reads_a_request_fails_after_a_second_and_a_later_one_at_once_unsent(link, proto):
    # The request's line is written, then the flood holds the reader up at the budget and nobody reads: the request
    # fails a second later, not at once (a program that reads between its requests is not failed for a pause) and not
    # at its time-out (its caller may be the only reader). While nothing is read, a new request fails as it is made,
    # and its line is never written; a single line read lets requests in again.
    make, count, per_write = LONG_LINES
    held_up = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    assert (await link.read_request())["request_id"] == "sdk_1"
    flood_began = time.monotonic()
    writer = link.start_writing(numbered_lines(make, count, per_write))
    with pytest.raises(exceptions.ProtocolError) as error:
        await within(held_up)
    assert time.monotonic() - flood_began >= NO_READ_LIMIT
    counts = unread_counts(error, "sdk_1", written=True)
    assert counts[0] <= counts[1]  # each line takes its MiB at least
    with pytest.raises(exceptions.ProtocolError) as error:
        await within(proto.send_control_request("x", "{}"))
    assert unread_counts(error, "sdk_2", written=False) == counts
    assert await within(proto.recv_message()) == make(0)
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    reading = asyncio.ensure_future(read_numbered(proto, make, count, first=1))
    assert (await link.read_request())["request_id"] == "sdk_3"
    await within(reading, 60)
    await within(asyncio.to_thread(writer.join, TIMEOUT))
    link.answer("sdk_3", "answered")
    assert await within(request) == '"answered"'


@pytest.mark.asyncio
async def test_a_request_that_fails_while_its_line_waits_for_the_writer_is_never_written(link, proto):
    # The agent reads nothing for now: a response longer than its input pipe keeps the writer in its write, and a
    # request's line waits behind it. Unread lines then hold the reader up, and the request fails; once the agent reads
    # on, its line is passed over.
    make, count, per_write = LONG_LINES
    await within(proto.send_control_response("long", "s", json.dumps("x" * 200_000)))
    capacity = fcntl.fcntl(link._in, fcntl.F_GETPIPE_SZ)
    assert await eventually(lambda: unread_bytes(link._in) > capacity * 3 // 4)
    unsent = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    await asyncio.sleep(0.05)  # time for the request to queue its line: made later, it would be refused, unsent, too
    writer = link.start_writing(numbered_lines(make, count, per_write))
    with pytest.raises(exceptions.ProtocolError) as error:
        await within(unsent)
    unread_counts(error, "sdk_1", written=False)
    await read_numbered(proto, make, count)
    await within(asyncio.to_thread(writer.join, TIMEOUT))
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    assert [(await link.read_request())["request_id"] for _ in range(2)] == ["long", "sdk_2"]
    link.answer("sdk_2", "answered")
    assert await within(request) == '"answered"'


@pytest.mark.asyncio
async def test_stop_while_the_queue_is_full_keeps_the_queued_lines_whole(link, proto):
    # Read in one go, the lines fill the queue and the reader waits for room with the next one in hand when
    # stop comes. The queued lines, which share the reader's buffer, outlive the reader whole and in order;
    # the one in hand goes with the reader. Once the pipe is empty every byte is in the reader's hands, and
    # a stop cannot take bytes from a read that has them: the read's lines go to the queue until it is full,
    # and the reader ends at its wait for room.
    lines = [f"line {i:04} {'x' * 30}" for i in range(1000)]
    link.write("".join(f"{line}\n" for line in lines))
    assert await eventually(lambda: unread_bytes(link.stdout_fd) == 0)
    await within(proto.stop())
    assert await drain(proto) == lines[:256]
    assert await within(proto.recv_message()) is None


@pytest.mark.asyncio
async def test_an_answer_before_the_wait_begins(link, proto):
    thread = link.start_echo()
    for i in range(50):
        assert await within(proto.send_control_request("echo", str(i))) == str(i)
    await within(proto.stop())
    thread.join(TIMEOUT)
    assert not thread.is_alive()


@pytest.mark.asyncio
async def test_concurrent_requests_to_an_echoing_agent(link, proto):
    thread = link.start_echo()
    data = [json.dumps({"n": i, "text": "é" * (i % 7)}, ensure_ascii=False) for i in range(200)]
    answers = await within(asyncio.gather(*(proto.send_control_request("echo", d) for d in data)), 20)
    assert [json.loads(a) for a in answers] == [json.loads(d) for d in data]
    # The echo thread writes to a descriptor the link closes after the test: it must be gone by then.
    await within(proto.stop())
    await within(asyncio.to_thread(thread.join, TIMEOUT))
    assert not thread.is_alive()


@pytest.mark.asyncio
async def test_requests_cancelled_at_every_moment_leave_the_protocol_sound(link, proto):
    # Each request is cancelled 0-5 ms after it was made: while its line waits for the writer, is written, or waits
    # for its answer. One that is answered gets its own answer, and a request after them all is answered as ever.
    thread = link.start_echo()

    async def read_on():  # the answers pass through the incoming queue too: it must not fill
        while await proto.recv_message() is not None:
            pass

    reading = asyncio.ensure_future(read_on())
    rng = random.Random(38)
    for i in range(1000):
        request = asyncio.ensure_future(proto.send_control_request("echo", str(i)))
        await asyncio.sleep(rng.uniform(0, 0.005))
        request.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            assert await request == str(i)
    assert await within(proto.send_control_request("echo", "-1")) == "-1"
    await within(proto.stop())
    await within(reading)
    await within(asyncio.to_thread(thread.join, TIMEOUT))
    assert not thread.is_alive()


# --- failures -------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_a_failed_write_ends_the_writer_and_later_sends_fail(link, proto):
    # The agent goes away: writes fail with EPIPE (Python ignores SIGPIPE).
    reader_end = link._in
    link._in = None
    os.close(reader_end)
    texts = {"request": "protocol error: failed to send control request",
             "response": "protocol error: failed to send control response"}
    assert await within(refused_send(proto)) == texts["response"]
    with pytest.raises(exceptions.ProtocolError) as error:
        await within(proto.send_control_request("a", "b"))
    assert str(error.value) == texts["request"]


REQUEST_NOT_SENT = "protocol error: failed to send control request"


async def failures(requests):
    """The errors of `requests`, each of which must fail, and well before its answer's time-out of 30 s."""
    results = await within(asyncio.gather(*requests, return_exceptions=True))
    assert all(isinstance(r, exceptions.ProtocolError) for r in results), results
    return [str(r) for r in results]


@pytest.mark.asyncio
async def test_requests_to_an_agent_that_is_gone_fail_at_once(link, proto):
    # The first request's line is taken by the writer, whose write fails; the writer is gone for the others.
    link.close_input()
    for i in range(3):
        assert await failures([proto.send_control_request("x", str(i))]) == [REQUEST_NOT_SENT]


@pytest.mark.parametrize("blocking, end, behind", [
    # The request being written when the agent goes, and those queued behind it.
    ("request", "agent goes", 3),
    # Requests queued behind a response whose write fails.
    ("response", "agent goes", 3),
    # A request that stop cuts short, giving up on an agent that reads nothing.
    ("request", "stop", 0),
])
@pytest.mark.asyncio
async def test_a_request_whose_line_ends_unwritten_fails_at_once(link, proto, blocking, end, behind):
    # A line longer than the pipe holds, which nobody reads: the writer waits in its write with the pipe full. The
    # requests behind it are each queued, or refused once the writer has gone: the same failure either way.
    long_data = json.dumps("x" * 1_000_000)

    def send_behind():
        return [asyncio.ensure_future(proto.send_control_request("x", str(i))) for i in range(behind)]

    if blocking == "request":
        requests = [asyncio.ensure_future(proto.send_control_request("x", long_data))]
    else:
        # A response with room is queued within the call: the requests, sent on at once, queue behind it.
        sent = proto.send_control_response("r", "s", long_data)
        requests = send_behind()
        await within(sent)
    capacity = fcntl.fcntl(link._in, fcntl.F_GETPIPE_SZ)
    assert await eventually(lambda: unread_bytes(link._in) > capacity * 3 // 4)
    if blocking == "request":
        requests += send_behind()  # only now: none of them is written before the long line
    if end == "stop":
        await within(proto.stop(), STALL_BOUND)
    else:
        link.close_input()
    assert await failures(requests) == [REQUEST_NOT_SENT] * len(requests)


@pytest.mark.asyncio
async def test_requests_given_up_while_their_lines_wait_are_never_written_and_leave_their_room(link, proto):
    # The agent reads nothing for a while: a response longer than its pipe keeps the writer in its write, and as many
    # requests as the writer's queue holds wait behind it, then are given up. Their room is free at once (a response
    # behind them is queued within its call), and once the agent reads, none of their lines reaches it.
    await within(proto.send_control_response("long", "s", json.dumps("x" * 200_000)))
    capacity = fcntl.fcntl(link._in, fcntl.F_GETPIPE_SZ)
    assert await eventually(lambda: unread_bytes(link._in) > capacity * 3 // 4)
    requests = [asyncio.ensure_future(proto.send_control_request("x", str(i))) for i in range(256)]
    await asyncio.sleep(0.05)
    for request in requests:
        request.cancel()
    await within(asyncio.gather(*requests, return_exceptions=True))
    await within(proto.send_control_response("after", "s", "1"), 2)
    assert [(await link.read_request())["request_id"] for _ in range(2)] == ["long", "after"]


@pytest.mark.asyncio
async def test_a_request_whose_line_was_written_is_answered_after_the_writer_fails(link, proto):
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    assert (await link.read_request())["request_id"] == "sdk_1"
    link.close_input()
    assert await within(refused_send(proto)) == "protocol error: failed to send control response"
    link.answer("sdk_1", "still read")
    assert await within(request) == '"still read"'


@pytest.mark.asyncio
async def test_cancelling_a_request_leaves_the_protocol_usable(link, proto):
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    await link.read_request()
    request.cancel()
    with pytest.raises(asyncio.CancelledError):
        await request
    link.answer("sdk_1", "late")  # only forwarded now
    assert json.loads(await within(proto.recv_message()))["data"] == "late"
    second = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    assert (await link.read_request())["request_id"] == "sdk_2"
    link.answer("sdk_2", "fresh")
    assert await within(second) == '"fresh"'


slow = pytest.mark.skipif(os.environ.get("VELOTRA_RUN_SLOW") != "1",
                          reason="takes 30 seconds; set VELOTRA_RUN_SLOW=1")


@slow
@pytest.mark.slow
@pytest.mark.timeout(90)
@pytest.mark.asyncio
async def test_an_unanswered_request_times_out_after_30_seconds(link, proto):
    request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
    await link.read_request()
    link.write_line('{"type":"control_response","request_id":"sdk_1","subtype":"s"}')
    with pytest.raises(exceptions.TimeoutError) as error:
        await within(request, 45)
    assert str(error.value) == 'timeout: control request "sdk_1" timed out'
    assert json.loads(await within(proto.recv_message()))["type"] == "control_response"


# --- the stored callbacks -------------------------------------------------------------------------


def test_callback_setters_keep_any_object_until_replaced():
    class Anything:
        pass

    p = m.NativeControlProtocol()
    for setter in (p.set_permission_callback, p.set_hook_callback, p.set_mcp_callback):
        obj = Anything()
        ref = weakref.ref(obj)
        assert setter(obj) is None
        del obj
        gc.collect()
        assert ref() is not None
        assert setter(None) is None
        gc.collect()
        assert ref() is None


def test_a_callback_that_refers_back_to_its_protocol_can_be_collected():
    class Owner:
        def on_permission(self, *args):
            pass

    owner = Owner()
    owner.proto = m.NativeControlProtocol()
    owner.proto.set_permission_callback(owner.on_permission)
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None


def test_callback_setters_work_from_a_plain_thread():
    p = m.NativeControlProtocol()
    results = []
    thread = threading.Thread(target=lambda: results.append(
        (p.set_permission_callback(print), p.set_hook_callback(1), p.set_mcp_callback(None))))
    thread.start()
    thread.join(TIMEOUT)
    assert results == [(None, None, None)]

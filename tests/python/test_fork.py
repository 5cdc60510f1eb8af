"""The module in a process forked after it ran (multiprocessing's "fork" start method).

Only the forking thread lives on in a child: the run time's threads do not. The child gets a run time of its own
on first use, and what the parent had made (its connections, its agents, its control protocols) stays the
parent's: the child neither uses nor disturbs it, holds no copy of its descriptors, and runs none of its queued calls.
"""

import asyncio
import gc
import json
import multiprocessing
import os
import signal
import stat
import subprocess
import sys
import threading
import traceback
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m
from conftest import required_build_dir
from control_peer import Link
from waits import TIMEOUT, eventually, within

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import Agent  # noqa: E402

# Python warns that a multi-threaded process forks; being used in such a child is what is tested here.
pytestmark = pytest.mark.filterwarnings("ignore:.*use of fork\\(\\) may lead to deadlocks:DeprecationWarning")

FORK = multiprocessing.get_context("fork")
TURN = [{"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "hello"}}}]


async def in_child(work, *args):
    """Runs `work(*args)`, a coroutine function, in a forked child on a loop of its own; returns its result. A
    child that hangs is killed, and the test fails."""
    results = FORK.SimpleQueue()

    def child():
        try:
            results.put(("ok", asyncio.run(asyncio.wait_for(work(*args), TIMEOUT))))
        except BaseException:  # noqa: B036 - whatever it was, the parent reports it
            results.put(("error", traceback.format_exc()))

    process = FORK.Process(target=child, daemon=True)
    process.start()
    await asyncio.to_thread(process.join, TIMEOUT + 5)
    if process.is_alive():
        process.kill()
        await asyncio.to_thread(process.join)
        pytest.fail("the forked child hangs")
    assert not results.empty(), f"the child ended with exit code {process.exitcode} and no result"
    status, value = results.get()
    assert status == "ok", value
    return value


async def prompt_once(client):
    session = await within(client.new_session())
    [message] = await within(client.prompt("hi", session))
    return message.text()


async def connect_prompt_disconnect(directory):
    client = Agent(directory, turns=[TURN]).client()
    await client.connect()
    try:
        return await prompt_once(client)
    finally:
        await client.disconnect()


@pytest.mark.asyncio
async def test_a_child_forked_after_a_prompt_has_a_working_module_and_the_parent_goes_on(tmp_path):
    (tmp_path / "parent").mkdir()
    parent = Agent(tmp_path / "parent", turns=[TURN]).client()
    await within(parent.connect())
    try:
        assert await prompt_once(parent) == "hello"
        for n in range(2):  # the second child forks from a parent that has had a child already
            directory = tmp_path / f"child-{n}"
            directory.mkdir()
            assert await in_child(connect_prompt_disconnect, directory) == "hello"
            # The parent's connection was left alone: its agent, its descriptors, its run time.
            assert await prompt_once(parent) == "hello"
    finally:
        await within(parent.disconnect())


async def inherited_protocol_in_child(proto):
    """What a child finds of a protocol that the parent started: nothing running, nothing to wait for."""
    seen = {"running": await proto.is_running(), "message": await proto.recv_message()}
    try:
        await proto.send_control_response("r", "s", "{}")
    except Exception as e:  # noqa: BLE001 - its text is what is checked
        seen["send"] = str(e)
    await proto.stop()
    # The child can start the object again, on descriptors of its own.
    link = Link.pipes()
    try:
        await proto.start(link.stdin_fd, link.stdout_fd)
        request = asyncio.ensure_future(proto.send_control_request("x", "{}"))
        seen["request"] = (await link.read_request())["request_id"]
        link.answer(seen["request"], "from the child's agent")
        seen["answer"] = await request
        await proto.stop()
    finally:
        link.close()
    del proto
    gc.collect()
    return seen


@pytest.mark.asyncio
async def test_a_control_protocol_started_in_the_parent_is_the_parents_alone(tmp_path):
    link = Link.pipes()
    proto = m.NativeControlProtocol()
    try:
        await within(proto.start(link.stdin_fd, link.stdout_fd))
        thread = link.start_echo()
        assert await within(proto.send_control_request("echo", '"before"')) == '"before"'
        seen = await in_child(inherited_protocol_in_child, proto)
        assert seen == {"running": False, "message": None, "send": "protocol error: control protocol not started",
                        "request": "sdk_2", "answer": '"from the child\'s agent"'}
        # The parent's tasks and descriptors are untouched: it goes on where it was.
        assert await within(proto.send_control_request("echo", '"after"')) == '"after"'
        assert await within(proto.is_running()) is True
        await within(proto.stop())
        await within(asyncio.to_thread(thread.join, TIMEOUT))
    finally:
        link.close()


async def inherited_client_in_child(client, directory):
    """What a child finds of a client that the parent connected: a client not connected, which it can connect to an
    agent of its own; dropping it there leaves the parent's connection alone."""
    seen = {}
    for name, call in [("prompt", lambda: client.prompt("hi")), ("recv_update", client.recv_update),
                       ("new_session", client.new_session)]:
        try:
            await call()
        except Exception as e:  # noqa: BLE001 - its text is what is checked
            seen[name] = str(e)
    other = Agent(directory, turns=[TURN]).config()
    fresh = m.NativeClient(other)
    await fresh.connect()
    seen["fresh"] = await prompt_once(fresh)
    await fresh.disconnect()
    await client.connect()  # its own agent, the parent's command line: started in this process
    seen["reconnected"] = await prompt_once(client)
    await client.disconnect()
    del client
    gc.collect()
    return seen


@pytest.mark.asyncio
async def test_a_client_the_parent_connected_is_a_client_not_connected_in_the_child(tmp_path):
    (tmp_path / "parent").mkdir()
    (tmp_path / "child").mkdir()
    parent = Agent(tmp_path / "parent", turns=[TURN]).client()
    await within(parent.connect())
    try:
        assert await prompt_once(parent) == "hello"
        pending = asyncio.ensure_future(parent.recv_update())  # the parent waits on its stream across the fork
        await asyncio.sleep(0.1)
        seen = await in_child(inherited_client_in_child, parent, tmp_path / "child")
        not_connected = "connection error: client not connected"
        assert seen == {"prompt": not_connected, "recv_update": "connection error: update channel not initialized",
                        "new_session": not_connected, "fresh": "hello", "reconnected": "hello"}
        pending.cancel()
        assert await prompt_once(parent) == "hello"
    finally:
        await within(parent.disconnect())


async def read_to_end(fd):
    """What the pipe's read end `fd` gives until every write end is closed; takes `fd` over."""
    reader = asyncio.StreamReader()
    transport, _ = await asyncio.get_running_loop().connect_read_pipe(
        lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(fd, "rb", buffering=0))
    try:
        return await within(reader.read())
    finally:
        transport.close()


@pytest.mark.asyncio
async def test_a_child_forked_inside_a_tool_runs_nothing_the_parent_had_queued():
    parent = os.getpid()
    record_r, record_w = os.pipe()  # what runs in the child, a line each
    ran_on = {}

    async def value(text):
        return text

    async def echo(text):
        return text

    async def use_the_module():
        """The child's own calls, on runners of its own."""
        hooks = m.NativeHookDispatcher()
        await within(hooks.register(m.HookType.Connected, lambda context: {"hooked": context}))
        return [await within(registry.invoke("echo", '{"text": "tool"}')),
                await within(hooks.dispatch(m.HookType.Connected, '"hook"'))]

    def forking():
        ran_on["tool"] = threading.get_ident()
        pid = os.fork()
        if pid == 0:
            for line in asyncio.run(use_the_module()):
                os.write(record_w, line.encode() + b"\n")
            return value("returned in the child, which ends there")
        return value(str(pid))

    def hook(context):
        if os.getpid() != parent:
            os.write(record_w, b"the parent's hook\n")
            os._exit(0)
        ran_on["hook"] = threading.get_ident()

    registry = m.NativeToolRegistry()
    dispatcher = m.NativeHookDispatcher()
    for name, tool in [("fork", forking), ("echo", echo)]:
        await within(registry.register(m.ToolDefinition(name, "", "{}"), tool))
    await within(dispatcher.register(m.HookType.Connected, hook))
    # Once each first, so that nothing lazily made on their way lets go of the interpreter lock below.
    assert await within(registry.invoke("echo", '{"text": "warm"}')) == "warm"
    await within(dispatcher.dispatch(m.HookType.Connected, "{}"))

    # Both calls are queued before either runs: this thread queues them without letting go of the interpreter lock.
    # The runner that takes the tool's call keeps the lock for the calls queued behind it, and with no forced switch
    # of threads nothing takes the lock from it before the tool has forked: the hook's call is queued at the fork.
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(100 * TIMEOUT)
    try:
        forked = registry.invoke("fork", "{}")
        dispatched = dispatcher.dispatch(m.HookType.Connected, "{}")
        child = int(await within(forked))
        await within(dispatched)
    finally:
        sys.setswitchinterval(switch_interval)
        os.close(record_w)
    assert ran_on["hook"] == ran_on["tool"]  # in the parent, right behind the tool, in the same hold of the lock
    try:
        ran_in_child = await read_to_end(record_r)
        _, status = await within(asyncio.to_thread(os.waitpid, child, 0))
    except BaseException:
        os.kill(child, signal.SIGKILL)  # a child that hangs
        raise
    assert ran_in_child.splitlines() == [b"tool", b'{"hooked": "hook"}']
    assert os.waitstatus_to_exitcode(status) == 0


def pipes_held():
    """The pipes this process holds a descriptor of, by inode."""
    held = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            st = os.fstat(int(fd))
        except OSError:  # the listing's own, closed by now
            continue
        if stat.S_ISFIFO(st.st_mode):
            held.add(st.st_ino)
    return held


def report_pipes_and_live(report, release):
    report.put(pipes_held())
    release.wait(3 * TIMEOUT)  # longer than the parent waits for anything; it lets the child go sooner


@pytest.mark.asyncio
async def test_a_child_holds_no_copy_of_the_descriptors_the_module_owns(tmp_path):
    agent = Agent(tmp_path, turns=[TURN])
    client = agent.client()
    await within(client.connect())
    link = Link.pipes()
    proto = m.NativeControlProtocol()
    report, release = FORK.SimpleQueue(), FORK.Event()
    child = FORK.Process(target=report_pipes_and_live, args=(report, release), daemon=True)
    try:
        agent_pipes = {os.stat(f"/proc/{agent.pid()}/fd/{n}").st_ino for n in (0, 1)}
        await within(proto.start(link.stdin_fd, link.stdout_fd))
        child.start()
        assert await eventually(lambda: not report.empty())
        assert not report.get() & agent_pipes
        assert await prompt_once(client) == "hello"
        # The child lives on, and the agent's input ends with the parent's stop all the same.
        await within(proto.stop())
        assert await link.expect_eof() == b""
    finally:
        release.set()
        await within(asyncio.to_thread(child.join, TIMEOUT))
        link.close()
        await within(client.disconnect())


# Forks once from the main thread and once from a thread that never used the module, with the module in use (its run
# time, a control protocol's descriptors and streams); prints what each child's at-fork handlers allocated and freed.
COUNT_FORK_ALLOCATIONS = """
import asyncio, ctypes, json, os, sys, threading
import velotra_sdk._velotra_sdk as m

counter = ctypes.CDLL(sys.argv[1])
counter.counts_allocations.restype = ctypes.c_bool
if not counter.counts_allocations():
    sys.exit(77)

async def started():
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    proto = m.NativeControlProtocol()
    await proto.start(in_w, out_r)
    os.write(out_w, b'{"type": "note"}\\n')
    assert await proto.recv_message() == '{"type": "note"}'
    return proto, in_r, out_w

kept = asyncio.run(started())
counts = {}

def fork_and_count(name):
    pid = os.fork()
    if pid == 0:
        os._exit(min(counter.fork_child_allocations(), 100))
    counts[name] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

fork_and_count("main thread")
thread = threading.Thread(target=fork_and_count, args=("new thread",))
thread.start()
thread.join()
print(json.dumps(counts))
"""


def test_a_childs_fork_handlers_allocate_nothing_also_when_a_thread_new_to_the_module_forks():
    # A thread-local's first touch in a loaded module allocates: a thread that never used the module has yet to make
    # its block of them, which must not happen in the child's handlers (255: the fork was not counted).
    counter = Path(required_build_dir()) / "testext" / "libfork_allocations.so"
    if not counter.exists():
        pytest.skip("no allocation counter in this build (the sanitizers' allocator would come first)")
    env = {**os.environ, "LD_PRELOAD": str(counter)}
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", COUNT_FORK_ALLOCATIONS,
                           str(counter)], env=env, capture_output=True, text=True, timeout=60)
    if done.returncode == 77:
        pytest.skip("the process allocates through another preloaded allocator")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"main thread": 0, "new thread": 0}

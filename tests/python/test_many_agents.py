"""Many agents in one process, and connecting at the descriptor limit."""

import asyncio
import contextlib
import errno
import json
import os
import resource
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import open_descriptors, thread_count  # noqa: E402
from waits import TIMEOUT, eventually, within  # noqa: E402

# The smallest agent that answers the handshake and a prompt (one chunk, "hi"), so that hundreds fit in memory.
TINY_AGENT_SOURCE = r'''
import json, sys
out = sys.stdout.buffer
chunk = (b'{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":'
         b'{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}}\n')
for raw in sys.stdin.buffer:
    message = json.loads(raw)
    method, ident = message.get("method"), message.get("id")
    if ident is None:
        continue
    if method == "initialize":
        result = {"protocolVersion": 1, "agentCapabilities": {}}
    elif method == "session/prompt":
        out.write(chunk)
        result = {"stopReason": "end_turn"}
    else:
        result = {}
    out.write(json.dumps({"jsonrpc": "2.0", "id": ident, "result": result}).encode() + b"\n")
    out.flush()
'''
TINY_AGENT = [sys.executable, "-I", "-S", "-c", TINY_AGENT_SOURCE]
# A sanitized test run preloads the sanitizers into every process it starts; the agents do without them.
AGENT_ENV = {"LD_PRELOAD": ""}


# An agent as small, that answers each prompt with one permission request of its own, and ends the turn once the
# client has answered it.
ASKING_AGENT_SOURCE = r'''
import json, sys
out = sys.stdout.buffer
ask = (b'{"jsonrpc":"2.0","id":"ask","method":"session/request_permission","params":{"sessionId":"s",'
       b'"toolCall":{"toolCallId":"c","title":"t"},"options":[{"optionId":"yes","name":"Yes","kind":"allow_once"}]}}\n')
prompt = None
for raw in sys.stdin.buffer:
    message = json.loads(raw)
    method, ident = message.get("method"), message.get("id")
    if method == "initialize":
        result = {"protocolVersion": 1, "agentCapabilities": {}}
        out.write(json.dumps({"jsonrpc": "2.0", "id": ident, "result": result}).encode() + b"\n")
    elif method == "session/prompt":
        prompt = ident
        out.write(ask)
    elif ident == "ask":
        result = {"stopReason": "end_turn"}
        out.write(json.dumps({"jsonrpc": "2.0", "id": prompt, "result": result}).encode() + b"\n")
    out.flush()
'''
ASKING_AGENT = [sys.executable, "-I", "-S", "-c", ASKING_AGENT_SOURCE]
# The blocking pool's documented cap: synchronous permission callbacks beyond it wait for one to return.
BLOCKING_POOL_THREADS = 512


@contextlib.contextmanager
def descriptor_limit(wanted):
    """This process's descriptor limit raised to `wanted` (within the hard limit), restored afterwards."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip(f"the hard descriptor limit ({hard}) is below the {wanted} this test needs")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.timeout(600)
@pytest.mark.asyncio
async def test_six_hundred_agents_at_once_each_answer_a_prompt_for_a_few_descriptors_and_no_thread():
    agents = 600
    with descriptor_limit(open_descriptors() + 5 * agents + 64):
        # The run time, its reactor and this loop's wake-up hold descriptors of their own from the first agent on.
        first = m.NativeClient(m.ClientConfig(TINY_AGENT, env=AGENT_ENV))
        await within(first.connect())
        await within(first.disconnect())
        del first
        descriptors, threads = open_descriptors(), thread_count()
        clients = [m.NativeClient(m.ClientConfig(TINY_AGENT, env=AGENT_ENV)) for _ in range(agents)]
        try:
            # More agents than the blocking pool has threads: a stream that parked one per idle read would hang.
            await within(asyncio.gather(*(c.connect() for c in clients)), 120)
            assert open_descriptors() - descriptors <= 4 * agents
            answers = await within(asyncio.gather(*(c.prompt("hello", "s") for c in clients)), 120)
            assert [[message.text() for message in answer] for answer in answers] == [["hi"]] * agents
            assert thread_count() <= threads + 8
        finally:
            await within(asyncio.gather(*(c.disconnect() for c in clients), return_exceptions=True), 120)
        clients.clear()  # a disconnected client keeps its process descriptor until it goes
        assert await eventually(lambda: open_descriptors() <= descriptors, 60)


# Run in an interpreter of its own, whose descriptor limit it lowers so that connecting an agent finds at most three
# descriptors free (starting one takes four at once). Prints one JSON line: for each limit tried, the error of
# `connect` and whether descriptors, children or threads changed; then the answer of an agent connected once the
# limit is back. (Nothing is started at the low limit: the sanitizers' own checks need descriptors too.)
#
# Not under the sanitizers: UndefinedBehaviorSanitizer's vptr check, whenever its type cache misses, probes the
# object's vtable through a pipe it opens for the purpose, so with no descriptor free it reports a valid object as one
# with an invalid vptr ("<memory cannot be printed>" follows, for the same reason), and the build stops at the first
# report. Whether the cache misses there depends on what the other threads checked meanwhile, so the child failed now
# and then, on a live object (the reported address held the right vtable). A suppression cannot help: the sanitizer
# reads its suppressions file at its first report, and at the limit it cannot open it.
AT_THE_LIMIT = r'''
import asyncio, json, os, resource, sys
import velotra_sdk._velotra_sdk as m

agent, env = json.loads(sys.argv[1]), json.loads(sys.argv[2])

def state():
    children = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            children.update(f.read().split())
    return sorted(os.listdir("/proc/self/fd")), sorted(children), len(os.listdir("/proc/self/task"))

async def main():
    first = m.NativeClient(m.ClientConfig(agent, env=env))
    await first.connect()  # the run time, its reactor and this loop's wake-up exist from here on
    before = state()
    lowest_free = os.dup(0)
    os.close(lowest_free)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    failures = []
    for free in range(4):
        client = m.NativeClient(m.ClientConfig(agent, env=env))
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free + free, hard))
        try:
            await asyncio.wait_for(client.connect(), 30)
            error = None
        except Exception as e:
            error = f"{type(e).__module__}.{type(e).__name__}: {e}"
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        failures.append({"error": error, "unchanged": state() == before})
    client = m.NativeClient(m.ClientConfig(agent, env=env))
    await asyncio.wait_for(client.connect(), 30)
    [answer] = await asyncio.wait_for(client.prompt("hello", "s"), 30)
    for c in (client, first):
        await asyncio.wait_for(c.disconnect(), 30)
    print(json.dumps({"failures": failures, "answer": answer.text()}))

asyncio.run(main())
'''


@pytest.mark.skipif(bool(os.environ.get("VELOTRA_SANITIZED")),
                    reason="the sanitizers' vptr check needs a free descriptor of its own (see AT_THE_LIMIT)")
def test_connect_at_the_descriptor_limit_fails_with_the_systems_text_and_leaves_nothing_behind():
    done = subprocess.run([sys.executable, "-c", AT_THE_LIMIT, json.dumps(TINY_AGENT), json.dumps(AGENT_ENV)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    text = (f"velotra_sdk.exceptions.ConnectionError: connection error: failed to spawn agent: "
            f"{os.strerror(errno.EMFILE)} (os error {errno.EMFILE})")
    assert outcome == {"failures": [{"error": text, "unchanged": True}] * 4, "answer": "hi"}


class Allow:
    reason = None
    decision = "allow"


@pytest.mark.timeout(600)
@pytest.mark.asyncio
async def test_synchronous_permission_callbacks_that_block_hold_up_no_tool_nor_hook():
    # More blocked callbacks than the blocking pool has threads: every thread of it is taken, and more callbacks
    # wait for one. Tools and hooks are called on threads that the callbacks never take.
    agents = BLOCKING_POOL_THREADS + 8
    entered, release = threading.Semaphore(0), threading.Event()

    def callback(tool_name, tool_input, context):
        entered.release()
        release.wait(10 * TIMEOUT)  # until the test lets go, whatever happens to it
        return Allow()

    async def quick(**_):
        return "quick"

    tools = m.NativeToolRegistry()
    await within(tools.register(m.ToolDefinition("quick", "", "{}"), quick))
    hooks = m.NativeHookDispatcher()
    await within(hooks.register(m.HookType.PreToolUse, lambda ctx: {"seen": ctx}, 0))
    with descriptor_limit(open_descriptors() + 5 * agents + 64):
        clients = [m.NativeClient(m.ClientConfig(ASKING_AGENT, env=AGENT_ENV)) for _ in range(agents)]
        for c in clients:
            c.set_permission_callback(callback)
        try:
            await within(asyncio.gather(*(c.connect() for c in clients)), 120)
            turns = [asyncio.ensure_future(c.prompt("go", "s")) for c in clients]
            try:
                for _ in range(BLOCKING_POOL_THREADS):
                    assert await within(asyncio.to_thread(entered.acquire, timeout=TIMEOUT))
                assert await within(tools.invoke("quick", "{}")) == "quick"
                assert json.loads(await within(hooks.dispatch(m.HookType.PreToolUse, "{}"))) == {"seen": {}}
            finally:
                release.set()
            # Every callback ran in the end, and each turn ended once its request was answered.
            assert await within(asyncio.gather(*turns), 120) == [[]] * agents
        finally:
            release.set()
            await within(asyncio.gather(*(c.disconnect() for c in clients), return_exceptions=True), 120)

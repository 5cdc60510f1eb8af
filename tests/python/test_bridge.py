"""The asyncio bridge under every awaitable method: loop capture, completion, cancellation both ways,
closed loops, faults, context variables, Python awaitables awaited from native code, and an item taken for a
caller that is cancelled."""

import asyncio
import contextvars
import gc
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m
from cancel_windows import WindowLoop, cases, where_the_first_item_goes, where_the_first_line_goes
from conftest import captured_stderr, reported_exceptions
from waits import TIMEOUT, eventually, wait_until, within

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import Agent  # noqa: E402

var = contextvars.ContextVar("var", default="unset")


@pytest.fixture(scope="module")
def bt(testing):
    """The bridge's test-only operations, an entry point of their own in the test extension's file."""
    name = "_velotra_bridge_testing"
    loader = importlib.machinery.ExtensionFileLoader(name, testing.__file__)
    spec = importlib.util.spec_from_file_location(name, testing.__file__, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def tool_def(name):
    return m.ToolDefinition(name, "", "{}")


# One awaitable call of each registry, built from a fresh object.
AWAITABLE_CALLS = [
    ("NativeToolRegistry.list_tools", lambda: m.NativeToolRegistry().list_tools()),
    ("NativeToolRegistry.invoke", lambda: m.NativeToolRegistry().invoke("x", "{}")),
    ("NativeHookDispatcher.dispatch", lambda: m.NativeHookDispatcher().dispatch(m.HookType.Connected, "{}")),
    ("NativeProxyChain.build", lambda: m.NativeProxyChain().build()),
]


@pytest.mark.parametrize("name,call", AWAITABLE_CALLS, ids=[c[0] for c in AWAITABLE_CALLS])
def test_no_running_loop_raises_at_once(name, call):
    with pytest.raises(RuntimeError, match="no running event loop"):
        call()


def test_argument_errors_come_before_the_loop_check():
    # Arguments are checked first: a bad argument is a TypeError even without a loop.
    with pytest.raises(TypeError, match=r"^argument 'name': "):
        m.NativeToolRegistry().invoke(1, "{}")


@pytest.mark.asyncio
async def test_results_and_the_empty_tuple(bt):
    value = object()
    assert await within(bt.sleep(1, value)) is value
    assert await within(bt.sleep(1)) == ()
    fut = bt.sleep(1)
    assert isinstance(fut, asyncio.Future) and fut.get_loop() is asyncio.get_running_loop()
    assert await within(fut) == ()  # before the loop closes: a completion it cannot take would be printed


@pytest.mark.asyncio
async def test_cancelling_the_future_stops_the_native_operation(bt):
    before = bt.sleeps_aborted()
    fut = bt.sleep(60_000)
    await asyncio.sleep(0.01)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await within(fut)
    # The native wait is aborted at its suspension point rather than running out its minute.
    assert await eventually(lambda: bt.sleeps_aborted() > before)


@pytest.mark.asyncio
async def test_cancelled_before_completion_drops_the_result(bt, loop_reports):
    class Late:
        pass

    # The native side holds the value until its completion is dropped, or settled on the loop.
    value = Late()
    released = threading.Event()
    weakref.finalize(value, released.set)
    fut = bt.sleep(20, value)
    del value
    fut.cancel()
    await within(asyncio.to_thread(released.wait, TIMEOUT))
    await asyncio.sleep(0)
    assert released.is_set() and fut.cancelled()
    gc.collect()
    assert loop_reports == []


def report_of_closed_loop(capfd):
    """Standard error once it reports a completion dropped because its loop is closed (bounded), taken from
    the capture. The report is written in pieces: it is whole once its last line, the exception itself, is
    there."""
    wait_until(lambda: "RuntimeError: Event loop is closed" in captured_stderr())
    return capfd.readouterr().err


def test_completion_on_a_closed_loop_is_printed_and_dropped(bt, capfd):
    loop = asyncio.new_event_loop()

    async def start():
        return bt.sleep(1000, "never delivered")  # long enough to outlast loop.close() on a busy machine

    fut = loop.run_until_complete(start())
    loop.close()
    err = report_of_closed_loop(capfd)
    assert "Traceback" in err and "RuntimeError: Event loop is closed" in err
    assert not fut.done()


@pytest.mark.asyncio
async def test_a_fault_reaches_the_awaiting_code_as_the_bridge_fault_class(bt, capfd):
    with pytest.raises(Exception) as caught:
        await within(bt.fault("boom"))
    fault = caught.value
    assert str(fault) == "native task fault: boom"
    assert type(fault).__name__ == "NativeTaskFault"
    assert isinstance(fault, Exception)
    assert not hasattr(m, "NativeTaskFault")
    assert "boom" in capfd.readouterr().err
    # The process and the bridge go on.
    assert await within(bt.sleep(1, 7)) == 7


@pytest.mark.asyncio
async def test_python_awaitables_awaited_from_native_code(bt, loop_reports):
    loop = asyncio.get_running_loop()

    async def value():
        await asyncio.sleep(0)
        return {"v": 1}

    assert await within(bt.await_native(value())) == {"v": 1}

    error = KeyError("mine")

    async def raises():
        raise error

    with pytest.raises(KeyError) as caught:
        await within(bt.await_native(raises()))
    assert caught.value is error

    ready = loop.create_future()
    ready.set_result("a plain future")
    assert await within(bt.await_native(ready)) == "a plain future"

    async def cancels_itself():
        asyncio.current_task().cancel()
        await asyncio.sleep(1)

    with pytest.raises(asyncio.CancelledError):
        await within(bt.await_native(cancels_itself()))

    # Not awaitable: the loop reports the TypeError of ensure_future; the native side sees a cancel.
    with pytest.raises(asyncio.CancelledError):
        await within(bt.await_native(42))
    assert any(isinstance(e, TypeError) for e in reported_exceptions(loop_reports))


@pytest.mark.asyncio
async def test_cancelling_a_native_wait_cancels_the_python_task(bt):
    started, cancelled = asyncio.Event(), asyncio.Event()

    async def forever():
        started.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    fut = bt.await_native(forever())
    await within(started.wait())
    fut.cancel()
    await within(cancelled.wait())


@pytest.mark.asyncio
async def test_callbacks_see_the_context_captured_at_the_call():
    seen = []

    def sync_hook(ctx):
        seen.append(("sync", var.get()))

    async def async_hook(ctx):
        seen.append(("async", var.get()))

    async def tool():
        seen.append(("tool", var.get()))
        return var.get()

    hooks = m.NativeHookDispatcher()
    await within(hooks.register(m.HookType.Connected, sync_hook))
    await within(hooks.register(m.HookType.Connected, async_hook))
    tools = m.NativeToolRegistry()
    await within(tools.register(tool_def("t"), tool))

    var.set("at the call")
    dispatched = hooks.dispatch(m.HookType.Connected, "{}")
    invoked = tools.invoke("t", "{}")
    var.set("after the call")
    await within(dispatched)
    assert await within(invoked) == "at the call"
    assert sorted(seen) == [("async", "at the call"), ("sync", "at the call"), ("tool", "at the call")]


@pytest.mark.asyncio
async def test_callbacks_run_on_a_worker_and_leave_the_loop_free():
    # A plain callable that blocks holds up its worker, not the loop: the loop thread releases it.
    threads, release = [], threading.Event()

    def blocking(*args, **kwargs):
        threads.append(threading.get_ident())
        assert release.wait(TIMEOUT)
        return asyncio.sleep(0, {})  # hooks take it as it is, tools want an awaitable

    hooks = m.NativeHookDispatcher()
    await within(hooks.register(m.HookType.Connected, blocking))
    tools = m.NativeToolRegistry()
    await within(tools.register(tool_def("t"), blocking))
    for n, call in enumerate((lambda: hooks.dispatch(m.HookType.Connected, "{}"), lambda: tools.invoke("t", "{}"))):
        release.clear()
        fut = call()
        assert await eventually(lambda: len(threads) == n + 1)
        release.set()
        await within(fut)
    assert threading.get_ident() not in threads


@pytest.mark.asyncio
async def test_calls_cancelled_on_their_way_to_a_worker_leave_no_callback_behind(loop_reports):
    # Cancelled as they are returned: before their callable is reached on a worker, or once it runs. Every
    # coroutine that started is cancelled in turn, and neither object is left locked.
    counts = {"started": 0, "ended": 0}

    async def slow(*args, **kwargs):
        counts["started"] += 1
        try:
            await asyncio.sleep(3600)
        finally:
            counts["ended"] += 1

    hooks = m.NativeHookDispatcher()
    await within(hooks.register(m.HookType.Connected, slow))
    await within(hooks.register(m.HookType.Disconnected, lambda ctx: {"ok": 1}))
    tools = m.NativeToolRegistry()
    await within(tools.register(tool_def("slow"), slow))
    for _ in range(50):
        for fut in (hooks.dispatch(m.HookType.Connected, "{}"), tools.invoke("slow", "{}")):
            fut.cancel()
    # Whether any call got as far as its callable is up to the threads (all may be cancelled before): what
    # counts is that every coroutine that started ends, seen ten times in a row, 10 ms apart.
    deadline = time.monotonic() + TIMEOUT
    settled = 0
    while settled < 10:
        assert time.monotonic() < deadline, counts
        settled = settled + 1 if counts["started"] == counts["ended"] else 0
        await asyncio.sleep(0.01)
    assert await within(hooks.dispatch(m.HookType.Disconnected, "{}")) == '{"ok": 1}'
    assert await within(tools.list_tools()) == ["slow"]
    assert loop_reports == []


@pytest.mark.asyncio
async def test_a_callback_changing_a_variable_leaves_the_caller_untouched():
    def sets(ctx):
        var.set("set by the hook")

    hooks = m.NativeHookDispatcher()
    await within(hooks.register(m.HookType.Connected, sets))
    var.set("caller")
    await within(hooks.dispatch(m.HookType.Connected, "{}"))
    assert var.get() == "caller"


def test_each_loop_gets_its_own_completions(bt):
    # Calls from two threads, each with its own loop, both pending at once: each completes on the loop
    # that made it.
    results = {}
    both_pending = threading.Barrier(2, timeout=TIMEOUT)

    def run(name):
        async def main():
            loop = asyncio.get_running_loop()
            chain = m.NativeProxyChain()
            added = chain.add(m.ProxyConfig(name, []))
            slept = bt.sleep(20, name)
            both_pending.wait()
            await within(added)
            listed = await within(chain.list())
            results[name] = ([p.name for p in listed], await within(slept), added.get_loop(), slept.get_loop(), loop)

        asyncio.run(main())

    threads = [threading.Thread(target=run, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    for name in ("a", "b"):
        listed, slept, added_loop, slept_loop, loop = results[name]
        assert (listed, slept) == ([name], name)
        assert added_loop is loop and slept_loop is loop
    assert results["a"][4] is not results["b"][4]


def test_completions_from_many_threads_reach_several_loops_at_once(bt):
    # Four loops in four threads, each with many calls in flight at once, completed by the run time's
    # workers in whatever order: every future gets its own value, on its own loop.
    def run(n):
        async def main():
            loop = asyncio.get_running_loop()
            chain = m.NativeProxyChain()
            await within(chain.add(m.ProxyConfig(f"p{n}", [])))
            futures = [bt.sleep(i % 3, (n, i)) for i in range(300)] + [chain.list() for _ in range(100)]
            assert all(f.get_loop() is loop for f in futures)
            values = await within(asyncio.gather(*futures))
            assert values[:300] == [(n, i) for i in range(300)]
            assert all([p.name for p in listed] == [f"p{n}"] for listed in values[300:])
            return True

        results[n] = asyncio.run(main())

    results = {}
    threads = [threading.Thread(target=run, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert results == {n: True for n in range(4)}


def test_a_loop_closed_with_completions_queued_prints_each_and_keeps_nothing(bt, capfd):
    loop = asyncio.new_event_loop()
    released = threading.Semaphore(0)

    class Value:
        pass

    def start():
        values = [Value() for _ in range(20)]
        for v in values:
            weakref.finalize(v, released.release)
        return [bt.sleep(50, v) for v in values]

    async def call():
        return start()

    futures = loop.run_until_complete(call())
    # The loop no longer runs: the completions wait in its queue until the loop is closed. (On a slow
    # machine a few may complete before the loop stops; their futures hold their values.)
    time.sleep(0.5)
    loop.close()
    waiting = sum(not f.done() for f in futures)
    for _ in range(waiting):
        assert released.acquire(timeout=TIMEOUT), "a completion's value was kept"
    err = capfd.readouterr().err
    assert err.count("RuntimeError: Event loop is closed") == waiting
    assert waiting == 0 or "Traceback" in err
    assert sum(not f.done() for f in futures) == waiting


@pytest.mark.asyncio
async def test_cancellation_racing_completion_is_one_or_the_other(bt, loop_reports):
    loop = asyncio.get_running_loop()
    for round_ in range(20):
        futures = [bt.sleep(i % 2, i) for i in range(200)]
        # Cancelled at once, after one loop pass, or after the completions may have arrived.
        for i, fut in enumerate(futures):
            if i % 3 == 0:
                fut.cancel()
            elif i % 3 == 1:
                loop.call_soon(fut.cancel)
            else:
                loop.call_later(0.001 * (round_ % 3), fut.cancel)
        await within(asyncio.wait(futures))
        await asyncio.sleep(0.005)
        for i, fut in enumerate(futures):
            assert fut.done()
            assert fut.cancelled() or fut.result() == i
    await asyncio.sleep(0.05)
    assert loop_reports == []


class ReaderlessLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors, as a proactor loop: completions wake it by call_soon_threadsafe."""

    def add_reader(self, *args):
        raise NotImplementedError


def test_a_loop_without_descriptor_readers(bt, capfd):
    async def main():
        assert await within(asyncio.gather(*(bt.sleep(i % 2, i) for i in range(100)))) == list(range(100))

        async def tool(**kw):
            return kw

        tools = m.NativeToolRegistry()
        await within(tools.register(tool_def("t"), tool))
        assert await within(tools.invoke("t", '{"a": 1}')) == '{"a": 1}'
        fut = bt.sleep(60_000)
        fut.cancel()
        return bt.sleep(1000, "never delivered")  # outlasts loop.close() on a busy machine

    loop = ReaderlessLoop()
    late = loop.run_until_complete(main())
    loop.close()
    assert "RuntimeError: Event loop is closed" in report_of_closed_loop(capfd)
    assert not late.done()


def test_a_loop_left_unclosed_is_collected(bt):
    # Nothing of the bridge keeps a loop alive once its calls are over.
    loop = asyncio.new_event_loop()

    async def call():
        return await within(bt.sleep(1, 5))

    assert loop.run_until_complete(call()) == 5
    gone = weakref.ref(loop)
    with pytest.warns(ResourceWarning):
        del loop
        gc.collect()
    assert gone() is None
    # A later loop is served as usual.
    assert asyncio.run(call()) == 5


EXIT_WITH_COMPLETIONS_QUEUED = """
import asyncio, importlib.machinery, importlib.util, sys, time
path = {path!r}
loader = importlib.machinery.ExtensionFileLoader("_velotra_bridge_testing", path)
spec = importlib.util.spec_from_file_location("_velotra_bridge_testing", path, loader=loader)
bt = importlib.util.module_from_spec(spec)
loader.exec_module(bt)

loop = asyncio.new_event_loop()

async def start():
    # Some complete before the exit, and wait in the loop's queue; the others complete during the exit.
    return [bt.sleep(i % 2, i) for i in range(500)] + [bt.sleep(100 + i % 50, i) for i in range(500)]

futures = loop.run_until_complete(start())
time.sleep(0.2)
print("queued", flush=True)
"""


@pytest.mark.parametrize("loop_class", ["selector", "readerless"])
def test_interpreter_exit_with_completions_queued(bt, loop_class):
    code = EXIT_WITH_COMPLETIONS_QUEUED.format(path=bt.__file__)
    if loop_class == "readerless":
        code = code.replace("asyncio.new_event_loop()", "Readerless()").replace(
            "loop = ", "class Readerless(asyncio.SelectorEventLoop):\n"
                       "    def add_reader(self, *args):\n"
                       "        raise NotImplementedError\n\nloop = ", 1)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=30)
    assert r.stdout.strip() == "queued", r.stderr
    assert r.returncode == 0, r.stderr


# ---- an item taken for a caller that is cancelled --------------------------------------------------------------


def python_task(loop, coro, **kwargs):
    """asyncio's pure-Python task, whose private attributes live in its instance rather than in C slots."""
    return asyncio.tasks._PyTask(coro, loop=loop, **kwargs)


@pytest.mark.parametrize("task_factory", [None, python_task], ids=["C-tasks", "Python-tasks"])
@pytest.mark.parametrize("way, point, where", cases())
def test_a_line_taken_for_a_cancelled_caller_is_held_in_one_place(way, point, where, task_factory):
    def loop():
        made = WindowLoop()
        made.set_task_factory(task_factory)
        return made

    assert where_the_first_line_goes(loop, way, point) == [where]


def chunk(text):
    return {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}


@pytest.mark.parametrize("way, point, where", cases())
def test_an_update_taken_for_a_cancelled_caller_is_held_in_one_place(tmp_path, way, point, where):
    # The agent writes the two updates once the session's cancel reaches it, with the call waiting.
    agent = Agent(tmp_path, turns=[["wait_cancel", chunk("a"), chunk("b")]])

    async def main():
        client = agent.client()
        await within(client.connect())
        try:
            await within(client.send_prompt("go", "s"))
            cancelled = []

            def arrive():
                cancelled.append(asyncio.ensure_future(client.cancel_session("s")))

            found = await where_the_first_item_goes(client.recv_update, arrive, way, point, text=lambda u: u.text)
            await within(cancelled[0])
            return found
        finally:
            await within(client.disconnect())

    with asyncio.Runner(loop_factory=WindowLoop) as runner:
        assert runner.run(main()) == [where]

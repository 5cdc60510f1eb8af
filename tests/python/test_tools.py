"""NativeToolRegistry: registration, listing, removal and invocation by name with JSON input."""

import asyncio
import contextvars
import json
import os
import random
import sys
import threading
import time

import pytest

import velotra_sdk._velotra_sdk as m
from conftest import given_up_amid_switches, no_forced_switch, reported_exceptions
from waits import TIMEOUT, within
from velotra_sdk import exceptions


def definition(name, description="", schema="{}"):
    return m.ToolDefinition(name, description, schema)


async def registry_with(**tools):
    r = m.NativeToolRegistry()
    for name, fn in tools.items():
        assert await within(r.register(definition(name), fn)) == ()
    return r


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda r: r.register({"name": "x"}, print), r"^argument 'definition': .*ToolDefinition"),
        (lambda r: r.register(definition("x")), r"^NativeToolRegistry\.register\(\)"),
        (lambda r: r.unregister(None), r"^argument 'name': "),
        (lambda r: r.invoke("x", {"a": 1}), r"^argument 'input_json': "),
        (lambda r: r.invoke("x", "{}", "extra"), r"^NativeToolRegistry\.invoke\(\)"),
        (lambda r: r.list_tools(1), r"^NativeToolRegistry\.list_tools\(\)"),
    ],
)
def test_argument_errors(call, error):
    # Raised at the call, before any loop is needed.
    with pytest.raises(TypeError, match=error):
        call(m.NativeToolRegistry())


@pytest.mark.asyncio
async def test_register_list_unregister():
    async def tool():
        return "ok"

    r = await registry_with(alpha=tool, beta=tool, gamma=tool)
    assert sorted(await within(r.list_tools())) == ["alpha", "beta", "gamma"]
    assert await within(r.unregister("beta")) == ()
    assert await within(r.unregister("never registered")) == ()
    assert sorted(await within(r.list_tools())) == ["alpha", "gamma"]
    assert await within(m.NativeToolRegistry().list_tools()) == []


@pytest.mark.asyncio
async def test_a_second_registration_replaces_the_first():
    async def first():
        return "first"

    async def second():
        return "second"

    r = await registry_with(t=first)
    assert await within(r.register(definition=definition("t", "again"), callback=second)) == ()
    assert await within(r.list_tools()) == ["t"]
    assert await within(r.invoke(name="t", input_json="{}")) == "second"


@pytest.mark.asyncio
async def test_invoke_passes_the_input_as_keyword_arguments():
    calls = []

    async def tool(**kw):
        calls.append(kw)
        return "done"

    r = await registry_with(t=tool)
    assert await within(r.invoke("t", '{"path": "a.txt", "n": [1, 2], "deep": {"x": null}}')) == "done"
    assert await within(r.invoke("t", "{}")) == "done"
    assert calls == [{"path": "a.txt", "n": [1, 2], "deep": {"x": None}}, {}]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "returned,expected",
    [
        ("plain text", "plain text"),
        ("", ""),
        (None, "null"),
        ({"a": 1, "b": [True, None]}, '{"a": 1, "b": [true, null]}'),
        ([1, "x"], '[1, "x"]'),
        (1.5, "1.5"),
        ("ünïcode", "ünïcode"),
    ],
)
async def test_results_are_strings(returned, expected):
    async def tool():
        return returned

    r = await registry_with(t=tool)
    assert await within(r.invoke("t", "{}")) == expected


@pytest.mark.asyncio
async def test_json_is_looked_up_as_python_code_would_at_each_call(monkeypatch):
    async def tool(**kw):
        return {"kw": kw}

    r = await registry_with(t=tool)
    monkeypatch.setattr(json, "dumps", lambda value: "patched " + repr(value))
    assert await within(r.invoke("t", '{"a": 1}')) == "patched {'kw': {'a': 1}}"
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        await within(r.invoke("t", "{}"))


@pytest.mark.asyncio
async def test_unknown_tool():
    r = await registry_with()
    with pytest.raises(exceptions.ToolError) as caught:
        await within(r.invoke("missing", "{}"))
    assert caught.value.args == ("tool error: tool not found: missing",)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "input_json,error",
    [
        ("[1, 2]", TypeError),
        ("42", TypeError),
        ('"text"', TypeError),
        ("not json", json.JSONDecodeError),
        ("", json.JSONDecodeError),
    ],
)
async def test_input_that_is_not_an_object_does_not_call_the_tool(input_json, error):
    calls = []

    async def tool(**kw):
        calls.append(kw)

    r = await registry_with(t=tool)
    with pytest.raises(error) as caught:
        await within(r.invoke("t", input_json))
    if error is TypeError:
        assert "PyDict" in str(caught.value)
    assert calls == []


@pytest.mark.asyncio
async def test_failures_of_the_tool_reach_the_caller_unchanged(loop_reports):
    error = ValueError("from the tool")

    async def raises():
        raise error

    async def unwritable():
        return object()

    r = await registry_with(raises=raises, unwritable=unwritable)
    with pytest.raises(ValueError) as caught:
        await within(r.invoke("raises", "{}"))
    assert caught.value is error
    with pytest.raises(TypeError, match="not JSON serializable"):
        await within(r.invoke("unwritable", "{}"))

    # A callable that takes no such keyword fails at its call, with the interpreter's TypeError.
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        await within(r.invoke("raises", '{"x": 1}'))

    # The registry keeps its entries after every failure.
    assert sorted(await within(r.list_tools())) == ["raises", "unwritable"]


@pytest.mark.asyncio
async def test_a_plain_function_is_not_awaitable(loop_reports):
    calls = []

    def plain(**kw):
        calls.append(kw)
        return {"sync": True}

    r = await registry_with(plain=plain)
    with pytest.raises(asyncio.CancelledError):
        await within(r.invoke("plain", '{"a": 1}'))
    assert calls == [{"a": 1}]
    assert any(isinstance(e, TypeError) for e in reported_exceptions(loop_reports))


@pytest.mark.asyncio
async def test_an_exception_that_a_future_cannot_carry_still_ends_the_call():
    def stops(**kw):
        raise StopIteration("asyncio futures refuse this one")

    r = await registry_with(stops=stops)
    # The refusal's class differs between Python versions; its text names StopIteration.
    with pytest.raises((TypeError, RuntimeError), match="StopIteration"):
        await within(r.invoke("stops", "{}"))


@pytest.mark.asyncio
async def test_an_object_that_is_not_callable_fails_only_at_invoke():
    r = m.NativeToolRegistry()
    assert await within(r.register(definition("n"), 42)) == ()
    with pytest.raises(TypeError, match="not callable"):
        await within(r.invoke("n", "{}"))


@pytest.mark.asyncio
async def test_a_running_tool_may_use_its_own_registry():
    r = m.NativeToolRegistry()

    async def helper():
        return "helped"

    async def tool():
        await within(r.register(definition("helper"), helper))
        names = await within(r.list_tools())
        inner = await within(r.invoke("helper", "{}"))
        return {"names": sorted(names), "inner": inner}

    await within(r.register(definition("tool"), tool))
    assert json.loads(await within(r.invoke("tool", "{}"))) == {"names": ["helper", "tool"], "inner": "helped"}


@pytest.mark.asyncio
async def test_cancelling_invoke_cancels_the_tool_coroutine():
    started, cancelled = asyncio.Event(), asyncio.Event()

    async def slow():
        started.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    r = await registry_with(slow=slow)
    fut = r.invoke("slow", "{}")
    await within(started.wait())
    fut.cancel()
    await within(cancelled.wait())
    # The registry was not left locked.
    assert await within(r.list_tools()) == ["slow"]


@pytest.mark.asyncio
async def test_unregister_while_the_tool_runs():
    started, release = asyncio.Event(), asyncio.Event()

    async def tool():
        started.set()
        await release.wait()
        return "finished"

    r = await registry_with(tool=tool)
    fut = r.invoke("tool", "{}")
    await within(started.wait())
    # The registry is not held while the tool runs: the tool goes at once, the running call ends normally.
    await within(r.unregister("tool"))
    assert await within(r.list_tools()) == []
    release.set()
    assert await within(fut) == "finished"
    with pytest.raises(exceptions.ToolError, match="^tool error: tool not found: tool$"):
        await within(r.invoke("tool", "{}"))


@pytest.mark.asyncio
async def test_a_replaced_callable_may_call_back_into_the_registry_from_its_finaliser():
    # The old callable's last reference goes on a worker thread; its __del__ touches the registry.
    r = m.NativeToolRegistry()
    finalised = threading.Event()

    class Tool:
        async def __call__(self):
            return "old"

        def __del__(self):
            try:
                r.list_tools()  # no running loop on that thread: RuntimeError, not a deadlock
            except RuntimeError:
                pass
            finalised.set()

    await within(r.register(definition("t"), Tool()))

    async def new():
        return "new"

    await within(r.register(definition("t"), new))
    await within(asyncio.to_thread(finalised.wait, TIMEOUT))
    assert finalised.is_set()
    assert await within(r.invoke("t", "{}")) == "new"


@pytest.mark.asyncio
async def test_many_concurrent_invocations():
    async def echo(i):
        await asyncio.sleep(0)
        return i

    r = await registry_with(echo=echo)
    results = await within(asyncio.gather(*(r.invoke("echo", json.dumps({"i": i})) for i in range(200))))
    assert results == [str(i) for i in range(200)]


@pytest.mark.asyncio
async def test_tools_that_block_while_they_are_called_hold_up_no_other_call():
    # More blocked calls than the run time has workers: each waits on a thread of its own, none on a worker, and
    # none holds the registry.
    blocked = len(os.sched_getaffinity(0)) + 1
    started = threading.Semaphore(0)
    release = threading.Event()

    def blocking():
        started.release()
        release.wait(TIMEOUT)  # lets go of the interpreter lock, as a blocking call does
        return asyncio.sleep(0, "late")

    async def quick():
        return "quick"

    r = await registry_with(blocking=blocking, quick=quick)
    slow = [asyncio.ensure_future(r.invoke("blocking", "{}")) for _ in range(blocked)]
    try:
        for _ in range(blocked):
            assert await within(asyncio.to_thread(started.acquire, timeout=TIMEOUT))
        assert await within(r.invoke("quick", "{}")) == "quick"
        assert sorted(await within(r.list_tools())) == ["blocking", "quick"]
    finally:
        release.set()
    assert await within(asyncio.gather(*slow)) == ["late"] * blocked


@pytest.mark.asyncio
@pytest.mark.parametrize("with_factory", [False, True])
async def test_the_tool_is_called_off_the_loop_and_its_coroutine_runs_on_it_in_the_callers_context(with_factory):
    var = contextvars.ContextVar("var", default="unset")
    seen = {}
    made = []

    async def body():
        seen["run on"] = threading.get_ident()
        seen["var"] = var.get()
        await asyncio.sleep(0)
        return "done"

    def tool():
        seen["called on"] = threading.get_ident()
        return body()

    def factory(loop, coro, **kw):  # a loop's own task factory makes the coroutine's task
        made.append(coro.__name__)
        return asyncio.Task(coro, loop=loop, **kw)

    r = await registry_with(tool=tool)
    var.set("the caller's")
    loop = asyncio.get_running_loop()
    if with_factory:
        loop.set_task_factory(factory)
    try:
        assert await within(r.invoke("tool", "{}")) == "done"
    finally:
        loop.set_task_factory(None)
    assert seen["called on"] != threading.get_ident()
    assert seen["run on"] == threading.get_ident()
    assert seen["var"] == "the caller's"
    assert ("body" in made) == with_factory


@pytest.mark.asyncio
async def test_an_invoke_cancelled_before_the_tool_is_called_never_calls_it():
    # Its caller has gone: the tool, which may act on the world, is not called for nobody.
    ran = []

    async def body():
        ran.append("body")

    def tool():
        ran.append("called")
        return body()

    async def after():
        return "after"

    r = await registry_with(tool=tool, after=after)
    for _ in range(20):
        with no_forced_switch():  # nothing calls the tool between the call and its cancel
            r.invoke("tool", "{}").cancel()
        time.sleep(0.01)  # the loop's thread lets go of the interpreter: a runner may take a call meanwhile
    # Calls are taken in turn: once the next call has ended, the first were settled.
    assert await within(r.invoke("after", "{}")) == "after"
    await asyncio.sleep(0)
    assert ran == []


@pytest.mark.asyncio
async def test_an_invoke_cancelled_while_its_input_is_read_never_calls_the_tool(loop_reports):
    # A runner reads the input with json.loads, which may let the interpreter lock go to the loop's thread: a cancel()
    # that returns True then must still keep the tool from being called. dict.update, written in C, records its call
    # before it could let the lock go; its None is no awaitable, which the loop reports (to loop_reports).
    seen = {}

    async def after():
        return "after"

    r = await registry_with(record=seen.update, after=after)
    given_up = await given_up_amid_switches(lambda key: r.invoke("record", json.dumps({key: 0})), seen)
    assert await within(r.invoke("after", "{}")) == "after"
    await asyncio.sleep(0.1)  # a runner that took its call before "after" did may still be in it
    late = [key for key in given_up if key in seen]
    assert given_up and not late, f"{len(late)} of {len(given_up)} calls called after their cancel() returned True"


@pytest.mark.asyncio
async def test_invocations_cancelled_at_every_moment_leave_the_registry_sound():
    # The tool is called on another thread and its coroutine runs on the loop: a cancellation can meet the call
    # while it is queued, running, or handing its coroutine to the loop, and the coroutine at any step.
    rng = random.Random(27)

    async def tool(i):
        await asyncio.sleep(rng.choice([0, 0.001]))
        return {"i": i}

    r = await registry_with(tool=tool)
    for i in range(1000):
        call = r.invoke("tool", json.dumps({"i": i}))
        try:
            await asyncio.wait_for(call, rng.choice([0, 0.0001, 0.0005, 0.002, 0.005]))
        except asyncio.TimeoutError:
            pass
    assert json.loads(await within(r.invoke("tool", '{"i": -1}'))) == {"i": -1}

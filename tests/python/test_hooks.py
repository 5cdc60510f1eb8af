"""NativeHookDispatcher: hooks per type in priority order, each able to replace the JSON context."""

import asyncio
import itertools
import json
import random
import sys
import threading
import time

import pytest

import velotra_sdk._velotra_sdk as m
from conftest import given_up_amid_switches, no_forced_switch, reported_exceptions
from waits import TIMEOUT, within
from velotra_sdk import exceptions

H = m.HookType


async def dispatcher_with(*hooks):
    """hooks: (hook_type, callback, priority) triples, registered in order."""
    d = m.NativeHookDispatcher()
    for hook_type, callback, priority in hooks:
        assert await within(d.register(hook_type, callback, priority)) == ()
    return d


def recorder(log, name, value=None):
    def hook(ctx):
        log.append((name, ctx))
        return value

    return hook


@pytest.mark.parametrize(
    "call,error,match",
    [
        (lambda d: d.register(0, print), TypeError, r"^argument 'hook_type': .*HookType"),
        (lambda d: d.register(m.UpdateKind.TextDelta, print), TypeError, r"^argument 'hook_type': .*HookType"),
        (lambda d: d.register(H.Connected, print, 2**31), OverflowError, None),
        (lambda d: d.register(H.Connected, print, -(2**31) - 1), OverflowError, None),
        (lambda d: d.register(H.Connected, print, "1"), TypeError, r"^argument 'priority': "),
        (lambda d: d.register(H.Connected), TypeError, r"^NativeHookDispatcher\.register\(\)"),
        (lambda d: d.dispatch(H.Connected, b"{}"), TypeError, r"^argument 'context_json': "),
        (lambda d: d.clear(6), TypeError, r"^argument 'hook_type': .*HookType"),
    ],
)
def test_argument_errors(call, error, match):
    with pytest.raises(error, match=match):
        call(m.NativeHookDispatcher())


@pytest.mark.asyncio
async def test_priority_order_ties_in_registration_order_and_other_types_skipped():
    log = []
    d = await dispatcher_with(
        (H.PreToolUse, recorder(log, "p10"), 10),
        (H.PreToolUse, recorder(log, "p-5"), -5),
        (H.PostToolUse, recorder(log, "other type"), -100),
        (H.PreToolUse, recorder(log, "p0 first"), 0),
        (H.PreToolUse, recorder(log, "p0 second"), 0),
        (H.PreToolUse, recorder(log, "max"), 2**31 - 1),
        (H.PreToolUse, recorder(log, "min"), -(2**31)),
    )
    assert await within(d.dispatch(H.PreToolUse, '{"k": 1}')) == '{"k": 1}'
    assert [name for name, _ in log] == ["min", "p-5", "p0 first", "p0 second", "p10", "max"]
    assert all(ctx == {"k": 1} for _, ctx in log)


@pytest.mark.asyncio
async def test_default_priority_is_zero_and_keywords_are_accepted():
    log = []
    d = m.NativeHookDispatcher()
    await within(d.register(H.Connected, recorder(log, "default")))
    await within(d.register(callback=recorder(log, "minus one"), hook_type=H.Connected, priority=-1))
    await within(d.register(H.Connected, recorder(log, "plus one"), priority=1))
    await within(d.dispatch(context_json="{}", hook_type=H.Connected))
    assert [name for name, _ in log] == ["minus one", "default", "plus one"]


@pytest.mark.asyncio
async def test_values_replace_the_context():
    log = []

    def modifies_in_place(ctx):
        ctx["changed"] = True  # returns None: not seen by anyone

    d = await dispatcher_with(
        (H.PromptSubmit, modifies_in_place, 0),
        (H.PromptSubmit, recorder(log, "sees original"), 1),
        (H.PromptSubmit, lambda ctx: {**ctx, "added": [1, None]}, 2),
        (H.PromptSubmit, recorder(log, "sees dict"), 3),
        (H.PromptSubmit, lambda ctx: "just text", 4),
        (H.PromptSubmit, recorder(log, "sees str"), 5),
    )
    result = await within(d.dispatch(H.PromptSubmit, '{"a": 1}'))
    assert result == '"just text"'
    assert log == [("sees original", {"a": 1}), ("sees dict", {"a": 1, "added": [1, None]}), ("sees str", "just text")]


@pytest.mark.asyncio
async def test_result_is_the_json_dumps_text_of_the_last_value():
    d = await dispatcher_with((H.Connected, lambda ctx: {"b": [1, 2], "a": "x"}, 0))
    result = await within(d.dispatch(H.Connected, "{}"))
    assert isinstance(result, str)
    assert result == json.dumps({"b": [1, 2], "a": "x"}) == '{"b": [1, 2], "a": "x"}'


@pytest.mark.asyncio
async def test_failing_hooks_are_skipped():
    log = []

    def raises(ctx):
        raise RuntimeError("hook failed")

    async def raises_later(ctx):
        await asyncio.sleep(0)
        raise ValueError("coroutine failed")

    class FailsTheAwaitTest(dict):
        def __getattr__(self, name):  # json.dumps could write it, but the test for __await__ fails
            raise RuntimeError(name)

    d = await dispatcher_with(
        (H.ResponseReceived, lambda ctx: {"step": 1}, 0),
        (H.ResponseReceived, raises, 1),
        (H.ResponseReceived, raises_later, 2),
        (H.ResponseReceived, lambda ctx: {1, 2}, 3),  # json.dumps cannot write a set
        (H.ResponseReceived, 42, 4),  # not callable
        (H.ResponseReceived, lambda ctx: FailsTheAwaitTest(replaced=True), 4),
        (H.ResponseReceived, recorder(log, "after failures"), 5),
    )
    assert await within(d.dispatch(H.ResponseReceived, "{}")) == '{"step": 1}'
    assert log == [("after failures", {"step": 1})]


@pytest.mark.asyncio
@pytest.mark.parametrize("context", ["not json at all", "", "{\"unterminated\": ", "  {\"spaced\" :1}  "])
async def test_context_returned_exactly_as_given_when_nothing_replaces_it(context):
    assert await within(m.NativeHookDispatcher().dispatch(H.Connected, context)) == context

    def raises(ctx):
        raise RuntimeError

    d = await dispatcher_with((H.Connected, raises, 0), (H.Connected, lambda ctx: None, 1))
    assert await within(d.dispatch(H.Connected, context)) == context


@pytest.mark.asyncio
async def test_json_is_looked_up_as_python_code_would_at_each_call(monkeypatch):
    log = []
    d = await dispatcher_with((H.Connected, recorder(log, "hook", {"v": 1}), 0))
    monkeypatch.setattr(json, "loads", lambda text: ("parsed", text))
    monkeypatch.setattr(json, "dumps", lambda value: "dumped " + repr(value))
    assert await within(d.dispatch(H.Connected, "{}")) == "dumped {'v': 1}"
    assert log == [("hook", ("parsed", "{}"))]
    # A failing import is that hook's failure: the context stays as given.
    monkeypatch.setitem(sys.modules, "json", None)
    assert await within(d.dispatch(H.Connected, "{}")) == "{}"
    assert len(log) == 1


@pytest.mark.asyncio
async def test_async_and_plain_hooks_mixed():
    log = []

    async def async_none(ctx):
        log.append(("async none", ctx))

    async def async_value(ctx):
        await asyncio.sleep(0)
        return {**ctx, "async": True}

    d = await dispatcher_with(
        (H.SessionCreated, async_none, 0),
        (H.SessionCreated, lambda ctx: {**ctx, "plain": True}, 1),
        (H.SessionCreated, async_value, 2),
        (H.SessionCreated, recorder(log, "last"), 3),
    )
    result = await within(d.dispatch(H.SessionCreated, '{"s": "x"}'))
    assert json.loads(result) == {"s": "x", "plain": True, "async": True}
    assert log == [("async none", {"s": "x"}), ("last", {"s": "x", "plain": True, "async": True})]


@pytest.mark.asyncio
async def test_awaitables_other_than_coroutines(loop_reports):
    loop = asyncio.get_running_loop()

    def returns_future(ctx):
        fut = loop.create_future()
        loop.call_soon(fut.set_result, {"from": "future"})
        return fut

    class NotAwaitable:
        __await__ = None  # has the attribute, but ensure_future refuses it

    d = await dispatcher_with(
        (H.Disconnected, returns_future, 0),
        (H.Disconnected, lambda ctx: NotAwaitable(), 1),
    )
    assert await within(d.dispatch(H.Disconnected, "{}")) == '{"from": "future"}'
    assert any(isinstance(e, TypeError) for e in reported_exceptions(loop_reports))


@pytest.mark.asyncio
async def test_clear_removes_one_type_and_keeps_the_others_in_order():
    log = []
    d = await dispatcher_with(
        (H.PreToolUse, recorder(log, "pre"), 0),
        (H.PostToolUse, recorder(log, "post 2"), 2),
        (H.PostToolUse, recorder(log, "post 1"), 1),
    )
    assert await within(d.clear(H.PreToolUse)) == ()
    assert await within(d.clear(H.SessionDestroyed)) == ()
    await within(d.dispatch(H.PreToolUse, "{}"))
    await within(d.dispatch(H.PostToolUse, "{}"))
    assert [name for name, _ in log] == ["post 1", "post 2"]


@pytest.mark.asyncio
async def test_the_same_callable_registered_twice_runs_twice():
    log = []
    hook = recorder(log, "twice")
    d = await dispatcher_with((H.Connected, hook, 0), (H.Connected, hook, 0), (H.Disconnected, hook, 0))
    await within(d.dispatch(H.Connected, "[]"))
    assert len(log) == 2


@pytest.mark.asyncio
async def test_a_hook_may_register_and_clear_on_its_own_dispatcher():
    log = []
    d = m.NativeHookDispatcher()

    async def reentrant(ctx):
        await within(d.register(H.Connected, recorder(log, "added during dispatch"), 100))
        await within(d.clear(H.Disconnected))
        return {"reentrant": True}

    await within(d.register(H.Connected, reentrant))
    await within(d.register(H.Disconnected, recorder(log, "cleared")))
    # The running dispatch keeps the list it started with; the next one sees the change.
    assert await within(d.dispatch(H.Connected, "{}")) == '{"reentrant": true}'
    assert log == []
    await within(d.dispatch(H.Disconnected, "{}"))
    assert log == []
    await within(d.dispatch(H.Connected, "{}"))
    assert [name for name, _ in log] == ["added during dispatch"]
    log.clear()
    await within(d.clear(H.Connected))
    await within(d.register(H.Connected, recorder(log, "fresh")))
    await within(d.dispatch(H.Connected, "{}"))
    assert [name for name, _ in log] == ["fresh"]


REENTRANT = "hook error: dispatch awaited from a hook of the same dispatcher: it would wait for itself forever"


@pytest.mark.parametrize("how", ["awaited", "in a task of the hook", "returned by a plain hook"])
@pytest.mark.asyncio
async def test_a_hook_dispatching_on_its_own_dispatcher_fails_instead_of_waiting_for_itself(how):
    errors = []
    d, other = m.NativeHookDispatcher(), m.NativeHookDispatcher()

    async def dispatch_own():
        try:
            await d.dispatch(H.Connected, "{}")
        except exceptions.HookError as e:
            errors.append(str(e))

    async def hook(ctx):
        if how == "awaited":
            await dispatch_own()
        else:
            await asyncio.ensure_future(dispatch_own())
        # Another dispatcher's dispatch, and a hook of it that dispatches on the first one.
        return json.loads(await other.dispatch(H.Connected, "{}"))

    async def inner(ctx):
        await dispatch_own()
        return {"inner": True}

    await within(other.register(H.Connected, inner))
    if how == "returned by a plain hook":
        # Its value is awaitable: the dispatch awaits it, fails, and skips the hook.
        await within(d.register(H.Connected, lambda ctx: d.dispatch(H.Connected, "{}")))
        assert await within(d.dispatch(H.Connected, '{"kept": 1}')) == '{"kept": 1}'
        # Only its own dispatch is refused: outside any hook it runs as usual.
        await within(d.clear(H.Connected))
        assert await within(d.dispatch(H.Connected, "[]")) == "[]"
        return
    await within(d.register(H.Connected, hook))
    assert await within(d.dispatch(H.Connected, "{}")) == '{"inner": true}'
    assert errors == [REENTRANT, REENTRANT]
    # The caller's own context carries no trace of the dispatch: it may dispatch again.
    await within(d.clear(H.Connected))
    assert await within(d.dispatch(H.Connected, "[]")) == "[]"


@pytest.mark.asyncio
async def test_dispatches_of_one_dispatcher_never_overlap():
    events = []

    async def slow(ctx):
        events.append(("enter", ctx["n"]))
        await asyncio.sleep(0.01)
        events.append(("exit", ctx["n"]))

    d = await dispatcher_with((H.Connected, slow, 0))
    await within(asyncio.gather(*(d.dispatch(H.Connected, json.dumps({"n": n})) for n in range(5))))
    assert len(events) == 10
    for i in range(0, 10, 2):
        assert events[i][0] == "enter" and events[i + 1] == ("exit", events[i][1])


@pytest.mark.asyncio
async def test_cancelling_a_dispatch_releases_the_dispatcher():
    started = asyncio.Event()

    async def forever(ctx):
        started.set()
        await asyncio.sleep(3600)

    d = await dispatcher_with((H.Connected, forever, 0), (H.Disconnected, lambda ctx: {"ok": 1}, 0))
    fut = d.dispatch(H.Connected, "{}")
    await within(started.wait())
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await within(fut)
    assert await within(d.dispatch(H.Disconnected, "{}")) == '{"ok": 1}'


@pytest.mark.asyncio
async def test_a_dispatch_cancelled_before_its_hooks_are_called_calls_none_of_them():
    log = []
    d = await dispatcher_with((H.Connected, recorder(log, "first"), 0), (H.Connected, recorder(log, "second"), 1))
    for _ in range(20):
        with no_forced_switch():  # nothing calls a hook between the call and its cancel
            d.dispatch(H.Connected, "{}").cancel()
        time.sleep(0.01)  # the loop's thread lets go of the interpreter: a runner may take a hook's call meanwhile
    # Dispatches take turns: once the next one has ended, the cancelled ones are over.
    assert await within(d.dispatch(H.Disconnected, "{}")) == "{}"
    assert log == []


@pytest.mark.asyncio
async def test_a_hooks_coroutine_never_runs_for_a_dispatch_cancelled_before_the_loop_got_to_it():
    # The hook is called on a runner, and the coroutine it returns waits for the loop's thread, which is held here
    # until the call has been made; the dispatch is cancelled before the loop takes the coroutine.
    called, ran = threading.Event(), []

    async def body():
        ran.append("body")

    def hook(ctx):
        called.set()
        return body()

    d = await dispatcher_with((H.Connected, hook, 0))
    for _ in range(20):
        called.clear()
        dispatch = d.dispatch(H.Connected, "{}")
        assert called.wait(TIMEOUT)
        assert dispatch.cancel()
        # Dispatches take turns: once the next one has ended, the cancelled one is over.
        assert await within(d.dispatch(H.Disconnected, "{}")) == "{}"
    await asyncio.sleep(0)  # a task made in the loop's last turn would take its first step now
    assert ran == []


@pytest.mark.asyncio
async def test_a_dispatch_cancelled_while_its_context_is_read_calls_no_hook():
    # A runner reads the context with json.loads, which may let the interpreter lock go to the loop's thread: a
    # cancel() that returns True then must still keep the hook from being called. dict.update, written in C, records
    # its call before it could let the lock go. The dispatches of one dispatcher take turns, so most would be given
    # up while they wait for it: they go round sixteen dispatchers instead.
    seen = {}
    dispatchers = [await dispatcher_with((H.Connected, seen.update, 0)) for _ in range(16)]
    turns = itertools.cycle(dispatchers)
    given_up = await given_up_amid_switches(lambda key: next(turns).dispatch(H.Connected, json.dumps({key: 0})), seen)
    # Once the next dispatch of each has ended, the cancelled ones are over.
    assert await within(asyncio.gather(*(d.dispatch(H.Disconnected, "{}") for d in dispatchers))) == ["{}"] * 16
    late = [key for key in given_up if key in seen]
    assert given_up and not late, f"{len(late)} of {len(given_up)} calls called after their cancel() returned True"


@pytest.mark.asyncio
async def test_cancelling_calls_that_wait_for_the_dispatcher_leaves_it_usable():
    # A dispatch holds the dispatcher; two more dispatches wait for it and are cancelled.
    started, release = asyncio.Event(), asyncio.Event()
    log = []

    async def holding(ctx):
        started.set()
        await release.wait()

    d = await dispatcher_with((H.Connected, holding, 0))
    running = d.dispatch(H.Connected, "{}")
    await within(started.wait())
    cancelled = [d.dispatch(H.Connected, "{}"), d.dispatch(H.Connected, "{}")]
    queued = d.register(H.Disconnected, recorder(log, "queued"))
    for fut in cancelled:
        fut.cancel()
    release.set()
    # The dispatcher passes on to the call still waiting, past the cancelled ones, and stays usable.
    assert await within(running) == "{}"
    await within(queued)
    await within(d.dispatch(H.Disconnected, "{}"))
    assert "queued" in [name for name, _ in log]
    assert all(fut.cancelled() for fut in cancelled)


@pytest.mark.asyncio
async def test_dispatches_cancelled_at_every_moment_leave_the_dispatcher_sound():
    # Each hook is called on another thread, some awaited on the loop: a cancellation can meet a call while it
    # is queued, running, or handing its value back.
    rng = random.Random(24)

    def plain(ctx):
        return {"n": ctx["n"] + 1}

    async def awaited(ctx):
        await asyncio.sleep(rng.choice([0, 0.001]))
        return {"n": ctx["n"] + 1}

    d = await dispatcher_with((H.Connected, plain, 0), (H.Connected, awaited, 1))
    for _ in range(1000):
        try:
            await asyncio.wait_for(d.dispatch(H.Connected, '{"n": 0}'), rng.choice([0, 0.0001, 0.0005, 0.002, 0.005]))
        except asyncio.TimeoutError:
            pass
    assert json.loads(await within(d.dispatch(H.Connected, '{"n": 0}'))) == {"n": 2}

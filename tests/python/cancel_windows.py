"""A call that takes an item from a queue (recv_message, recv_update), awaited each way asyncio offers, with the
task that made it cancelled at each point of the item's way: before it is taken, between its future getting it
and the future's done-callbacks, and after those. The window between is hit on every run, not by luck: the loop
itself requests the cancel as the future schedules its first callback.

Wherever the cancel comes, the item ends up in one place only: with the caller, in a future the caller keeps, or
back in the queue."""

import asyncio
import sys

import pytest

import velotra_sdk._velotra_sdk as m
from control_peer import Link
from waits import TIMEOUT, eventually, within

POINTS = ("before", "between", "after")


class WindowLoop(asyncio.SelectorEventLoop):
    """A loop on which `cancel_at(future, point, cancel)` calls `cancel` when `future` is completed with a result:
    "between", as the future schedules its first done-callback (the result is in, no callback has run); "after",
    once the callbacks that the completion scheduled have run."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._watched = None

    def cancel_at(self, future, point, cancel):
        self._watched = (future, point, cancel)

    def cancelled_at(self):
        """Whether the cancel asked for by cancel_at has been requested (or scheduled, for "after")."""
        return self._watched is None

    def call_soon(self, callback, *args, context=None):
        watched = self._watched
        if watched is None or not args or args[0] is not watched[0] or watched[0].cancelled():
            return super().call_soon(callback, *args, context=context)
        self._watched = None
        _, point, cancel = watched
        if point == "between":
            cancel()
        handle = super().call_soon(callback, *args, context=context)
        if point == "after":
            super().call_soon(super().call_soon, cancel)  # behind what the future's other callbacks schedule
        return handle


class Call:
    """The one call a way makes: its future, the task that made it, and how the test cancels that task."""

    def __init__(self, take):
        self._take = take
        self.future = self.task = self.kept = self.cancel = None

    def take(self):
        self.future = self._take()
        self.task = asyncio.current_task()
        self.cancel = self.cancel or self.task.cancel
        return self.future

    def keep(self):
        """The call, its future kept by the caller: what the future holds is the caller's to read."""
        self.kept = self.take()
        return self.kept


async def direct(call):
    return await call.take()


async def wait_for(call):
    return await asyncio.wait_for(call.take(), TIMEOUT)


async def timeout(call):
    loop = asyncio.get_running_loop()
    async with asyncio.timeout(TIMEOUT) as deadline:
        call.cancel = lambda: call.task.done() or deadline.reschedule(loop.time())  # it expires
        return await call.take()


async def task_group(call):
    async def reader():
        return await call.take()  # the task cancelled is this one

    async with asyncio.TaskGroup() as group:
        child = group.create_task(reader())
    return child.result()


async def cancel_and_uncancel(call):
    future = call.take()
    call.cancel = lambda: (call.task.cancel(), call.task.uncancel())
    return await future


async def shield(call):
    return await asyncio.shield(call.keep())


async def gather(call):
    [item] = await asyncio.gather(call.keep())
    return item


async def wait(call):
    await asyncio.wait([call.keep()])
    return call.kept.result()


async def kept_while_awaiting_another(call):
    future = call.keep()
    await asyncio.sleep(TIMEOUT)  # cancelled meanwhile
    return await future


async def awaited_by_another_task_too(call):
    async def read(future):
        return await future

    future = call.keep()
    asyncio.ensure_future(read(future))
    return await future


# 3.12's Task.uncancel leaves the cancel it withdraws pending (the task still throws it in); 3.13's clears it.
UNCANCEL_PENDS = sys.version_info < (3, 13)

# A way to await the call, and where the first item ends up with the cancel before it is taken, between, after.
# A task that awaits the call itself and is cancelled before it could read the item leaves it in the queue; a
# future awaited any other way keeps its item, as asyncio's own futures keep their results (a gather that is
# cancelled drops what its finished children hold).
WAYS = [
    (direct, "queue", "queue", "caller"),
    (wait_for, "queue", "queue", "caller"),
    (timeout, "queue", "queue", "caller"),
    (task_group, "queue", "queue", "caller"),
    (cancel_and_uncancel, "queue", "queue" if UNCANCEL_PENDS else "caller", "caller"),
    (shield, "future", "future", "future"),
    (gather, "queue", "future", "future"),
    (wait, "future", "future", "future"),
    (kept_while_awaiting_another, "future", "future", "future"),
    (awaited_by_another_task_too, "queue", "future", "caller"),  # the cancel before cancels the future itself
]


def cases(ways=WAYS):
    """pytest parameters (way, point, where the first item ends up)."""
    return [pytest.param(way, point, where, id=f"{way.__name__}-{point}")
            for way, *wheres in ways for point, where in zip(POINTS, wheres)]


async def where_the_first_item_goes(take, arrive, way, point, text=lambda item: item):
    """Where the first of two items ends up ("caller", "future", "queue", one entry per place that holds it) when
    `way` awaits one call of `take` and the task that made it is cancelled at `point`. `arrive()` puts the two
    items in the queue, "a" and "b" by their text; `take()` must find none there before."""
    loop = asyncio.get_running_loop()
    call = Call(take)
    caller = asyncio.ensure_future(way(call))
    assert await eventually(lambda: call.future is not None)
    assert not call.future.done()
    if point == "before":
        call.cancel()
    else:
        loop.cancel_at(call.future, point, call.cancel)
    arrive()
    await within(asyncio.wait([caller]))
    assert point == "before" or loop.cancelled_at()
    places = []
    if not caller.cancelled():
        if caller.exception() is None:
            assert text(caller.result()) == "a"
            places.append("caller")
        elif not isinstance(caller.exception(), TimeoutError):
            raise caller.exception()
    if call.kept is not None and "caller" not in places:
        await within(asyncio.wait([call.kept]))
        if not call.kept.cancelled() and text(call.kept.result()) == "a":
            places.append("future")
    if text(await within(take())) == "a":
        places.append("queue")
    return places


def where_the_first_line_goes(loop_factory, way, point):
    """where_the_first_item_goes for NativeControlProtocol.recv_message, on a WindowLoop made by `loop_factory`."""
    link = Link.pipes()

    async def main():
        proto = m.NativeControlProtocol()
        await within(proto.start(link.stdin_fd, link.stdout_fd))
        try:
            return await where_the_first_item_goes(proto.recv_message, lambda: link.write("a\nb\n"), way, point)
        finally:
            await within(proto.stop())

    try:
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            return runner.run(main())
    finally:
        link.close()

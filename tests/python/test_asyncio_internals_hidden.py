"""The bridge on a loop whose futures and tasks hide asyncio's private attributes, as a loop with classes of its
own (or a later Python) may: nothing that a call took is lost to a cancellation."""

import asyncio
import random
import sys
from pathlib import Path

import pytest

import velotra_sdk._velotra_sdk as m
from cancel_windows import (WAYS, WindowLoop, cancel_and_uncancel, cases, direct, task_group, timeout, wait_for,
                            where_the_first_line_goes)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "agents"))
from agent_harness import Agent  # noqa: E402
from waits import within  # noqa: E402


def hiding(base, names):
    """A subclass of `base` whose instances answer AttributeError for `names`. asyncio's C classes read their own
    fields directly, so only code from outside stops seeing them."""

    class Hiding(base):
        def __getattribute__(self, name):
            if name in names:
                raise AttributeError(name)
            return super().__getattribute__(name)

        def __repr__(self):  # asyncio's own repr reads them
            return f"<{base.__name__} {id(self):#x}>"

    return Hiding


class HidingLoop(asyncio.SelectorEventLoop):
    """A loop whose futures and tasks (made by create_future and by its task factory) hide `names`."""

    def __init__(self, names):
        super().__init__()
        self.future_class = hiding(asyncio.Future, names)
        task_class = hiding(asyncio.Task, names)
        self.set_task_factory(lambda loop, coro, **kw: task_class(coro, loop=loop, **kw))

    def create_future(self):
        return self.future_class(loop=self)


def chunk(text):
    return {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}


@pytest.mark.parametrize("names", [("_callbacks", "_must_cancel"), ("_must_cancel",)],
                         ids=["callbacks-and-cancel-flag", "cancel-flag"])
def test_a_streamed_turn_with_cancelled_recv_update_calls_loses_nothing(tmp_path, names):
    # Each update comes while a call waits for it; the calls time out at random moments, some of them between the
    # update's arrival and the caller's resumption. Every update arrives once, in order.
    count = 400
    steps = [step for i in range(count) for step in (chunk(f"{i} "), {"sleep": 0.0005})]
    agent = Agent(tmp_path, turns=[steps])
    rng = random.Random(32)

    async def main():
        future, task = asyncio.get_running_loop().create_future(), asyncio.current_task()
        assert all(not hasattr(future, n) and not hasattr(task, n) for n in names)
        future.cancel()
        client = agent.client()
        await within(client.connect())
        try:
            await within(client.send_prompt("many", "s"))
            texts, timeouts = [], 0
            while True:
                try:
                    u = await asyncio.wait_for(client.recv_update(), rng.choice([0, 0.0001, 0.0003, 0.0006, 0.001]))
                except asyncio.TimeoutError:
                    timeouts += 1
                    continue
                if u is None or u.kind == m.UpdateKind.Done:
                    return texts, timeouts
                texts.append(u.text)
        finally:
            await within(client.disconnect())

    with asyncio.Runner(loop_factory=lambda: HidingLoop(names)) as runner:
        texts, timeouts = runner.run(main())
    assert timeouts > 0
    assert texts == [f"{i} " for i in range(count)]


class HidingWindowLoop(WindowLoop, HidingLoop):
    pass


# What a loop hides, and the ways to await a call whose outcome its public face still tells. Without the callbacks
# the task that made the call stands in for the one they would name, which is right where that task awaits the
# call itself. Without the pending cancel its public count stands in, which misses a cancel withdrawn by
# Task.uncancel that 3.12 leaves pending.
HIDDEN = [
    (("_callbacks", "_must_cancel"), [w for w in WAYS if w[0] in (direct, wait_for, timeout, task_group)]),
    (("_must_cancel",), [w for w in WAYS if w[0] is not cancel_and_uncancel]),
]


@pytest.mark.parametrize("names, way, point, where", [
    pytest.param(names, *case.values, id=f"{'-'.join(names)}-{case.id}") for names, ways in HIDDEN for case in cases(ways)
])
def test_a_line_taken_for_a_cancelled_caller_is_held_in_one_place(names, way, point, where):
    assert where_the_first_line_goes(lambda: HidingWindowLoop(names), way, point) == [where]

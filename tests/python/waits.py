"""The bounded waits of every suite (standard library only).

`within` bounds an await. `eventually` waits on the event loop for a condition that callbacks, threads or
other processes make true; it polls without blocking the loop, so the completions it may be waiting for still
run. `wait_until` is its blocking counterpart, for plain tests and threads that have no loop to keep going.
Both return whether the condition became true in time; the caller asserts, with the message that says most.
"""

import asyncio
import time

# One bound for every wait of the suites: generous, so a slow (sanitized, loaded) machine does not fail a
# test, while a lost completion still fails it instead of hanging.
TIMEOUT = 10

_POLL_SECONDS = 0.01


async def within(awaitable, timeout=TIMEOUT):
    """The awaitable's outcome; TimeoutError once `timeout` seconds pass without one."""
    return await asyncio.wait_for(awaitable, timeout)


def _pauses(timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        yield _POLL_SECONDS


async def eventually(condition, timeout=TIMEOUT):
    """Whether condition() became true within `timeout` seconds; to be awaited on the event loop."""
    for pause in _pauses(timeout):
        if condition():
            return True
        await asyncio.sleep(pause)
    return bool(condition())


def wait_until(condition, timeout=TIMEOUT):
    """Whether condition() became true within `timeout` seconds; blocks the calling thread meanwhile."""
    for pause in _pauses(timeout):
        if condition():
            return True
        time.sleep(pause)
    return bool(condition())

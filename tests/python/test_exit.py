"""Interpreter exit while a daemon thread is inside the module: the interpreter ends such a thread when it
next waits for the lock by unwinding its stack, and the process must still exit normally: the unwinding
passes the module's frames, which leave reference counts alone on the way (the lock is gone).

Each case runs a child whose daemon thread reaches slow Python code (`slow()`) through one kind of entry
point; the main thread returns as soon as the daemon is inside it, so the exit lands while the module's
frames are on the daemon's stack."""

import os
import subprocess
import sys
import textwrap

import pytest

# The interpreter ends these threads with a forced unwind from inside itself, which AddressSanitizer cannot
# follow: it reports the unwinder's writes to the thread's stack as overflows, without a stack of their own.
pytestmark = pytest.mark.skipif(bool(os.environ.get("VELOTRA_SANITIZED")),
                                reason="a thread ended by the interpreter's forced unwind is beyond AddressSanitizer")

PRELUDE = """
import asyncio, threading

inside = threading.Event()

def slow():
    inside.set()
    for _ in range(10**9):
        pass

class SlowLoop(asyncio.SelectorEventLoop):
    armed = False  # when set, call_soon and create_task become slow
    def call_soon(self, *args, **kwargs):
        if self.armed:
            slow()
        return super().call_soon(*args, **kwargs)
    def create_task(self, *args, **kwargs):
        if self.armed:
            slow()
        return super().create_task(*args, **kwargs)
"""

IMPORT = """
import velotra_sdk._velotra_sdk as m
"""

EPILOGUE = """
threading.Thread(target=daemon, daemon=True).start()
print("inside" if inside.wait(10) else "never inside", flush=True)
"""

# Each body defines daemon(), which reaches slow() through the entry point that the name gives.
CASES = {
    # A method returning a future: the loop's create_future runs inside the calling half.
    "awaitable method (create_future)": """
        class CreateFutureLoop(asyncio.SelectorEventLoop):
            def create_future(self):
                slow()
        def daemon():
            async def body():
                m.NativeToolRegistry().invoke("t", "{}")
            CreateFutureLoop().run_until_complete(body())
    """,
    # The completion on the loop thread: setting the result schedules the waiters with call_soon.
    "completion on the loop": """
        def daemon():
            loop = SlowLoop()
            async def body():
                fut = m.NativeToolRegistry().list_tools()
                loop.armed = True
                await fut
            loop.run_until_complete(body())
    """,
    # A tool's coroutine is handed to the loop, whose create_task runs inside the native starter.
    "tool started on the loop": """
        def daemon():
            loop = SlowLoop()
            async def tool():
                return "done"
            def callback():
                loop.armed = True
                return tool()
            async def body():
                reg = m.NativeToolRegistry()
                await reg.register(m.ToolDefinition("t", "", "{}"), callback)
                await reg.invoke("t", "{}")
            loop.run_until_complete(body())
    """,
    # A tool's awaitable finishing: the native done-callback reads its result through Python.
    "tool outcome on the loop": """
        class SlowResult(asyncio.Future):
            def result(self):
                slow()
        def daemon():
            loop = asyncio.new_event_loop()
            def callback():
                fut = SlowResult(loop=loop)
                loop.call_soon_threadsafe(fut.set_result, "done")
                return fut
            async def body():
                reg = m.NativeToolRegistry()
                await reg.register(m.ToolDefinition("t", "", "{}"), callback)
                await reg.invoke("t", "{}")
            loop.run_until_complete(body())
    """,
    # A value-class constructor converting a Python sequence.
    "constructor": """
        class SlowSequence:
            def __len__(self):
                slow()
            def __getitem__(self, i):
                raise IndexError
        def daemon():
            m.ClientConfig(SlowSequence())
    """,
    # A property setter converting a Python integer.
    "setter": """
        class SlowIndex:
            def __index__(self):
                slow()
        def daemon():
            m.ClientConfig(["agent"]).timeout_secs = SlowIndex()
    """,
    # A synchronous method dropping the callback it replaces: the old one's finaliser runs inside it.
    "synchronous method releasing a callback": """
        class SlowFinaliser:
            def __call__(self, *args):
                pass
            def __del__(self):
                slow()
        def daemon():
            protocol = m.NativeControlProtocol()
            protocol.set_permission_callback(SlowFinaliser())
            protocol.set_permission_callback(None)
    """,
    # Module initialisation: its imports go through builtins.__import__.
    "module init": """
        import builtins
        original_import = builtins.__import__
        def slow_import(name, *args, **kwargs):
            if name == "atexit":
                slow()
            return original_import(name, *args, **kwargs)
        def daemon():
            builtins.__import__ = slow_import
            import velotra_sdk._velotra_sdk
    """,
}

# The case as first reported, repeated: the other cases run once each.
REPEATS = {"awaitable method (create_future)": 3}
# Cases whose daemon imports the module itself.
IMPORTED_BY_DAEMON = {"module init"}


def run_child(name):
    code = PRELUDE + ("" if name in IMPORTED_BY_DAEMON else IMPORT) + textwrap.dedent(CASES[name]) + EPILOGUE
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=30)


@pytest.mark.parametrize("name", list(CASES))
def test_exit_with_a_daemon_thread_inside_the_module(name):
    for _ in range(REPEATS.get(name, 1)):
        r = run_child(name)
        assert r.stdout.strip() == "inside", r.stderr
        assert "terminate called" not in r.stderr
        assert r.returncode == 0, r.stderr


def test_exit_while_a_tool_call_blocks_for_good():
    # A native thread waits inside the tool's synchronous call for an event that never comes: exit waits
    # for it a few seconds, then goes on without it.
    code = IMPORT + textwrap.dedent("""
        import asyncio, threading
        async def main():
            r = m.NativeToolRegistry()
            await r.register(m.ToolDefinition("t", "", "{}"), lambda: threading.Event().wait())
            asyncio.ensure_future(r.invoke("t", "{}"))
            await asyncio.sleep(0.2)
        asyncio.run(main())
        print("returned", flush=True)
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=30)
    assert r.stdout.strip() == "returned", r.stderr
    assert r.returncode == 0, r.stderr

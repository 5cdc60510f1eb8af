"""SdkError: printed forms and conversion to the package's exception classes; faults."""
import os
import subprocess
import sys
import textwrap

import pytest

import velotra_sdk.exceptions as exc
from conftest import required_build_dir

# kind number -> (class name, printed form for the message "M")
KINDS = [
    ("ConnectionError", "connection error: M"),
    ("SessionError", "session error: M"),
    ("TransportError", "transport error: M"),
    ("ProtocolError", "protocol error: M"),
    ("ToolError", "tool error: M"),
    ("HookError", "hook error: M"),
    ("ProxyError", "proxy error: M"),
    ("TimeoutError", "timeout: M"),
    ("PermissionError", "permission denied: M"),
    ("CancelledError", "cancelled"),
    ("VelotraError", "M"),
]


def test_package_exception_classes():
    names = [n for n, _ in KINDS]
    for name in names:
        cls = getattr(exc, name)
        assert cls.__module__ == "velotra_sdk.exceptions"
        assert issubclass(cls, exc.VelotraError) and issubclass(cls, Exception)
    # The package's own classes, never the built-in ones of the same name.
    for builtin in (ConnectionError, TimeoutError, PermissionError):
        assert not issubclass(getattr(exc, builtin.__name__), builtin)


@pytest.mark.parametrize("kind", range(len(KINDS)))
@pytest.mark.parametrize("where", ["sdk_error", "sdk_error_on_thread"])
def test_each_kind_maps_to_its_class(testing, kind, where):
    name, text = KINDS[kind]
    e = getattr(testing, where)(kind, "M")
    assert type(e) is getattr(exc, name)
    assert e.args == (text,)


@pytest.mark.parametrize("kind,message,text", [
    (0, "", "connection error: "),  # an empty message keeps the blank after the colon
    (9, "ignored", "cancelled"),
    (10, "", ""),
    (3, ' "quoted" \n ünïcödé ', 'protocol error:  "quoted" \n ünïcödé '),  # unchanged, no escaping
])
def test_printed_forms(testing, kind, message, text):
    assert testing.printed(kind, message) == text
    assert testing.sdk_error(kind, message).args == (text,)


def test_class_lookup_is_repeated_at_each_conversion(testing, monkeypatch):
    class Replacement(exc.VelotraError):
        pass

    monkeypatch.setattr(exc, "TimeoutError", Replacement)
    assert type(testing.sdk_error(7, "late")) is Replacement


@pytest.mark.parametrize("broken", [42, lambda text: 1 / 0])
def test_a_broken_class_gives_runtime_error_for_that_kind_only(testing, monkeypatch, broken):
    monkeypatch.setattr(exc, "ToolError", broken)
    e = testing.sdk_error(4, "M")
    assert type(e) is RuntimeError and e.args == ("tool error: M",)
    assert e.__cause__ is None and e.__context__ is None
    assert type(testing.sdk_error(5, "M")) is exc.HookError


def test_a_missing_class_gives_runtime_error(testing, monkeypatch):
    monkeypatch.delattr(exc, "ProxyError")
    e = testing.sdk_error(6, "M")
    assert type(e) is RuntimeError and e.args == ("proxy error: M",)


def test_a_class_returning_a_non_exception_gives_type_error(testing, monkeypatch):
    monkeypatch.setattr(exc, "SessionError", lambda text: "not an exception")
    e = testing.sdk_error(1, "M")
    assert type(e) is TypeError and "BaseException" in str(e)


@pytest.mark.parametrize("kind,text", [(kind, text) for kind, (_, text) in enumerate(KINDS)], ids=[n for n, _ in KINDS])
@pytest.mark.parametrize("where", ["sdk_error", "sdk_error_on_thread"])
def test_without_the_exceptions_module_every_kind_is_runtime_error(testing, monkeypatch, kind, text, where):
    monkeypatch.setitem(sys.modules, "velotra_sdk.exceptions", None)  # the import now raises
    e = getattr(testing, where)(kind, "M")
    assert type(e) is RuntimeError and e.args == (text,)
    assert e.__cause__ is None and e.__context__ is None


def test_a_fault_raises_the_base_exception_fault_class(testing, capfd):
    with pytest.raises(BaseException) as info:
        testing.fault("state that cannot occur")
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "NativeFault"
    assert str(info.value) == "state that cannot occur"
    assert "velotra-sdk: native fault: state that cannot occur" in capfd.readouterr().err


def test_references_released_on_a_native_thread(testing):
    import weakref

    class Payload:
        pass

    obj = Payload()
    ref = weakref.ref(obj)
    testing.drop_on_thread(obj)
    del obj
    assert ref() is None


def test_native_threads_leak_references_once_shutdown_began(testing):
    # A native thread must not take the interpreter lock once shutdown has begun (the interpreter
    # would end the thread, which aborts a C++ process): it leaks the reference instead. atexit
    # runs handlers last-in first-out, so this one runs after the extension closed its gate.
    build = required_build_dir()
    code = textwrap.dedent(f"""
        import atexit, sys, weakref
        sys.path.insert(0, {os.path.join(build, "testext")!r})

        def after_gate():
            t.release_held_on_thread()
            print("leaked" if ref() is not None else "released")

        atexit.register(after_gate)
        import _velotra_sdk_testing as t

        class Payload:
            pass

        obj = Payload()
        ref = weakref.ref(obj)
        t.hold(obj)
        del obj
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "leaked"


def test_the_shipped_module_keeps_native_threads_out_of_a_finalising_interpreter():
    # Only the installed module is loaded (its own exit gate, nothing from the test extension). A line
    # reaches its control reader after the gate closed, while a receive waits on a loop left open; the
    # interpreter lock is first given up while the interpreter finalises (the sleep in `__del__`). The
    # reader's thread must leak its delivery rather than take the lock of an interpreter going away.
    code = textwrap.dedent("""
        import asyncio, atexit, fcntl, os, sys, termios, time

        stdin_r, stdin_w = os.pipe()
        stdout_r, stdout_w = os.pipe()

        def after_gate():
            sys.setswitchinterval(100)  # the lock stays with this thread until finalisation sleeps
            os.write(stdout_w, b'{"type":"late"}\\n')
            deadline = time.monotonic() + 10
            while int.from_bytes(fcntl.ioctl(stdout_r, termios.FIONREAD, bytes(4)), sys.byteorder):
                assert time.monotonic() < deadline, "the line was never read"
            print("handed over", flush=True)

        class SleepsWhenCollected:
            def __del__(self):
                time.sleep(0.2)

        atexit.register(after_gate)  # runs after the module's own handler closed the gate
        import velotra_sdk._velotra_sdk as m
        assert "_velotra_sdk_testing" not in sys.modules

        async def start():
            p = m.NativeControlProtocol()
            await asyncio.wait_for(p.start(stdin_w, os.dup(stdout_r)), 10)
            return p, p.recv_message()

        loop = asyncio.new_event_loop()
        proto, pending = loop.run_until_complete(start())
        sleeper = SleepsWhenCollected()
    """)
    env = {k: v for k, v in os.environ.items() if k != "VELOTRA_TEST_BUILD_DIR"}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if not p.endswith("testext"))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert (r.returncode, r.stdout.strip()) == (0, "handed over"), r.stderr

import asyncio
import contextlib
import importlib
import importlib.metadata
import itertools
import os
import random
import sys
import threading
import time
from pathlib import Path

import pytest
import pytest_asyncio

from waits import TIMEOUT, eventually, within


@pytest_asyncio.fixture
async def loop_reports():
    """The contexts the running loop's exception handler is given during the test, instead of printed."""
    reported = []
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda loop, ctx: reported.append(ctx))
    yield reported
    loop.set_exception_handler(None)


def reported_exceptions(reports):
    return [ctx.get("exception") for ctx in reports]


@contextlib.contextmanager
def no_forced_switch():
    """No other thread takes the interpreter lock from this one meanwhile, unless it lets go of the lock itself."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


async def given_up_amid_switches(start, seen, seconds=2.0):
    """Starts calls, start(key) for a new key each, and cancels each a random moment later, for `seconds`, while
    another thread keeps asking for the interpreter lock, which then changes hands at every chance. Returns the keys
    of the calls whose cancel() returned True before `seen` held them."""
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            pass

    rng = random.Random(7)
    given_up = []
    thread = threading.Thread(target=busy)
    interval = sys.getswitchinterval()
    thread.start()
    sys.setswitchinterval(1e-6)
    try:
        deadline = time.monotonic() + seconds
        for n in itertools.count():
            if time.monotonic() > deadline:
                break
            key = f"k{n}"
            call = start(key)
            for _ in range(rng.randrange(300)):
                pass
            if call.cancel() and key not in seen:
                given_up.append(key)
            if n % 64 == 0:
                await asyncio.sleep(0)  # the loop takes its completions, and dispatches pass the dispatcher on
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        thread.join()
    return given_up


# Memory figures mean nothing where the sanitizers' allocator keeps what is freed.
sanitized = pytest.mark.skipif(bool(os.environ.get("VELOTRA_SANITIZED")),
                               reason="the sanitizers' allocator keeps freed memory")


@pytest_asyncio.fixture
async def clients():
    """Connects the clients given (with a permission callback, when one is given), disconnecting each afterwards;
    returns each with a new session."""
    made = []

    async def connect(client, callback=None, session=True):
        made.append(client)
        if callback is not None:
            client.set_permission_callback(callback)
        await within(client.connect())
        return await within(client.new_session()) if session else None

    yield connect
    for client in made:
        await within(client.disconnect())


def rss_kib():
    """This process's resident memory, in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def captured_stderr():
    """What the running test wrote to descriptor 2 so far, as pytest's capfd captures it. Read in place: taking
    it through the fixture truncates the capture, losing what another thread or process writes meanwhile."""
    return os.pread(2, 1 << 24, 0).decode(errors="replace")


async def stderr_holding(capfd, needle, timeout=TIMEOUT):
    """What the test wrote to standard error, once that holds `needle` (or the time is up). Waited for in place,
    then taken from the capture: what a test provokes on purpose is its to check, not the run's to print."""
    await eventually(lambda: needle in captured_stderr(), timeout)
    return capfd.readouterr().err


# Test builds put the test-only extension beside the C++ tests; make it importable.
_build = os.environ.get("VELOTRA_TEST_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "testext"))


def installed_distribution(module):
    """The installed distribution that `module` was installed from; None for a module of a build tree (the venv
    may still hold an installed copy beside it)."""
    try:
        dist = importlib.metadata.distribution("velotra-sdk")
    except importlib.metadata.PackageNotFoundError:
        return None
    path = Path(module.__file__).resolve()
    return dist if any(Path(dist.locate_file(f)).resolve() == path for f in dist.files or []) else None


def required_build_dir():
    """The test build's folder; skips the test when none was given."""
    if not _build:
        pytest.skip("VELOTRA_TEST_BUILD_DIR is not set: the test-only extension is unavailable")
    return _build


@pytest.fixture(scope="session")
def native():
    """The extension module under test."""
    import velotra_sdk._velotra_sdk as m

    return m


@pytest.fixture(scope="session")
def testing(native):
    """The test-only extension (built with the C++ tests, never installed). Skipped without a test build;
    with one, a failed import is an error, never a skip."""
    required_build_dir()
    return importlib.import_module("_velotra_sdk_testing")

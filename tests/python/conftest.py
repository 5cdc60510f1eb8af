import asyncio
import contextlib
import importlib
import importlib.metadata
import os
import sys
from pathlib import Path

import pytest
import pytest_asyncio

from waits import TIMEOUT, eventually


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

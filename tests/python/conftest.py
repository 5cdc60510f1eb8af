import os
import sys

import pytest

# Test builds put the test-only extension beside the C++ tests; make it importable.
_build = os.environ.get("VELOTRA_TEST_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "testext"))


@pytest.fixture(scope="session")
def native():
    """The extension module under test."""
    import velotra_sdk._velotra_sdk as m

    return m


@pytest.fixture(scope="session")
def testing(native):
    """The test-only extension (built with the C++ tests, never installed)."""
    if not _build:
        pytest.skip("VELOTRA_TEST_BUILD_DIR is not set: the test-only extension is unavailable")
    import _velotra_sdk_testing

    return _velotra_sdk_testing

import os
import sys

# Test builds put the test-only extension beside the C++ tests; make it importable.
_build = os.environ.get("VELOTRA_TEST_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "testext"))

import pytest

import velotra_sdk
import velotra_sdk._velotra_sdk as m
from conftest import installed_distribution


def test_version():
    assert m.__version__ == "0.1.0"
    assert velotra_sdk.__version__ == m.__version__


def test_installed_metadata_carries_the_module_version():
    dist = installed_distribution(m)
    if dist is None:
        pytest.skip(f"{m.__file__} belongs to a build tree, not to an installed distribution")
    assert dist.version == m.__version__
